#pragma once

#include "ui/kit/fluent_widget.h"

#include <functional>

class QCloseEvent;

namespace brinova {

class BlockedDomainsPage;

// The stand-alone, modeless window that hosts the blocked-domain page. It has
// no parent and deletes itself (and the page inside) when closed; `on_closed`
// runs once the close has been accepted.
class BlockedDomainsWindow : public kit::FluentWidget {
    Q_OBJECT
public:
    BlockedDomainsWindow(std::function<void()> on_closed, bool mica_enabled);

    // Gives the window its title and sizes, and a new blocked-domain page as the
    // only widget of its layout, below the title bar; the page starts with
    // `controls_enabled`. Call once.
    BlockedDomainsPage* host_page(bool controls_enabled);

    // Switches the window material; a failure keeps the current look.
    void set_material_enabled(bool enabled);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> _on_closed;
};

}  // namespace brinova
