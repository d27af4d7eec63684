#pragma once

#include "ui/kit/fluent_widget.h"

#include <functional>

class QCloseEvent;

namespace brinova {

// The stand-alone, modeless window that hosts the blocked-domain page. It has
// no parent and deletes itself (and the page inside) when closed; `on_closed`
// runs once the close has been accepted.
class BlockedDomainsWindow : public kit::FluentWidget {
    Q_OBJECT
public:
    BlockedDomainsWindow(std::function<void()> on_closed, bool mica_enabled);

    // Switches the window material; a failure keeps the current look.
    void set_material_enabled(bool enabled);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> _on_closed;
};

}  // namespace brinova
