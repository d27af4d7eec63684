#pragma once

#include "ui/kit/fluent_window.h"
#include "ui/kit/info_bar.h"
#include "ui/kit/theme.h"
#include "ui/tun_health_watch.h"
#include "ui/tun_teardown.h"
#include "utils/acceleration_log.h"
#include "utils/config_manager.h"
#include "utils/diagnostic_runner.h"
#include "utils/network_utils.h"
#include "utils/shared_types.h"

#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <mutex>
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
class MultiPortProxyWorker;
class ProxyWorker;
struct TrafficPayload;
class ScanWorker;
class TunConnectivityWorker;
class TunManager;
class TunPreflightWorker;

// The window's own message table: language code -> key -> text.
using MainWindowTextTable = QMap<QString, QMap<QString, QString>>;
const MainWindowTextTable& MAIN_WINDOW_TEXT();

// The language of the window's own texts: `ui/language` when stored, else
// `language`; anything but "zh" or "en" gives "zh". Read on every call.
QString main_language();

// The window text of `key` in main_language(), falling back to the common table
// (tr) for keys the window table lacks. With values, named placeholders are
// filled; a missing value or bad format gives the unfilled text. Any thread.
QString mw_tr(const QString& key, const QVariantMap& values = {});

// An engine's Chinese runtime message in English when the window language is
// English (whole-text or prefix match); otherwise, or when unknown, unchanged.
QString localize_runtime_message(const QString& message);

// The kit theme for a stored `theme` setting: "light", "dark", else AUTO.
kit::Theme theme_for_setting(const QString& stored);

// The program's painting of every navigation button of the process: larger,
// vertically centred icons. Installed once; a second call changes nothing.
void _patch_navigation_icon_paint();
void paint_event(kit::NavigationPushButton* button, QPaintEvent* event);

// The first dotted quad (four all-digit parts) among the comma-separated
// texts of a scan's `ipv4` value (a text or a list of texts), stripped; ""
// when there is none. No range check.
std::string _first_valid_ipv4(const ordered_json& raw);

class MainWindow;

// Applies the accent colour and the stored theme, installs the navigation
// painting and builds the (hidden) main window. Failures reach the caller.
MainWindow* create_main_window();

// The backend host of the interface: pages, navigation, theme, tray,
// notifications and the acceleration log; the engines and workers hang off it.
class MainWindow : public kit::FluentWindow {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    // Minimum 960 x 680, resized to 1120 x 800.
    void apply_standard_geometry();

    // Hands one line to the acceleration log store; touches no widget. Any thread.
    void append_log(const QString& message, bool force = false);
    // For engine threads: queues the line and lets the GUI thread write queued
    // lines in batches, one wake-up per batch. The queue is bounded; lines
    // beyond it are counted and reported once the queue drains.
    void post_log(const QString& message, bool force = false);
    // Lines waiting for the GUI thread, and lines skipped so far by the bound.
    int pending_log_lines() const;
    long long dropped_log_lines() const;
    static constexpr int kMaxPendingLogLines = 20000;

    // One-time ordered shutdown of background work; later calls return at once.
    void shutdown_backend_workers();

    void show_info(const QString& message);
    void show_success(const QString& message);
    void show_warning(const QString& message);
    void show_error(const QString& message);

    // Theme and material.
    bool eventFilter(QObject* watched, QEvent* event) override;
    QColor _normalBackgroundColor() const override;
    void _set_mica_effect_enabled(bool enabled);
    QWidget* _apply_popup_material(QWidget* dialog);

