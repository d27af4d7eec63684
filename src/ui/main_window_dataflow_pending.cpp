// Minimal forms of the page-wiring services that acceleration control calls;
// the page-wiring work replaces this file.
#include "ui/main_window.h"

#include "ui/pages/home_page.h"
#include "utils/config_manager.h"

namespace brinova {

// An entry needs an alias, an address and a check mark to be returned; a missing index becomes 0.
std::vector<SelectedNic> MainWindow::get_selected_adapters() const
{
    std::vector<SelectedNic> selected;
    for (const ordered_json& adapter : _adapters) {
        const std::string alias = adapter.value("alias", std::string());
        const std::string ip = adapter.value("ip", std::string());
        if (alias.empty() || ip.empty() || !_checked_aliases.contains(QString::fromStdString(alias)))
            continue;
        SelectedNic nic;
        nic.name = alias;
        nic.ip = ip;
        nic.index = adapter.value("index", 0);
        selected.push_back(nic);
    }
    return selected;
}

void MainWindow::_sync_engine_ports()
{
    // The HTTP default follows the SOCKS port: with socks_port 20000 and no http_port stored, the
    // fallback is 20001.
    const int socks = coerce_port(_app_config.value("socks_port", ordered_json(10800)), 10800);
    const int http = coerce_port(_app_config.value("http_port", ordered_json(socks + 1)), socks + 1);
    home_page->set_engine_state(_is_boosting, socks, http);
}

void MainWindow::_persist_config()
{
    // The mode and rules live in their own fields, so they are copied into the record before it is
    // saved; its other keys are written as they stand.
    _app_config["run_mode"] = _run_mode.toStdString();
    _app_config["routing_rules"] = _routing_rules;
    save_config(_app_config);
}

void MainWindow::_set_blocked_domains_controls_enabled(bool enabled)
{
    // This only records the state; no control is touched here.
    _blocked_domains_controls_enabled = enabled;
}

}  // namespace brinova
