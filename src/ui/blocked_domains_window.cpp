#include "ui/blocked_domains_window.h"

#include <QCloseEvent>

#include <exception>
#include <utility>

namespace brinova {

BlockedDomainsWindow::BlockedDomainsWindow(std::function<void()> on_closed, bool mica_enabled)
    : kit::FluentWidget(nullptr), _on_closed(std::move(on_closed))
{
    setAttribute(Qt::WA_DeleteOnClose);
    set_material_enabled(mica_enabled);
}

void BlockedDomainsWindow::set_material_enabled(bool enabled)
{
    try {
        setMicaEffectEnabled(enabled);
    } catch (const std::exception&) {
    }
}

void BlockedDomainsWindow::closeEvent(QCloseEvent* event)
{
    kit::FluentWidget::closeEvent(event);
    if (event->isAccepted() && _on_closed) {
        // Called once: a second close event of the same window changes nothing.
        auto callback = std::exchange(_on_closed, {});
        callback();
    }
}

}  // namespace brinova