    // Fields read by later work and by tests.
    AppConfig _app_config;
    DiagnosticWorker* diag_worker = nullptr;
    ProxyWorker* proxy_worker = nullptr;
    bool _is_boosting = false;
    QString _pending_socks_addr;
    QString _pending_http_addr;
    std::vector<ProxyWorker*> _retired_proxy_workers;
    double _last_up_mbps = 0.0;
    int _last_conn_count = 0;
    QString _run_mode;
    ordered_json _routing_rules = ordered_json::array();
    MultiPortProxyWorker* _pool_worker = nullptr;
    TunManager* _tun_manager = nullptr;
    std::vector<MultiPortProxyWorker*> _retired_pool_workers;
    std::vector<TunManager*> _retired_tun_managers;
    std::vector<TunConnectivityWorker*> _retired_tun_health_workers;
    std::vector<TunPreflightWorker*> _retired_tun_preflight_workers;
    bool _tun_active = false;
    bool _tun_starting = false;
    bool _tun_kernel_ready = false;
    TunConnectivityWorker* _tun_health_worker = nullptr;
    TunPreflightWorker* _tun_preflight_worker = nullptr;
    int _tun_health_generation = 0;
    int _tun_health_failures = 0;
    bool _routing_restart_needed = false;
    bool _shutdown_started = false;
    bool _force_exit = false;
    bool _engine_transitioning = false;
    std::unique_ptr<AccelerationLogStore> _acceleration_log;
    QTimer* _stop_fallback_timer = nullptr;
    QTimer* _tun_pool_start_timer = nullptr;
    QTimer* _tun_preflight_poll_timer = nullptr;
    QTimer* _tun_health_timer = nullptr;
    QTimer* _tun_health_deadline_timer = nullptr;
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
    bool _blocked_domains_controls_enabled = true;
    QSystemTrayIcon* tray_icon = nullptr;
    std::unique_ptr<QMenu> _tray_menu;  // no parent widget; lives as long as tray_icon
    bool _tray_tip_shown = false;

    // Page wiring, configuration and adapters
    // -----------------------------------------------------------------------
    // One comparison entry per adapter of a scan: alias, index, ipv4 (a list
    // value compares by its items), gateway, DNS servers, metric, automatic
    // metric. Equal sorted entries mean an identical rescan.
    struct AdapterSnapshotEntry {
        std::string alias;
        std::string index;
        std::vector<std::string> ipv4;
        std::string gateway;
        std::vector<std::string> dns_servers;
        std::string metric;
        bool is_auto = true;
        auto operator<=>(const AdapterSnapshotEntry&) const = default;
        bool operator==(const AdapterSnapshotEntry&) const = default;
    };
    static AdapterSnapshotEntry snapshot_entry(const AdapterInfo& adapter);

    // The last accepted scan, in scan order; each record carries its `ip`.
    std::vector<AdapterInfo> _adapters;
    std::vector<AdapterSnapshotEntry> _adapter_snapshot;  // sorted
    bool _no_adapter_warning_shown = false;
    // The adapters the user checked (restored from `selected_adapters`).
    QSet<QString> _checked_aliases;
    // The one scan thread, started again for every scan.
    ScanWorker* scan_worker = nullptr;

    // Connects every page signal that has a slot here, once, and restores the
    // mode, the routing rules and the scheduler switch on the pages.
    void _connect_page_signals();
    void _on_language_changed(const QString& lang_code);
    // Shows the configured ports and the running state on the home page.
    void _sync_engine_ports();
    void _on_settings_ports_changed(int socks_port, int http_port);
    void _on_dns_changed(const QString& dns_server, const QString& doh_provider);
    void _on_blocked_domain_settings_changed();
    // Records whether the blocked-domain list may be edited (false while an
    // acceleration start runs) and applies it to the open list.
    void _set_blocked_domains_controls_enabled(bool enabled);

    // The whole configuration record rebuilt from the window's live state:
    // eleven keys, in the file's order.
    AppConfig _collect_config();
    // Collects and saves; never fails outward (a failure prints one line).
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
    void _exit_from_tray();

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
    int _tray_balloons_shown = 0;
    QString _last_tray_balloon;  // the text of the last balloon shown

