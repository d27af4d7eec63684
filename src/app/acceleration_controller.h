#pragma once

#include "app/notice.h"
#include "app/tun_health_watch.h"
#include "app/tun_teardown.h"
#include "utils/acceleration_log.h"
#include "utils/tun_cleanup.h"
#include "utils/shared_types.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QThread;
class QTimer;

namespace brinova {

class MultiPortProxyWorker;
class ProxyWorker;
class Settings;
class TunConnectivityWorker;
class TunManager;
class TunPreflightWorker;
struct TrafficPayload;

// The exit's last resort when a TUN start had no supervisor yet: `kill` ends a
// sing-box left running, then `routes` removes the tunnel's default routes,
// the routes only after a kill that ran to its end (whatever it found). True
// when both ran.
bool emergency_tun_sweep(const std::function<TunCleanupOutcome()>& kill,
                         const std::function<TunCleanupOutcome()>& routes);

// The engines and the outside effects of acceleration control; tests put
// stand-ins here. An empty member means the program's own.
struct AccelerationEngines {
    std::function<ProxyWorker*(std::vector<SelectedNic> nics, int socks_port, int http_port, bool use_weighted,
                               std::optional<ScheduleWeights> weights, QObject* parent)>
        proxy;
    std::function<MultiPortProxyWorker*(std::vector<SelectedNic> nics, bool use_weighted,
                                        std::optional<ScheduleWeights> weights, QObject* parent)>
        pool;
    std::function<TunManager*(const QString& config_path, QObject* parent)> manager;
    std::function<TunConnectivityWorker*(std::vector<SelectedNic> adapters, int generation, bool startup,
                                         QObject* parent)>
        probe;
    // Answers the foreign-tunnel preflight (on its thread): the alias of another
    // program's tunnel on the default route, or "".
    std::function<std::string()> foreign_tun_query;
    // sing-box's supervisor's synchronous clean-up (sing-box, its routes and the
    // interface); runs off the GUI thread.
    std::function<void(TunManager* manager)> force_kill;
    // Switches the desktop proxy setting (runs on the switch's own thread); throws on failure.
    std::function<void(bool enable, const std::string& socks, const std::string& http)> system_proxy;
    // Kills a sing-box left without a manager, then (only when that worked)
    // removes its default routes; each command within `limit`. False when it
    // stopped early. Runs on a thread of its own.
    std::function<bool(std::chrono::milliseconds limit)> emergency_sweep;
    // The start checks for a running Steam client and adapters that cannot
    // carry pinned sockets (off the GUI thread); tests may leave them out.
    bool check_adapter_pinning = true;
    TunTeardownLimits teardown_limits;
    SteadyNow clock;
};

// Turns acceleration on and off in both run modes and owns everything that
// takes: the engines (ProxyWorker, the outbound pool, TunManager, the TUN
// probes and the teardown), the desktop proxy switch, the one-transition rule,
// the engines it gave up, the health watchdog, the acceleration log and the
// ordered shutdown. It shows nothing: the window sends it the user's intent and
// draws what state() and the signals say.
class AccelerationController : public QObject {
    Q_OBJECT
public:
    // Where acceleration stands. "Starting" lasts until the engine reports it
    // serves (and, in TUN mode, traffic or the probe has shown the tunnel
    // carries it); "stopping" until the engine and everything it left are gone.
    enum class State { idle, proxy_starting, proxy_running, proxy_stopping, tun_starting, tun_running, tun_stopping };
    static const char* state_name(State state);

    // What a start takes from the window: the checked adapters that have an
    // IPv4 address (in scan order) and the scheduler choice with the row weights.
    struct Selection {
        std::vector<SelectedNic> adapters;
        bool use_weighted = false;
        ScheduleWeights weights;
    };
    using SelectionSource = std::function<Selection()>;

    using Engines = AccelerationEngines;

    AccelerationController(Settings& settings, SelectionSource selection, QObject* parent = nullptr);
    AccelerationController(Settings& settings, SelectionSource selection, QObject* parent, Engines engines);
    ~AccelerationController() override;

    // ---- what the window draws ----------------------------------------------
    State state() const;
    // An engine start or stop asked for by the switch (or a TUN teardown) is under way.
    bool transition_open() const { return _engine_transitioning || _tun_teardown; }
    // The engine is shown as running (its ports, the kernel card, a checked switch).
    bool engine_shown() const;
    // The phase text of a TUN start, "" otherwise.
    QString startup_status() const { return _tun_starting ? _startup_status : QString(); }
    QString run_mode() const;
    bool shutdown_started() const { return _shutdown_started; }
    bool shutdown_done() const { return _shutdown_done; }

    // ---- the user's intent ----------------------------------------------------
    // The engine switch: one transition at a time; the start or stop runs 120 ms
    // after the toggle, and every path ends in _finish_engine_transition.
    void on_engine_toggled(bool checked);
    // Refused (the view puts the selector back) while anything starts, stops or runs.
    void on_mode_changed(const QString& mode);
    // The routing rules were stored; while TUN runs the user hears once that
    // they take effect at the next start.
    void on_routing_rules_changed();

