// TEMPORARY: stands in for the adapter-selection and configuration work until
// it is merged; removed then.
#include "ui/main_window.h"

namespace brinova {

std::vector<SelectedNic> MainWindow::get_selected_adapters()
{
    std::vector<SelectedNic> out;
    for (const ordered_json& a : _adapters) {
        const std::string alias = a.value("alias", std::string());
        const std::string ip = a.value("ip", std::string());
        if (ip.empty() || !_checked_aliases.contains(QString::fromStdString(alias)))
            continue;
        SelectedNic nic;
        nic.index = a.value("index", 0);
        nic.name = alias;
        nic.ip = ip;
        out.push_back(nic);
    }
    return out;
}

void MainWindow::_persist_config()
{
    _app_config["routing_rules"] = _routing_rules;
    save_config(_app_config);
}

}  // namespace brinova
