// The blocked-domain window: opened from the settings page, at most one at a
// time, its page locked while acceleration runs.
#include "ui/main_window.h"

#include "ui/blocked_domains_window.h"
#include "ui/pages/blocked_domains_page.h"
#include "ui/pages/routing_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/tools_page.h"

#include <QPointer>

#include <memory>

namespace brinova {

void MainWindow::_connect_blocked_diag_backup()
{
    connect(tools_page, &ToolsPage::start_clicked, this, [this] { on_diagnose_clicked(); });
    connect(routing_page, &RoutingPage::rules_changed, this, [this] { on_routing_rules_changed(); });
    connect(routing_page, &RoutingPage::export_requested, this, [this] { on_export_routing_rules(); });
    connect(routing_page, &RoutingPage::import_requested, this, [this] { on_import_routing_rules(); });
    connect(settings_page, &SettingsPage::blocked_domains_requested, this, [this] { _open_blocked_domains_dialog(); });
}

void MainWindow::_open_blocked_domains_dialog()
{
    if (!_blocked_domains_dialog) {
        // Each window's callback knows that window alone: when a later window
        // has taken its place, the callback leaves the fields to it.
        auto self = std::make_shared<QPointer<BlockedDomainsWindow>>();
        QPointer<MainWindow> owner(this);
        auto* window = new BlockedDomainsWindow(
            [owner, self] {
                if (!owner || owner->_blocked_domains_dialog.data() != self->data())
                    return;
                owner->_blocked_domains_dialog = nullptr;
                owner->blocked_page = nullptr;
            },
            _mica_effect_enabled);
        *self = window;
        blocked_page = window->host_page(_blocked_domains_editable());
        window->setWindowIcon(windowIcon());
        _blocked_domains_dialog = window;
    }
    blocked_page->_load_data();
    _blocked_domains_dialog->show();
    _blocked_domains_dialog->raise();
    _blocked_domains_dialog->activateWindow();
}

}  // namespace brinova