    // Acceleration control
    // -----------------------------------------------------------------------
    // The engine switch: one transition at a time; the start or stop runs
    // 120 ms after the toggle, and every path ends in _finish_engine_transition.
    void on_engine_toggled(bool checked);
    void _apply_engine_toggle(bool checked);
    void _finish_engine_transition();
    // Refused (selector put back) while anything starts, stops or runs.
    void on_mode_changed(const QString& mode);
    // Whether the process may change network settings (root or the network
    // capabilities); tests stand in for either answer.
    static bool _is_admin();
    static void override_admin_rights(std::optional<bool> admin);
    // Lock the pages for a running engine, and unlock them with the live figures cleared.
    void _enter_boosting_ui();
    void _exit_boosting_ui();
    // Acceleration runs or starts in the current mode / in either mode.
    bool _acceleration_running() const;
    bool _anything_running() const;
    // "Virtual NIC Mode" for "tun", "System Proxy Mode" for anything else.
    static QString _mode_label(const QString& mode);

    // System-proxy mode.
    void _start_proxy();
    void _stop_proxy();
    void _finish_stop_proxy();
    void on_proxy_log(const QString& message);
    void on_proxy_traffic(const brinova::TrafficPayload& payload);
    void on_proxy_started(const QString& endpoint);
    void on_proxy_error(const QString& message);
    void on_proxy_stopped(const QString& message);
    void _force_finish_stop_ui();
    void _cleanup_retired_proxy_worker(ProxyWorker* worker);

    // TUN mode
    // -----------------------------------------------------------------------
    // Start: preflight (foreign tunnel), outbound pool, sing-box configuration,
    // supervisor, validation by real traffic or the probe; each path ends the
    // transition. Stop: an ordered teardown that never waits on the GUI thread;
    // the switch stays busy until it ends, and _tun_settled() (which the
    // shutdown waits for) holds only then. _teardown_pool stops a pool left
    // without TUN.
    void _start_tun_mode();
    void _stop_tun_mode();
    void _teardown_pool();
    bool _tun_settled() const;
    // Kills a capture program and its routes left by a TUN start that had no
    // manager yet; the clean-up runs on a thread of its own.
    void _emergency_tun_sweep();
    using TunPoolFactory = std::function<MultiPortProxyWorker*(std::vector<SelectedNic> nics, bool use_weighted,
                                                               std::optional<ScheduleWeights> weights)>;
    using TunManagerFactory = std::function<TunManager*(const QString& config_path)>;
    using TunProbeFactory =
        std::function<TunConnectivityWorker*(std::vector<SelectedNic> adapters, int generation, bool startup)>;
    // Tests put rig resolvers, the capture stand-in and rig probe targets here.
    TunPoolFactory _tun_pool_factory;
    TunManagerFactory _tun_manager_factory;
    TunProbeFactory _tun_probe_factory;
    TunTeardownLimits _tun_teardown_limits;
    // Real traffic and failed probes of the current run; "no traffic yet" is its own state.
    TunHealthWatch _tun_health_watch;
    // The ordered stop under way, if any.
    QPointer<TunTeardown> _tun_teardown;

    void _connect_tun_mode();
    QString _singbox_config_path();
    std::vector<std::string> _app_process_paths() const;
    bool _regenerate_singbox_config();
    void _poll_tun_preflight();
    void _launch_tun_pool(const std::vector<SelectedNic>& selected);
    void _on_tun_pool_started(const QString& info);
    void _on_tun_pool_error(const QString& message);
    void _on_tun_pool_start_timeout();
    void _on_tun_started(const QString& info);
    void _on_tun_pool_connectivity(const QString& detail);
    void _complete_tun_startup(const QString& detail);
    // The window's idle look once the teardown has ended.
    void _finish_tun_stop();
    template <typename Worker>
    void _retire_tun_thread(Worker* worker, std::vector<Worker*>& collection);
    template <typename Worker>
    void _cleanup_retired_tun_thread(Worker* worker, std::vector<Worker*>& collection);
    void _on_tun_error(const QString& message);
    void _on_tun_stopped(const QString& message);
    void _start_tun_health_check(bool startup = false);
    void _on_tun_health_startup_timeout();
    void _run_periodic_tun_health_check();
    void _on_tun_health_result(bool tun_ok, bool physical_ok, const QString& detail);
    void _on_tun_health_finished();

