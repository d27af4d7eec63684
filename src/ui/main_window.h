#pragma once

#include "app/acceleration_controller.h"
#include "app/window_text.h"
#include "ui/kit/fluent_window.h"
#include "ui/kit/info_bar.h"
#include "ui/kit/theme.h"
#include "utils/diagnostic_runner.h"
#include "utils/json_writer.h"
#include "utils/network_utils.h"
#include "utils/shared_types.h"

#include <QDateTime>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <compare>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCloseEvent;
class QMenu;
class QPaintEvent;
class QThread;
class QTimer;

namespace brinova {

namespace kit {
class MessageBox;
class NavigationPushButton;
}

class AboutPage;
class BlockedDomainsPage;
class HomePage;
class RoutingPage;
class SettingsPage;
class ToolsPage;

class BlockedDomainsWindow;
class DiagnosticWorker;
class ScanWorker;
class Settings;
struct Notice;

// The kit theme for a stored `theme` setting: "light", "dark", else AUTO.
kit::Theme theme_for_setting(const QString& stored);

// The program's painting of every navigation button of the process: larger,
// vertically centred icons. Installed once; a second call changes nothing.
void _patch_navigation_icon_paint();
void paint_event(kit::NavigationPushButton* button, QPaintEvent* event);

// The first dotted quad (four all-digit parts) among the comma-separated
// texts of an `ipv4` value in its loose form (a text or a list of texts),
// stripped; "" when there is none. No range check.
std::string _first_valid_ipv4(const ordered_json& raw);

class MainWindow;

// Applies the accent colour and the stored theme, installs the navigation
// painting and builds the (hidden) main window. Failures reach the caller.
// Tests hand in stand-in engines.
MainWindow* create_main_window(AccelerationEngines engines = {});

// The program's window: pages, navigation, theme, tray and notifications. It
// shows what the acceleration controller and the settings store hold, sends
// them the user's intent and sets every control's state in _update_controls().
class MainWindow : public kit::FluentWindow {
    Q_OBJECT
public:
    explicit MainWindow(AccelerationEngines engines = {});
    ~MainWindow() override;

    // Minimum 960 x 680, resized to 1120 x 800.
    void apply_standard_geometry();

    // The acceleration controller and the settings store the window shows.
    AccelerationController& controller() { return *_controller; }
    Settings& settings() { return *_settings; }

    // Hands one line to the acceleration log; touches no widget. Any thread.
    void append_log(const QString& message, bool force = false);

    // One-time ordered shutdown of background work; later calls return at once.
    void shutdown_backend_workers();
    // From the application's about-to-quit handler: runs what is left of the
    // shutdown in a loop of its own (the application's has ended).
    void finish_shutdown_before_exit();

    void show_info(const QString& message);
    void show_success(const QString& message);
    void show_warning(const QString& message);
    void show_error(const QString& message);
    void show_notice(const Notice& notice);

    // Theme and material.
    bool eventFilter(QObject* watched, QEvent* event) override;
    QColor _normalBackgroundColor() const override;
    void _set_mica_effect_enabled(bool enabled);
    QWidget* _apply_popup_material(QWidget* dialog);

    DiagnosticWorker* diag_worker = nullptr;
    bool _force_exit = false;
    QTimer* _adapter_watch_timer = nullptr;
    bool _system_theme_sync_pending = false;
    bool _mica_effect_enabled = true;
    HomePage* home_page = nullptr;
    RoutingPage* routing_page = nullptr;
    ToolsPage* tools_page = nullptr;
    SettingsPage* settings_page = nullptr;
    AboutPage* about_page = nullptr;
    QPointer<BlockedDomainsPage> blocked_page;
    QPointer<QWidget> _blocked_domains_dialog;  // the blocked-domain window while open
    QSystemTrayIcon* tray_icon = nullptr;
    std::unique_ptr<QMenu> _tray_menu;  // no parent widget; lives as long as tray_icon
    bool _tray_tip_shown = false;

    // Page wiring, configuration and adapters
    // -----------------------------------------------------------------------
    // One comparison entry per adapter of a scan: alias, index, addresses,
    // gateways, DNS servers, metric, automatic metric. Equal sorted entries
    // mean an identical rescan.
    struct AdapterSnapshotEntry {
        std::string alias;
        int index = -1;
        Ipv4List ipv4;
        Ipv4List gateways;
        Ipv4List dns_servers;
        int metric = -1;
        bool is_auto = true;
        std::weak_ordering operator<=>(const AdapterSnapshotEntry&) const = default;
        bool operator==(const AdapterSnapshotEntry&) const = default;
    };
    static AdapterSnapshotEntry snapshot_entry(const AdapterInfo& adapter);

    // The last accepted scan, in scan order.
    std::vector<AdapterInfo> _adapters;
    std::vector<AdapterSnapshotEntry> _adapter_snapshot;  // sorted
    bool _no_adapter_warning_shown = false;
    // The adapters the user checked (restored from `selected_adapters`).
    QSet<QString> _checked_aliases;
    // The one scan thread, started again for every scan, and whether its answer is due.
    ScanWorker* scan_worker = nullptr;
    bool _scan_running = false;