    // Whether the process may change network settings (root or the network
    // capabilities); tests stand in for either answer.
    static bool _is_admin();
    static void override_admin_rights(std::optional<bool> admin);
    // "Virtual NIC Mode" for "tun", "System Proxy Mode" for anything else.
    static QString _mode_label(const QString& mode);

    // ---- the acceleration log ---------------------------------------------------
    AccelerationLogStore& log_store() { return *_acceleration_log; }
    void replace_log_store(std::unique_ptr<AccelerationLogStore> store) { _acceleration_log = std::move(store); }
    // Hands one line to the log store; touches no widget. Any thread.
    void append_log(const QString& message, bool force = false);
    // For engine threads: queues the line and lets the GUI thread write queued
    // lines in batches, one wake-up per batch. The queue is bounded; lines
    // beyond it are counted and reported once the queue drains.
    void post_log(const QString& message, bool force = false);
    int pending_log_lines() const;
    long long dropped_log_lines() const;
    static constexpr int kMaxPendingLogLines = 20000;

    // ---- the ordered shutdown -----------------------------------------------------
    // What the view adds to the shutdown: its page threads' own preparation
    // (each guarded, run first) and its other threads, waited for with the
    // scan and the network check and detached at the end if they still run.
    struct ShutdownParticipants {
        std::function<void()> before;  // right at the start, unguarded (the adapter watch)
        std::vector<std::pair<QString, std::function<void()>>> prepare;
        std::function<std::vector<QThread*>()> threads;
    };
    void set_shutdown_participants(ShutdownParticipants participants) { _participants = std::move(participants); }
    // One-time ordered shutdown of background work, run as steps on the event
    // loop; later calls return at once. shutdown_finished follows the last step.
    void shutdown_backend_workers();
    // Drives the shutdown to its end from the application's about-to-quit
    // handler (the event loop has ended), then reports a failure of its last
    // step by throwing it, once.
    void finish_shutdown_before_exit();

    // ---- what tests look at -----------------------------------------------------------
    ProxyWorker* proxy_worker() const { return _proxy_worker; }
    MultiPortProxyWorker* pool_worker() const { return _pool_worker; }
    TunManager* tun_manager() const { return _tun_manager; }
    TunConnectivityWorker* tun_health_worker() const { return _tun_health_worker; }
    TunPreflightWorker* tun_preflight_worker() const { return _tun_preflight_worker; }
    const std::vector<ProxyWorker*>& retired_proxy_workers() const { return _retired_proxy_workers; }
    const std::vector<MultiPortProxyWorker*>& retired_pool_workers() const { return _retired_pool_workers; }
    const std::vector<TunManager*>& retired_tun_managers() const { return _retired_tun_managers; }
    const std::vector<TunConnectivityWorker*>& retired_tun_health_workers() const { return _retired_tun_health_workers; }
    const std::vector<TunPreflightWorker*>& retired_tun_preflight_workers() const
    {
        return _retired_tun_preflight_workers;
    }
    int tun_health_generation() const { return _tun_health_generation; }
    bool tun_kernel_ready() const { return _tun_kernel_ready; }
    const TunHealthWatch& tun_health_watch() const { return _tun_health_watch; }
    QTimer* stop_fallback_timer() const { return _stop_fallback_timer; }
    QTimer* tun_health_timer() const { return _tun_health_timer; }
    QTimer* tun_health_deadline_timer() const { return _tun_health_deadline_timer; }
    QTimer* tun_pool_start_timer() const { return _tun_pool_start_timer; }
    QTimer* tun_preflight_poll_timer() const { return _tun_preflight_poll_timer; }
    QThread* system_proxy_thread() const { return _system_proxy_thread; }
    int system_proxy_changes_pending() const { return _system_proxy_changes_pending; }
    int pinning_checks_done() const { return _pinning_checks_done; }
    // TUN mode holds nothing any more: no start, run, manager, pool or teardown.
    bool _tun_settled() const;
    std::vector<std::string> _app_process_paths() const;

signals:
    // The state, the transition, the phase text or the run mode changed (or a
    // dropped toggle must be undone on screen): the view reads them again.
    void changed();
    void notice(const brinova::Notice& notice);
    // TUN mode needs rights the process lacks; `offer_proxy_mode` when the run
    // mode was set back to system-proxy mode for it.
    void admin_rights_required(bool offer_proxy_mode);
    void traffic(const brinova::TrafficPayload& payload);
    // Every line handed to the log store, on the GUI thread.
    void log_line(const QString& line, bool force);
    // The ordered shutdown has run to its end.
    void shutdown_finished();

private:
    // Engine switch and run mode
    void _apply_engine_toggle(bool checked);
    void _finish_engine_transition();
    bool _acceleration_running() const;
    bool _anything_running() const;
    void _publish();
    void _notify(const Notice& message) { emit notice(message); }
    Selection _selection() const;
    std::vector<SelectedNic> get_selected_adapters() const { return _selection().adapters; }