    // The desktop proxy setting changes on a thread of its own (it runs
    // gsettings and friends), one change at a time in the order asked; `done`
    // runs on the GUI thread with "" or the error text.
    using SystemProxySetter = std::function<void(bool enable, const std::string& socks, const std::string& http)>;
    void _switch_system_proxy(bool enable, std::function<void(const QString& error)> done = {});
    SystemProxySetter _system_proxy_setter;  // default: set_system_proxy
    QThread* _system_proxy_thread = nullptr;
    QObject* _system_proxy_worker = nullptr;  // lives on _system_proxy_thread
    int _system_proxy_changes_pending = 0;

    // Builds the system-proxy engine; tests put a scripted engine in its place.
    using ProxyWorkerFactory = std::function<ProxyWorker*(std::vector<SelectedNic> nics, int socks_port,
                                                           int http_port, bool use_weighted,
                                                           std::optional<ScheduleWeights> weights)>;
    ProxyWorkerFactory _proxy_worker_factory;
    // Counts system-proxy runs, so a late answer of an earlier run is dropped.
    int _proxy_run = 0;
    bool _proxy_run_failed = false;  // error_signal or stopped came in this run

    // Checked off the GUI thread at every start: a running Steam client (a
    // notice; the start goes on) and adapters that cannot carry pinned
    // sockets (one log line and notice each).
    void _check_adapter_pinning(const std::vector<SelectedNic>& selected);
    int _pinning_checks_done = 0;

    // The ordered shutdown runs as steps on the event loop: each step acts,
    // then waits (bounded) for what it asked to end; `shutdown_finished`
    // follows the last. finish_shutdown_before_exit drives it to its end from
    // the application's about-to-quit handler, when the event loop has ended.
    void finish_shutdown_before_exit();
    bool _shutdown_done = false;
    struct ShutdownStep {
        QString name;
        std::function<void()> act;
        std::function<bool()> done;  // empty: nothing to wait for
        int limit_ms = 0;
        bool main_block = false;     // a failure skips the rest of the main block
    };
    std::vector<ShutdownStep> _shutdown_steps;
    std::size_t _shutdown_step = 0;
    QTimer* _shutdown_timer = nullptr;
    qint64 _shutdown_step_deadline = 0;
    bool _shutdown_main_failed = false;
    bool _needs_emergency_tun_sweep = false;
    void _connect_acceleration_control();
    void _build_shutdown_steps();
    void _run_shutdown_step();
    // Lines of the exit clean-up go to standard output, not to the log.
    static void _print_exit_error(const QString& line);
    // -----------------------------------------------------------------------

signals:
    // The window has shut down and asks the application to end.
    void quit_requested();
    // The ordered shutdown has run to its end.
    void shutdown_finished();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void show_bar(kit::InfoBarIcon icon, const QString& title_key, const QString& message, int duration);
    // Ends the running application once the window has shut down (the tray
    // keeps the program alive otherwise).
    void quit_application();
    // Runs the ordered shutdown, then hides the tray icon and quits.
    void _exit_after_shutdown();
    void drain_posted_log();
    // Stops child threads that still run: asks them to end, waits a bounded
    // time, and detaches any that still run so none is destroyed running.
    void stop_child_threads(int wait_ms);

    mutable std::mutex _log_queue_lock;
    std::vector<std::pair<std::string, bool>> _log_queue;
    long long _log_lines_dropped = 0;
    long long _log_lines_dropped_total = 0;
    bool _log_drain_posted = false;
    bool _quit_requested = false;
};

}  // namespace brinova