    // Connects every page signal that has a slot here, once, and restores the
    // mode, the routing rules and the scheduler switch on the pages.
    void _connect_page_signals();
    void _on_language_changed(const QString& lang_code);
    // Sets every control that acceleration locks, the engine display and the
    // run-mode selector from the controller's state, in one place.
    void _update_controls();
    void _on_blocked_domain_settings_changed();
    // Whether the blocked-domain list may be edited: only while nothing runs.
    bool _blocked_domains_editable() const;

    // Stores what the home page shows (checked adapters, scheduler switch and
    // row weights); never fails outward.
    void _persist_config();
    void on_adapter_checked(const QString& alias, bool checked);
    void on_weight_changed(const QString& alias, int weight);
    void on_weighted_toggled(bool enabled);
    void on_select_all_clicked();
    void on_deselect_all_clicked();

    void _poll_adapters();
    // Starts a scan unless shutting down, accelerating (a manual refresh then
    // warns) or one already runs.
    void load_adapters(bool manual = false);
    void on_scan_finished(bool success, std::vector<AdapterInfo> adapters, const QString& error_msg);
    // The checked adapters of the last scan that have an IPv4 address, in scan
    // order, as new records the caller owns.
    std::vector<SelectedNic> get_selected_adapters() const;
    // -----------------------------------------------------------------------

    // Counters tests and the benchmark read: theme syncs run, page refreshes.
    int _theme_syncs_run = 0;
    int _theme_refreshes_run = 0;

    void _on_theme_changed();
    void _queue_system_theme_sync();
    void _sync_system_theme();
    void _apply_mica_visual_state();
    void _refresh_theme_sensitive_pages();

    void _init_pages();
    void _init_navigation();
    // Re-text the navigation items and the tray (tool tip, menu) after a language switch.
    void _retranslate_navigation();
    void _retranslate_tray();
    void _refine_navigation_appearance();

    void _init_system_tray();
    void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    void _show_from_tray();
    // The tray's Exit, a termination signal and the installer hand-off: the
    // close path's storing, then the ordered shutdown, then the quit.
    void _exit_from_tray();
    // Stores the routing page's rules and what the home page shows.
    void _store_before_exit();

    // Blocked domains, diagnostics and backup
    void _connect_blocked_diag_backup();
    void _open_blocked_domains_dialog();
    void on_diagnose_clicked();
    void on_diag_result(const DiagnosticResult& result);
    void on_diag_finished();
    void on_diag_error(const QString& message);
    void on_routing_rules_changed();
    void on_export_routing_rules();
    void on_import_routing_rules();
    // The backup dialogs' start folder is found off the interface thread; `then`
    // gets it. One backup act at a time: a request while one is under way
    // (the lookup, its dialogs, an export's write) is dropped.
    void _with_backup_start_folder(std::function<void(const QString&)> then);
    void _export_routing_rules_from(const QString& start_folder);
    void _import_routing_rules_from(const QString& start);
    bool _backup_busy = false;
    bool _export_writing = false;
    // Writes an export (path, rules, export time, error out -> written): the
    // backup writer unless a test puts its own in. Runs off the interface thread.
    using BackupWriter = std::function<bool(const QString&, const ordered_json&, const QDateTime&, QString*)>;
    BackupWriter _write_export;
    // The file dialogs of the backup slots (parent, caption, folder or proposed
    // path, filter -> chosen path or ""): the static QFileDialog functions
    // unless a test puts its own in.
    using BackupPathDialog = std::function<QString(QWidget*, const QString&, const QString&, const QString&)>;
    BackupPathDialog _ask_export_path;
    BackupPathDialog _ask_import_path;
    // Asks a yes/no question in the kit's modal message box; true when accepted.
    bool _confirm(const QString& title, const QString& content, const QString& yes_text);
    // The box _confirm runs, styled and not yet shown; the caller owns it.
    kit::MessageBox* _make_confirm_box(const QString& title, const QString& content, const QString& yes_text);

    // Whether a tray exists to hide into; without one, "close to tray" minimises.
    static bool tray_available();
    // Tests stand in for a desktop with or without a tray; nullopt asks Qt.
    static void override_tray_availability(std::optional<bool> available);
    // Runs right before the pages are built (tests make the building fail); empty: nothing.
    static void override_before_pages(std::function<void()> hook);
    int _tray_balloons_shown = 0;
    QString _last_tray_balloon;  // the text of the last balloon shown

    // The user's intent, handed to the controller.
    void on_engine_toggled(bool checked);
    void on_mode_changed(const QString& mode);
    // The acceleration controller's view of the adapters the user picked.
    AccelerationController::Selection acceleration_selection() const;
    // Tells the user that TUN mode needs rights the process lacks.
    void _show_admin_required(bool offer_proxy_mode);

signals:
    // The window has shut down and asks the application to end.
    void quit_requested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void show_bar(kit::InfoBarIcon icon, const QString& title_key, const QString& message, int duration);
    // Tells the user, once, of each stored file that was kept aside or left unread.
    void _show_stored_file_notices();
    // Ends the running application once the window has shut down (the tray
    // keeps the program alive otherwise).
    void quit_application();
    // Runs the ordered shutdown, then hides the tray icon and quits.
    void _exit_after_shutdown();
    // Stops child threads that still run: asks them to end, waits a bounded
    // time, and detaches any that still run so none is destroyed running.
    void stop_child_threads(int wait_ms);

    Settings* _settings = nullptr;
    AccelerationController* _controller = nullptr;
    bool _quit_requested = false;
};

}  // namespace brinova
