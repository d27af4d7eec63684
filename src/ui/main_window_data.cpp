// The main window's data flow: page signals, the configuration record, the
// adapter scan and the adapter selection.

#include "ui/main_window.h"

#include "app/settings.h"
#include "app/user_messages.h"
#include "platform/dotted_quad.h"
#include "ui/i18n.h"
#include "ui/interface_language.h"
#include "ui/kit/push_button.h"
#include "ui/pages/about_page.h"
#include "ui/pages/blocked_domains_page.h"
#include "ui/pages/home_page.h"
#include "ui/pages/routing_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/tools_page.h"
#include "ui/scan_worker.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/text_util.h"

#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace brinova {

namespace {

// The set has no dependable iteration order, so the aliases are copied and sorted, which gives the
// pages the same list for the same selection.
QStringList sorted_aliases(const QSet<QString>& aliases)
{
    // UTF-32 matters for characters above U+FFFF: QString's own comparison goes by UTF-16 unit and
    // would put their surrogates before a character such as U+FF01.
    QStringList list(aliases.begin(), aliases.end());
    // By character code, as the configuration file stores them.
    std::sort(list.begin(), list.end(), [](const QString& a, const QString& b) { return a.toStdU32String() < b.toStdU32String(); });
    return list;
}

// A string must be taken out with get, since dump would leave its JSON quotes on. Null becomes
// empty text, and the number 5 becomes "5".
std::string json_scalar_text(const ordered_json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return value.dump();
}

}  // namespace