    // System-proxy mode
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
    // The desktop proxy setting changes on a thread of its own, one change at a
    // time in the order asked; `done` runs on the GUI thread with "" or the error.
    void _switch_system_proxy(bool enable, std::function<void(const QString& error)> done = {});
    void _check_adapter_pinning(const std::vector<SelectedNic>& selected);

    // TUN mode
    void _start_tun_mode();
    void _stop_tun_mode();
    void _teardown_pool();
    void _finish_tun_stop();
    QString _singbox_config_path();
    bool _regenerate_singbox_config();
    void _poll_tun_preflight();
    void _launch_tun_pool(const std::vector<SelectedNic>& selected);
    void _on_tun_pool_started(const QString& info);
    void _on_tun_pool_error(const QString& message);
    void _on_tun_pool_start_timeout();
    void _on_tun_started(const QString& info);
    void _on_tun_pool_connectivity(const QString& detail);
    void _complete_tun_startup(const QString& detail);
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
    void _on_setting_changed(const QString& key);

    // The ordered shutdown
    struct ShutdownStep {
        QString name;
        std::function<void()> act;
        std::function<bool()> done;      // empty: nothing to wait for
        std::function<int()> limit_ms;   // how long to wait, read when the wait begins
        bool main_block = false;         // a failure skips the rest of the main block
        bool reports_failure = false;    // a failure is handed to the caller at the end
    };
    void _build_shutdown_steps();
    void _run_shutdown_step();
    std::vector<QThread*> _other_threads() const;
    // Starts the sweep on a thread of its own and returns it.
    QThread* _emergency_tun_sweep();
    // Lines of the exit clean-up go to standard output, not to the log.
    static void _print_exit_error(const QString& line);
    void drain_posted_log();
    // Asks child threads that still run to end, waits a bounded time, and
    // detaches any that still run so none is destroyed running.
    void stop_child_threads(int wait_ms);

    Settings& _settings;
    SelectionSource _selection_source;
    Engines _engines;

    // System-proxy mode
    ProxyWorker* _proxy_worker = nullptr;
    bool _is_boosting = false;
    bool _proxy_started = false;   // the desktop points at the running engine
    bool _proxy_stopping = false;  // a stop was asked for, or the engine failed
    QString _pending_socks_addr;
    QString _pending_http_addr;
    std::vector<ProxyWorker*> _retired_proxy_workers;
    int _proxy_run = 0;  // counts runs, so a late answer of an earlier run is dropped
    bool _proxy_run_failed = false;  // error_signal or stopped came in this run
    QThread* _system_proxy_thread = nullptr;
    QObject* _system_proxy_worker = nullptr;  // lives on _system_proxy_thread
    int _system_proxy_changes_pending = 0;
    int _pinning_checks_done = 0;

    // TUN mode
    MultiPortProxyWorker* _pool_worker = nullptr;
    TunManager* _tun_manager = nullptr;
    std::vector<MultiPortProxyWorker*> _retired_pool_workers;
    std::vector<TunManager*> _retired_tun_managers;
    std::vector<TunConnectivityWorker*> _retired_tun_health_workers;
    std::vector<TunPreflightWorker*> _retired_tun_preflight_workers;
    bool _tun_active = false;
    bool _tun_starting = false;
    bool _tun_kernel_ready = false;
    QString _startup_status;
    TunConnectivityWorker* _tun_health_worker = nullptr;
    TunPreflightWorker* _tun_preflight_worker = nullptr;
    int _tun_health_generation = 0;
    bool _routing_restart_needed = false;
    // Real traffic and the run of failed probes; "no traffic yet" is its own state.
    TunHealthWatch _tun_health_watch;
    QPointer<TunTeardown> _tun_teardown;

    // The switch
    bool _engine_transitioning = false;

    QTimer* _stop_fallback_timer = nullptr;
    QTimer* _tun_pool_start_timer = nullptr;
    QTimer* _tun_preflight_poll_timer = nullptr;
    QTimer* _tun_health_timer = nullptr;
    QTimer* _tun_health_deadline_timer = nullptr;

    // The log
    std::unique_ptr<AccelerationLogStore> _acceleration_log;
    mutable std::mutex _log_queue_lock;
    std::vector<std::pair<std::string, bool>> _log_queue;
    long long _log_lines_dropped = 0;
    long long _log_lines_dropped_total = 0;
    bool _log_drain_posted = false;

    // The shutdown
    ShutdownParticipants _participants;
    bool _shutdown_started = false;
    bool _shutdown_done = false;
    std::vector<ShutdownStep> _shutdown_steps;
    std::size_t _shutdown_step = 0;
    QTimer* _shutdown_timer = nullptr;
    qint64 _shutdown_step_deadline = 0;
    bool _shutdown_main_failed = false;
    bool _needs_emergency_tun_sweep = false;
    std::vector<TunManager*> _managers_under_kill;  // kept alive until their clean-up returns
    std::exception_ptr _shutdown_error;  // a failure of the last step, for the caller
};

}  // namespace brinova