std::string _first_valid_ipv4(const ordered_json& raw)
{
    std::vector<std::string> candidates;
    // Text without a comma is kept whole as one candidate, and "a,,b" gives "a", "" and "b". Empty
    // pieces do no harm, as they are not dotted quads.
    auto split_into = [&candidates](const std::string& text) {
        std::size_t start = 0;
        while (true) {
            const auto comma = text.find(',', start);
            candidates.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    };
    if (raw.is_array()) {
        for (const auto& item : raw)
            split_into(json_scalar_text(item));
    } else {
        split_into(json_scalar_text(raw));
    }
    for (const std::string& candidate : candidates) {
        // Four all-digit parts; the value of a part is not judged here.
        std::string stripped = strip_whitespace(candidate);
        if (platform::read_dotted_quad(stripped))
            return stripped;
    }
    return {};
}

// ---- page wiring ----------------------------------------------------------------

void MainWindow::_connect_page_signals()
{
    // UniqueConnection works for member functions but not for lambdas, so a second call of this
    // method would make the lambda connections below fire twice per signal. It has to run once per
    // window.
    connect(home_page, &HomePage::engine_toggled, this, &MainWindow::on_engine_toggled, Qt::UniqueConnection);
    connect(home_page, &HomePage::mode_changed, this, &MainWindow::on_mode_changed, Qt::UniqueConnection);
    connect(home_page, &HomePage::select_all_clicked, this, [this] { on_select_all_clicked(); });
    connect(home_page, &HomePage::deselect_all_clicked, this, [this] { on_deselect_all_clicked(); });
    // Passing true marks the scan as asked for by the user, so a refusal during acceleration is
    // explained instead of silent.
    connect(home_page, &HomePage::refresh_clicked, this, [this] { load_adapters(true); });
    connect(home_page, &HomePage::adapter_checked, this,
            [this](const QString& alias, bool checked) { on_adapter_checked(alias, checked); });
    connect(home_page, &HomePage::adapter_weight_changed, this,
            [this](const QString& alias, int weight) { on_weight_changed(alias, weight); });
    connect(home_page, &HomePage::weighted_toggled, this, [this](bool enabled) { on_weighted_toggled(enabled); });

    // Both pages show the same selection, so their check boxes feed one handler, which brings the
    // two pages back in step.
    connect(tools_page, &ToolsPage::adapter_checked, this,
            [this](const QString& alias, bool checked) { on_adapter_checked(alias, checked); });
    connect(tools_page, &ToolsPage::refresh_clicked, this, [this] { load_adapters(true); });

    connect(routing_page, &RoutingPage::duplicate_detected, this, [this](const QString& text) { show_warning(text); });

    connect(settings_page, &SettingsPage::language_changed, this,
            [this](const QString& lang_code) { _on_language_changed(lang_code); });
    connect(settings_page, &SettingsPage::info_message, this, [this](const QString& text) { show_info(text); });
    connect(settings_page, &SettingsPage::success_message, this, [this](const QString& text) { show_success(text); });
    connect(settings_page, &SettingsPage::warning_message, this, [this](const QString& text) { show_warning(text); });
    connect(settings_page, &SettingsPage::mica_effect_changed, this,
            [this](bool enabled) { _set_mica_effect_enabled(enabled); });
    connect(settings_page, &SettingsPage::blocked_domain_settings_changed, this,
            [this] { _on_blocked_domain_settings_changed(); });

    connect(about_page, &AboutPage::info_message, this, [this](const QString& text) { show_info(text); });
    connect(about_page, &AboutPage::error_message, this, [this](const QString& text) { show_error(text); });

    // The setters emit nothing, so restoring saves nothing. A failure skips
    // the rest quietly: the pages keep their defaults.
    try {
        // The order decides what a failure costs: if the rules throw, the mode is already restored
        // but the weighted switch is not. The weights themselves come later, with the cards built
        // after a scan.
        home_page->set_mode(_settings->run_mode());
        routing_page->load_rules(_settings->routing_rules());
        home_page->set_weighted_scheduler(_settings->weighted_scheduler());
    } catch (const std::exception&) {
    }
}

void MainWindow::_on_language_changed(const QString& lang_code)
{
    // The settings page has stored both language keys through the store.
    setWindowTitle(QStringLiteral("Brinova"));
    home_page->retranslate_ui();
    routing_page->retranslate_ui();
    tools_page->retranslate_ui();
    settings_page->retranslate_ui();
    about_page->retranslate_ui();
    // The page and its window exist only while the blocked-domain window is open; its callback
    // clears both fields together.
    if (blocked_page)
        blocked_page->retranslate_ui();
    if (_blocked_domains_dialog)
        _blocked_domains_dialog->setWindowTitle(brinova::tr(QStringLiteral("blocked_title")));
    _retranslate_navigation();
    _retranslate_tray();
    // The kit's own words (title-bar buttons, switches, tool tips) and Qt's dialogs.
    apply_interface_language(lang_code);
}

// With the window closed there is nothing to refresh, because _open_blocked_domains_dialog loads
// the data at every opening.
void MainWindow::_on_blocked_domain_settings_changed()
{
    // The store has the switches; the open list shows its rows again with
    // the new expiry setting.
    if (blocked_page)
        blocked_page->_load_data();
}

// ---- configuration ----------------------------------------------------------------

void MainWindow::_persist_config()
{
    // With no rows shown (no scan yet, or none found) the stored weights stay.
    const ScheduleWeights weights = home_page->get_schedule_weights();
    QStringList checked(_checked_aliases.begin(), _checked_aliases.end());
    _settings->set_selection(checked, home_page->is_weighted_scheduler(),
                             weights.empty() ? std::nullopt : std::optional<ScheduleWeights>(weights));
}

// The set is the selection that get_selected_adapters and _persist_config read; the cards merely
// mirror it. It therefore changes first, then both pages follow, and the save comes last.
void MainWindow::on_adapter_checked(const QString& alias, bool checked)
{
    if (checked)
        _checked_aliases.insert(alias);
    else
        _checked_aliases.remove(alias);
    home_page->set_card_checked(alias, checked);
    tools_page->set_card_checked(alias, checked);
    _persist_config();
}

// The arguments are not needed: _persist_config reads all the weights back from the home page.
void MainWindow::on_weight_changed(const QString&, int)
{
    _persist_config();
}

// As with the weights, the switch's state is read back from the home page when saving.
void MainWindow::on_weighted_toggled(bool)
{
    _persist_config();
}

// The selection is rebuilt from the adapters of the last accepted scan and replaces the old set
// whole. One save then covers the entire change.
void MainWindow::on_select_all_clicked()
{
    QSet<QString> all;
    for (const AdapterInfo& adapter : _adapters)
        all.insert(QString::fromStdString(adapter.alias));
    _checked_aliases = std::move(all);
    home_page->set_all_checked(true);
    tools_page->set_all_checked(true);
    _persist_config();
}

void MainWindow::on_deselect_all_clicked()
{
    _checked_aliases.clear();
    home_page->set_all_checked(false);
    tools_page->set_all_checked(false);
    _persist_config();
}

// ---- adapter scan -------------------------------------------------------------------

MainWindow::AdapterSnapshotEntry MainWindow::snapshot_entry(const AdapterInfo& adapter)
{
    // These fields decide what counts as a change between scans. A difference in any other adapter
    // field alone does not rebuild the pages.
    return {adapter.alias, adapter.index, adapter.ipv4, adapter.gateways, adapter.dns_servers, adapter.metric, adapter.is_auto};
}

// A scan from the watch is not a manual one, so it stays silent while acceleration runs.
void MainWindow::_poll_adapters()
{
    load_adapters(false);
}

// Starts a scan only when there is no shutdown, no acceleration and no scan in progress. The
// result comes back through on_scan_finished.
void MainWindow::load_adapters(bool manual)
{
    if (_controller->shutdown_started())
        return;
    // The adapter list stays fixed for as long as the controller is not idle.
    if (_controller->state() != AccelerationController::State::idle) {
        if (manual)
            show_warning(brinova::tr(QStringLiteral("warn_boosting_refresh")));
        return;
    }
    if (scan_worker->isRunning())
        return;
    // The flag and both buttons are set before the thread starts, so that on_scan_finished is what
    // undoes them.
    _scan_running = true;
    home_page->refresh_btn->setEnabled(false);
    tools_page->refresh_btn->setEnabled(false);
    scan_worker->start();
}

void MainWindow::on_scan_finished(bool success, std::vector<AdapterInfo> adapters, const QString& error_msg)
{
    // The refresh buttons come back only where acceleration leaves them usable.
    _scan_running = false;
    // This comes before every return below, so a failed or unchanged scan updates the controls
    // too.
    _update_controls();

    if (!success) {
        // With adapters known the earlier list stays in force, silently.
        if (_adapters.empty()) {
            append_log(QStringLiteral("[网卡] ") + error_msg, true);
            show_error(
                with_advice(brinova::tr(QStringLiteral("error_load_adapters"), {{QStringLiteral("error"), error_msg}}),
                            brinova::tr(QStringLiteral("error_adapters_unreadable"))));
        }
        return;
    }

    // The warning appears once per run of empty scans: for empty, empty, found, empty it shows at
    // the first and the fourth. An empty result still goes on below and can clear the pages.
    if (adapters.empty()) {
        if (!_no_adapter_warning_shown) {
            show_warning(brinova::tr(QStringLiteral("warn_no_adapters")));
            _no_adapter_warning_shown = true;
        }
    } else {
        _no_adapter_warning_shown = false;
    }

    std::vector<AdapterSnapshotEntry> snapshot;
    snapshot.reserve(adapters.size());
    for (const AdapterInfo& adapter : adapters)
        snapshot.push_back(snapshot_entry(adapter));
    // Sorting both snapshots the same way keeps a mere change in scan order from counting as a
    // change.
    std::sort(snapshot.begin(), snapshot.end());

    // The 5 s watch leaves the pages (and their live figures) alone while
    // nothing changed; with nothing known yet every scan counts.
    if (!_adapters.empty() && snapshot == _adapter_snapshot)
        return;

    // The list is moved, so the parameter must not be read from here on.
    _adapters = std::move(adapters);
    _adapter_snapshot = std::move(snapshot);

    QSet<QString> present;
    for (const AdapterInfo& adapter : _adapters)
        present.insert(QString::fromStdString(adapter.alias));
    // Adapters that have gone lose their check mark: {A, B} checked with {B, C} present leaves
    // {B}, and A comes back unchecked. Nothing is saved at this point.
    _checked_aliases.intersect(present);

    // The weights come from the settings because the cards holding them are about to be replaced;
    // on_weight_changed has already saved each edit.
    const ScheduleWeights weights = _settings->nic_bandwidth_limits();

    const QStringList checked = sorted_aliases(_checked_aliases);
    home_page->rebuild_cards(_adapters, checked, weights);
    tools_page->rebuild_cards(_adapters, checked);
    routing_page->set_available_adapters(_adapters);
}

// The result follows the order of the scan, not the order of checking.
std::vector<SelectedNic> MainWindow::get_selected_adapters() const
{
    std::vector<SelectedNic> selected;
    for (const AdapterInfo& adapter : _adapters) {
        if (!_checked_aliases.contains(QString::fromStdString(adapter.alias)))
            continue;
        // A checked adapter for which selected_nic gives nothing is left out, so the result can be
        // shorter than the selection, or empty; on_diagnose_clicked checks for that.
        if (auto nic = selected_nic(adapter))
            selected.push_back(std::move(*nic));
    }
    return selected;
}

}  // namespace brinova
