// Acceleration control: the engine switch and the run mode, system-proxy mode
// and the desktop proxy switch that goes with it, and the acceleration log.
// TUN mode is in acceleration_controller_tun.cpp, the ordered shutdown in
// acceleration_controller_shutdown.cpp.
#include "app/acceleration_controller.h"

#include "app/i18n.h"
#include "app/settings.h"
#include "app/tun_connectivity_worker.h"
#include "app/user_messages.h"
#include "app/window_text.h"
#include "proxy_worker/multi_port_proxy_worker.h"
#include "proxy_worker/proxy_worker.h"
#include "proxy_worker/traffic_payload_metatype.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/network_utils.h"
#include "utils/system_proxy.h"
#include "utils/system_queries.h"
#include "utils/tun_cleanup.h"
#include "utils/tun_manager.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace brinova {

namespace {

// While this holds a value, _is_admin() returns it instead of asking the system; nullopt, also the
// starting value, brings the real check back. It belongs to the process, not to one controller, so
// an override stays in force until it is reset.
std::optional<bool> g_admin_override;

// The text is read as UTF-8 and may come back empty. Where an empty string means success, as in
// _switch_system_proxy, the caller has to replace it.
QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// A key given twice keeps its last value, since inserting into a QVariantMap replaces the earlier
// entry. Keys are read as Latin-1, so they should stay plain ASCII.
QVariantMap values(std::initializer_list<std::pair<const char*, QString>> pairs)
{
    QVariantMap map;
    for (const auto& [key, value] : pairs)
        map.insert(QString::fromLatin1(key), value);
    return map;
}

// The timer is returned stopped and belongs to `parent`. An interval of 0 means it is left unset
// here and given at start(), as _finish_stop_proxy does with start(6000).
QTimer* make_timer(QObject* parent, bool single_shot, int interval)
{
    auto* timer = new QTimer(parent);
    timer->setSingleShot(single_shot);
    if (interval > 0)
        timer->setInterval(interval);
    return timer;
}

// The program's own engines and effects, for every member a test left empty.
AccelerationController::Engines with_defaults(AccelerationController::Engines engines)
{
    // Each default goes in only where the member is empty, so a caller can replace one engine and
    // keep the rest. `clock` and `check_adapter_pinning` get no default here and pass through as
    // they came.
    if (!engines.proxy) {
        engines.proxy = [](std::vector<SelectedNic> nics, int socks_port, int http_port, bool use_weighted,
                           std::optional<ScheduleWeights> weights, QObject* parent) {
            return new ProxyWorker(std::move(nics), "127.0.0.1", socks_port, http_port, use_weighted,
                                   std::move(weights), parent);
        };
    }
    if (!engines.pool) {
        engines.pool = [](std::vector<SelectedNic> nics, bool use_weighted, std::optional<ScheduleWeights> weights,
                          QObject* parent) {
            return new MultiPortProxyWorker(std::move(nics), "127.0.0.1", PORT_ETHERNET, PORT_WIFI, PORT_AGGREGATION,
                                            use_weighted, std::move(weights), parent);
        };
    }
    if (!engines.manager)
        engines.manager = [](const QString& config_path, QObject* parent) { return new TunManager(config_path, parent); };
    if (!engines.probe) {
        engines.probe = [](std::vector<SelectedNic> adapters, int generation, bool startup, QObject* parent) {
            return new TunConnectivityWorker(std::move(adapters), generation, startup, parent);
        };
    }
    if (!engines.system_proxy) {
        engines.system_proxy = [](bool enable, const std::string& socks, const std::string& http) {
            set_system_proxy(enable, socks, http);
        };
    }
    if (!engines.force_kill)
        engines.force_kill = [](TunManager* manager) { manager->force_kill(); };
    if (!engines.emergency_sweep) {
        // Both steps are handed the whole limit, not a share of it: with 2000 ms, a kill and a
        // route removal that each use up their time take about 4000 ms together.
        engines.emergency_sweep = [](std::chrono::milliseconds limit) {
            return emergency_tun_sweep([limit] { return kill_leftover_singbox(bundled_singbox_path(), limit); },
                                       [limit] { return remove_tun_default_routes(limit); });
        };
    }
    return engines;
}

}  // namespace

// The order matters: the routes are touched only after the kill reported `done`. With any other
// status the sweep ends there and returns false, so true means that both steps finished.
bool emergency_tun_sweep(const std::function<TunCleanupOutcome()>& kill,
                         const std::function<TunCleanupOutcome()>& routes)
{
    if (kill().status != TunCleanupOutcome::Status::done)
        return false;
    return routes().status == TunCleanupOutcome::Status::done;
}

const char* AccelerationController::state_name(State state)
{
    // Without a default case the compiler can warn when a new State has no name here. The "?"
    // after the switch is for a value outside the listed ones.
    switch (state) {
    case State::idle:
        return "idle";
    case State::proxy_starting:
        return "proxy_starting";
    case State::proxy_running:
        return "proxy_running";
    case State::proxy_stopping:
        return "proxy_stopping";
    case State::tun_starting:
        return "tun_starting";
    case State::tun_running:
        return "tun_running";
    case State::tun_stopping:
        return "tun_stopping";
    }
    return "?";
}

// ---- construction ------------------------------------------------------------------

AccelerationController::AccelerationController(Settings& settings, SelectionSource selection, QObject* parent)
    : AccelerationController(settings, std::move(selection), parent, Engines{})
{
}

// Members are initialised in the order of their declaration, not of this list. As
// _tun_health_watch reads _engines.clock, _engines has to stay declared before it in the class.
AccelerationController::AccelerationController(Settings& settings, SelectionSource selection, QObject* parent,
                                               Engines engines)
    : QObject(parent),
      _settings(settings),
      _selection_source(std::move(selection)),
      _engines(with_defaults(std::move(engines))),
      _tun_health_watch(_engines.clock),
      _acceleration_log(std::make_unique<AccelerationLogStore>())
{
    // A queued signal or call can carry a Notice only once its type is known to Qt's meta-object
    // system.
    qRegisterMetaType<brinova::Notice>();

    // One thread for every change of the desktop proxy setting, so changes
    // keep their order and the GUI thread never waits for the tools it runs.
    _system_proxy_thread = new QThread(this);
    _system_proxy_thread->setObjectName(QStringLiteral("system-proxy-switch"));
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread. It is freed through the `finished` connection below instead.
    _system_proxy_worker = new QObject();
    _system_proxy_worker->moveToThread(_system_proxy_thread);
    connect(_system_proxy_thread, &QThread::finished, _system_proxy_worker, &QObject::deleteLater);
    // The thread has to run before the first change is asked for: _switch_system_proxy checks
    // isRunning() and otherwise answers with an error without touching the setting.
    _system_proxy_thread->start();
    // A setting a crashed run left pointing at us is undone first of all; every
    // later change queues behind this one.
    _switch_system_proxy(false, [](const QString& error) {
        if (!error.isEmpty())
            _print_exit_error(QStringLiteral("[WARN] ") + error);
    });

    // Called on the engines' threads as well.
    get_tracker().set_log_callback([this](const EngineNotice& notice) { _log_notice(notice); });

    _stop_fallback_timer = make_timer(this, true, 0);
    _tun_pool_start_timer = make_timer(this, true, 0);
    _tun_preflight_poll_timer = make_timer(this, true, 0);
    // The one repeating timer of the six, every 30 seconds once started; the others fire once per
    // start and get their time from whoever starts them.
    _tun_health_timer = make_timer(this, false, 30000);
    _tun_health_deadline_timer = make_timer(this, true, 0);
    _shutdown_timer = make_timer(this, true, 0);
    connect(_stop_fallback_timer, &QTimer::timeout, this, &AccelerationController::_force_finish_stop_ui);
    connect(_tun_pool_start_timer, &QTimer::timeout, this, &AccelerationController::_on_tun_pool_start_timeout);
    connect(_tun_preflight_poll_timer, &QTimer::timeout, this, &AccelerationController::_poll_tun_preflight);
    connect(_tun_health_timer, &QTimer::timeout, this, &AccelerationController::_run_periodic_tun_health_check);
    connect(_tun_health_deadline_timer, &QTimer::timeout, this,
            &AccelerationController::_on_tun_health_startup_timeout);
    connect(_shutdown_timer, &QTimer::timeout, this, &AccelerationController::_run_shutdown_step);
    connect(&_settings, &Settings::changed, this, &AccelerationController::_on_setting_changed);
}

AccelerationController::~AccelerationController()
{
    // The callback holds a bare `this` and may be called from engine threads, so it is taken out
    // before anything of the controller goes away.
    get_tracker().set_log_callback({});
    // Changes already asked for (above all the first, which undoes a crashed
    // run's setting) are made before the switch's thread ends: its quit queues
    // behind them.
    if (_system_proxy_thread->isRunning()) {
        QThread* switcher = _system_proxy_thread;
        QMetaObject::invokeMethod(_system_proxy_worker, [switcher] { switcher->quit(); }, Qt::QueuedConnection);
        // A change that hangs holds the destructor up for at most 15 seconds.
        switcher->wait(QDeadlineTimer(15000));
    }
    stop_child_threads(3000);
}

AccelerationController::Selection AccelerationController::_selection() const
{
    // Without a source the selection is empty, which _start_proxy answers with the "no selection"
    // warning and no engine.
    return _selection_source ? _selection_source() : Selection{};
}

QString AccelerationController::run_mode() const
{
    return _settings.run_mode();
}

// ---- state ---------------------------------------------------------------------------

AccelerationController::State AccelerationController::state() const
{
    // The order of these tests decides when several flags are set at once. A teardown that begins
    // while _tun_active is still true gives tun_stopping, not tun_running, and TUN mode as a whole
    // comes before the proxy flags.
    if (_tun_teardown)
        return State::tun_stopping;
    if (_tun_starting)
        return State::tun_starting;
    if (_tun_active)
        return State::tun_running;
    if (_proxy_worker || _is_boosting) {
        // A failed run counts as stopping until its engine is let go. Before that, _proxy_started
        // separates starting from running; it turns true only after the desktop proxy has been
        // switched on, not when the engine itself reports its start.
        if (_proxy_stopping || _proxy_run_failed)
            return State::proxy_stopping;
        return _proxy_started ? State::proxy_running : State::proxy_starting;
    }
    return State::idle;
}

// TUN mode that is still starting does not count as shown, whereas a proxy run counts from the
// moment _start_proxy sets _is_boosting.
bool AccelerationController::engine_shown() const
{
    return _is_boosting || _tun_active || _tun_teardown;
}

void AccelerationController::_publish()
{
    emit changed();
}

void AccelerationController::_on_setting_changed(const QString& key)
{
    // A new run mode needs nothing but a repaint here; no engine is started or stopped by it.
    if (key == QLatin1String("run_mode")) {
        _publish();
        return;
    }
    // The file carries the current rules and the running pool's ports; sing-box
    // keeps running, and a failure is in the log already.
    if ((key == QLatin1String("dns_server") || key == QLatin1String("doh_provider")) && _tun_active)
        _regenerate_singbox_config();
}

// ---- the engine switch -------------------------------------------------------------

bool AccelerationController::_is_admin()
{
    if (g_admin_override)
        return *g_admin_override;
    return is_admin();
}

void AccelerationController::override_admin_rights(std::optional<bool> admin)
{
    g_admin_override = admin;
}

QString AccelerationController::_mode_label(const QString& mode)
{
    // Any text other than "tun" gets the proxy label.
    return brinova::tr(mode == QLatin1String("tun") ? QStringLiteral("mode_tun") : QStringLiteral("mode_proxy"));
}

// Asks about the mode that is set now, to compare it with the switch. With run_mode "tun", a
// leftover proxy engine gives false here but true in _anything_running, which ignores the mode.
bool AccelerationController::_acceleration_running() const
{
    if (run_mode() == QLatin1String("tun"))
        return _tun_active || _tun_starting;
    return _is_boosting || _proxy_worker != nullptr;
}

bool AccelerationController::_anything_running() const
{
    return _tun_active || _tun_starting || _is_boosting || _proxy_worker != nullptr;
}

// Switching is done in two parts: this one checks, opens the log session and raises
// _engine_transitioning, and _apply_engine_toggle does the work 120 ms later. While the flag is
// up, further toggles and mode changes are dropped, so each path that follows must end in
// _finish_engine_transition or the switch stays dead.
void AccelerationController::on_engine_toggled(bool checked)
{
    if (_engine_transitioning || _shutdown_started) {
        // The switch goes back to what really runs; this toggle is dropped.
        _publish();
        return;
    }
    if (checked == _acceleration_running()) {
        _publish();
        return;
    }
    if (checked) {
        std::vector<std::string> names;
        for (const SelectedNic& nic : get_selected_adapters())
            names.push_back(nic.name);
        // The session opens before any engine exists, so the lines of a failed start belong to it.
        // If nothing runs when the transition ends, _finish_engine_transition closes it.
        _acceleration_log->start(_mode_label(run_mode()).toStdString(), names);
    }
    _engine_transitioning = true;
    _publish();
    QTimer::singleShot(120, this, [this, checked] { _apply_engine_toggle(checked); });
}

void AccelerationController::_apply_engine_toggle(bool checked)
{
    // The shutdown may have begun during the 120 ms wait, so the check made in on_engine_toggled
    // is repeated.
    if (_shutdown_started) {
        _finish_engine_transition();
        return;
    }
    // The state is tested again as well, since it may have changed during the wait. This method
    // closes the transition itself only when there is nothing left to do; otherwise it stays open
    // for the start or stop that was called.
    if (run_mode() == QLatin1String("tun")) {
        if (checked && !_tun_active && !_tun_starting)
            _start_tun_mode();
        else if (!checked && (_tun_active || _tun_starting))
            _stop_tun_mode();
        else
            _finish_engine_transition();
        return;
    }
    if (checked && !_is_boosting)
        _start_proxy();
    else if (!checked && _is_boosting)
        _stop_proxy();
    else
        _finish_engine_transition();
}

void AccelerationController::_finish_engine_transition()
{
    _engine_transitioning = false;
    // Read from both modes' flags, so a session stays open as long as either engine is still held.
    // Callers that know a better reason, such as "proxy_error" or "stop_timeout", finish the log
    // before calling this; a session still open here with nothing running gets the general reason.
    const bool running = _anything_running();
    // Once the shutdown has begun, its last step closes the session as an exit,
    // also when it stops TUN mode on the way.
    if (_acceleration_log->active() && !running && !_shutdown_started)
        _acceleration_log->finish("start_failed_or_stopped");
    _publish();
}

void AccelerationController::on_mode_changed(const QString& mode)
{
    // The mode may change only at rest. Toggles read run_mode() afresh, so a change in mid-run
    // would make the next switch-off look for the wrong engine. Publishing puts the control back
    // to the mode still set.
    if (_engine_transitioning || _anything_running()) {
        _publish();
        return;
    }
    if (mode == QLatin1String("tun") && !_is_admin()) {
        // However the box is closed, the mode stays "proxy"; nothing waits for it.
        _settings.set_run_mode(QStringLiteral("proxy"));
        _publish();
        emit admin_rights_required(true);
        return;
    }
    _settings.set_run_mode(mode);
    record_window_log(QStringLiteral("log_mode_changed"), values({{"mode", _mode_label(mode)}}));
    _publish();
}

void AccelerationController::on_routing_rules_changed()
{
    // The flag limits this to one notice: a second save while it is still set adds nothing.
    if (_tun_active && !_routing_restart_needed) {
        _routing_restart_needed = true;
        // A note, not a key event: the log keeps no such line.
        record_log(QStringLiteral("[分流规则] 已保存，重启加速后生效"), false);
        _notify(Notice::info(brinova::tr(QStringLiteral("routing_restart_required"))));
    }
}

// ---- system-proxy mode ---------------------------------------------------------------

void AccelerationController::_switch_system_proxy(bool enable, std::function<void(const QString&)> done)
{
    // Raised at the request and lowered when the answer arrives on the controller's thread, so it
    // stays above zero while a change is queued, running or not yet answered.
    ++_system_proxy_changes_pending;
    // The addresses and the setter are copied here, on the caller's side. The switch thread reads
    // no member, and a change uses the addresses that held when it was asked for, even if a later
    // start alters them.
    const std::string socks = _pending_socks_addr.toStdString();
    const std::string http = _pending_http_addr.toStdString();
    auto setter = _engines.system_proxy;
    // The answer is posted back; a controller gone by then drops it (its
    // destructor ends this thread before it is gone).
    AccelerationController* self = this;
    // Posting the answer means `done` runs on the controller's thread and after this function has
    // returned, also when the request failed at once. Callers may therefore set flags right after
    // the call and count on `done` seeing them.
    auto deliver = [self, done = std::move(done)](const QString& error) {
        QMetaObject::invokeMethod(
            self,
            [self, done, error] {
                --self->_system_proxy_changes_pending;
                if (done)
                    done(error);
            },
            Qt::QueuedConnection);
    };
    const bool posted = _system_proxy_worker && _system_proxy_thread->isRunning() &&
                        QMetaObject::invokeMethod(
                            _system_proxy_worker,
                            [setter, enable, socks, http, deliver] {
                                QString error;
                                try {
                                    setter(enable, socks, http);
                                } catch (const std::exception& e) {
                                    error = error_text(e);
                                    // An empty string means success to each `done`, so an
                                    // exception without a text must get one or the failure would
                                    // pass for a success.
                                    if (error.isEmpty())
                                        error = QStringLiteral("unknown error");
                                }
                                deliver(error);
                            },
                            Qt::QueuedConnection);
    // The refusal takes the same way back as a real answer, so the pending count comes down and
    // `done` still runs; a transition waiting for it is closed.
    if (!posted)
        deliver(QStringLiteral("the system proxy switch is no longer running"));
}

// Sets the engine going and returns; the rest arrives as signals. started_ok leads to
// on_proxy_started, which switches the desktop proxy on, a notice of error severity leads to
// on_proxy_error, and `stopped` to on_proxy_stopped. After a good start the transition stays open
// until one of these closes it.
void AccelerationController::_start_proxy()
{
    const Selection selection = _selection();
    const std::vector<SelectedNic>& selected = selection.adapters;
    if (selected.empty()) {
        _notify(Notice::warning(brinova::tr(QStringLiteral("warn_no_selection"))));
        _finish_engine_transition();
        return;
    }
    // An engine that has not been let go yet blocks a second one, even when _is_boosting is
    // already false.
    if (_proxy_worker) {
        _finish_engine_transition();
        return;
    }
    const int socks_port = _settings.socks_port();
    const int http_port = _settings.http_port();
    _pending_socks_addr = QStringLiteral("127.0.0.1:%1").arg(socks_port);
    _pending_http_addr = QStringLiteral("127.0.0.1:%1").arg(http_port);
    const bool use_weighted = selection.use_weighted;
    std::optional<ScheduleWeights> weights;
    if (use_weighted)
        weights = selection.weights;

    try {
        // Callbacks remember this number and compare it when they run. If a stop was asked for in
        // run 3 and the fallback has moved the number to 4, the late answer for run 3 changes
        // nothing. The flags of the previous run are cleared along with it.
        ++_proxy_run;
        _proxy_run_failed = false;
        _proxy_started = false;
        _proxy_stopping = false;
        _proxy_worker = _engines.proxy(selected, socks_port, http_port, use_weighted, weights, this);
        // For names the system resolver cannot answer: resolved through an adapter.
        _proxy_worker->set_dns_servers({_settings.dns_server().toStdString()});
        _proxy_worker->set_doh_provider(_settings.doh_provider().toStdString());
        // Connected before start(), or a quick engine could report its start or an error before
        // anyone listens.
        connect(_proxy_worker, &ProxyWorker::notice_signal, this, &AccelerationController::on_proxy_notice);
        connect(_proxy_worker, &ProxyWorker::traffic_signal, this, &AccelerationController::on_proxy_traffic);
        connect(_proxy_worker, &ProxyWorker::started_ok, this, &AccelerationController::on_proxy_started);
        connect(_proxy_worker, &ProxyWorker::stopped, this, &AccelerationController::on_proxy_stopped);
        // Set before start() so that state() gives proxy_starting and the switch shows as on while
        // the engine comes up.
        _is_boosting = true;
        QStringList names;
        for (const SelectedNic& nic : selected)
            names << QString::fromStdString(nic.name);
        record_window_log(QStringLiteral("log_starting"), values({{"socks", _pending_socks_addr},
                                                                  {"http", _pending_http_addr},
                                                                  {"nics", names.join(QStringLiteral(", "))}}));
        _publish();
        _proxy_worker->start();
    } catch (const std::exception& e) {
        const QString error = error_text(e);
        // A half-built engine never ran; it goes with the failed start.
        if (_proxy_worker) {
            // After this no late signal of the failed engine can reach the slots. Deletion is
            // asked for only when its thread is not running, because destroying a running QThread
            // ends the program.
            _proxy_worker->disconnect(this);
            if (!_proxy_worker->isRunning())
                _proxy_worker->deleteLater();
        }
        _proxy_worker = nullptr;
        _is_boosting = false;
        record_window_log(QStringLiteral("log_start_exception"), values({{"error", error}}));
        _notify(Notice::error(with_advice(brinova::tr(QStringLiteral("error_start_failed"), values({{"error", error}})),
                                          brinova::tr("error_internal"))));
        _publish();
        // The transition stays open until the setting is surely off.
        _switch_system_proxy(false, [this](const QString& cleanup_error) {
            if (!cleanup_error.isEmpty())
                record_window_log(QStringLiteral("log_start_cleanup_error"), values({{"error", cleanup_error}}));
            _finish_engine_transition();
        });
        return;
    }
    _check_adapter_pinning(selected);
}

// The desktop proxy is pointed at the engine only after the engine reports its start, so programs
// are not sent to a port nobody serves yet. The run counts as running, and the transition ends,
// only when that change has succeeded.
void AccelerationController::on_proxy_started(const QString&)
{
    const int run = _proxy_run;
    _switch_system_proxy(true, [this, run](const QString& error) {
        // An engine that failed or stopped meanwhile has queued the switch-off
        // behind this change; its own slots finish the run.
        if (run != _proxy_run || _proxy_run_failed)
            return;
        if (!error.isEmpty()) {
            record_window_log(QStringLiteral("log_proxy_enable_failed"), values({{"error", error}}));
            _notify(
                Notice::error(with_advice(brinova::tr(QStringLiteral("error_proxy_write"), values({{"error", error}})),
                                          brinova::tr("error_proxy_write_advice"))));
            if (_proxy_worker)
                _proxy_worker->stop();
            // The engine is still held, so the log session stays open through the next call and
            // state() gives proxy_stopping. on_proxy_stopped then switches the setting off and
            // lets the engine go.
            _proxy_stopping = true;
            _finish_engine_transition();
            return;
        }
        record_window_log(QStringLiteral("log_proxy_enabled"),
                         values({{"http", _pending_http_addr}, {"socks", _pending_socks_addr}}));
        _is_boosting = true;
        _proxy_started = true;
        _finish_engine_transition();
        _notify(Notice::success(mw_tr(QStringLiteral("proxy_started_success"),
                                      values({{"http", _pending_http_addr}, {"socks", _pending_socks_addr}}))));
    });
}

void AccelerationController::on_proxy_error(const EngineNotice& error)
{
    // Set before anything else, so that a switch-on still under way finds it and does not declare
    // the run started. The switch-off below queues behind that change, which leaves the setting
    // off in the end.
    _proxy_run_failed = true;
    const QString message = engine_notice_text(error);
    record_window_log(QStringLiteral("log_error"), values({{"message", message}}));
    // The engine's text as the log has it, then what to do about it.
    _notify(Notice::error(engine_error_text(error)));
    _publish();
    _switch_system_proxy(false, [this](const QString& error) {
        if (error.isEmpty())
            record_window_log(QStringLiteral("log_start_failed_cleanup"));
        else
            record_window_log(QStringLiteral("log_start_cleanup_error"), values({{"error", error}}));
        // Finished before the transition is closed, so the log gets this reason and not the
        // general one. The engine itself is not freed here; that is left to on_proxy_stopped.
        _acceleration_log->finish("proxy_error");
        _finish_engine_transition();
    });
}

// Stops in the reverse order of the start: first the desktop proxy goes off, then after 300 ms the
// engine is stopped, so programs can leave the port before it closes. The end comes from
// on_proxy_stopped, or from _force_finish_stop_ui if the engine does not answer.
void AccelerationController::_stop_proxy()
{
    if (!_proxy_worker) {
        _is_boosting = false;
        _finish_engine_transition();
        return;
    }
    record_window_log(QStringLiteral("log_stop_requested"));
    _proxy_stopping = true;
    _publish();
    const int run = _proxy_run;
    _switch_system_proxy(false, [this, run](const QString& error) {
        // The run is compared here and again after the 300 ms, since a new run or the fallback may
        // come in during either wait.
        if (run != _proxy_run)
            return;
        if (!error.isEmpty()) {
            // The engine is asked to stop at once; its stop switches off again.
            record_window_log(QStringLiteral("log_stop_cleanup_error"), values({{"error", error}}));
            _finish_stop_proxy();
            return;
        }
        record_window_log(QStringLiteral("log_proxy_disabled"));
        QTimer::singleShot(300, this, [this, run] {
            if (run == _proxy_run)
                _finish_stop_proxy();
        });
    });
}

void AccelerationController::_finish_stop_proxy()
{
    // The engine may have ended by itself while the setting was being switched off; then there is
    // nothing left to stop and no fallback to start.
    if (!_proxy_worker)
        return;
    _proxy_worker->stop();
    // stop() is followed by a time limit: 6 seconds without `stopped` and _force_finish_stop_ui
    // gives the engine up. on_proxy_stopped cancels the timer.
    _stop_fallback_timer->start(6000);
}

void AccelerationController::on_proxy_stopped(const QString&)
{
    // Also set after a wanted stop: a switch-on whose answer is still to come must not turn an
    // ended engine back into a running one.
    _proxy_run_failed = true;
    _stop_fallback_timer->stop();
    // The engine may be gone by the time the setting has been switched off
    // (the shutdown frees an ended engine), hence the guarded pointer.
    QPointer<ProxyWorker> worker = qobject_cast<ProxyWorker*>(sender());
    // sender() is null when the slot is called directly instead of by a signal; the current engine
    // is taken then. It has to be read here, as it no longer holds inside the later callback.
    if (!worker)
        worker = _proxy_worker;
    const QString message = engine_notice_text(EngineNotice(NoticeKind::proxy_stopped));
    const int run = _proxy_run;
    // Asked for again even though _stop_proxy has done so already, because the engine can also end
    // by itself or after a switch-on was queued.
    _switch_system_proxy(false, [this, worker, message, run](const QString& error) {
        record_window_log(QStringLiteral("log_stopped"), values({{"message", message}}));
        if (!error.isEmpty())
            record_window_log(QStringLiteral("log_stop_cleanup_error"), values({{"error", error}}));
        // The controller's state is reset only if this engine is still the current one. One that
        // was replaced or given up in the meantime is merely freed below.
        if (worker && run == _proxy_run && worker.data() == _proxy_worker) {
            _is_boosting = false;
            // Ended while the engine is still set, so the session closes below
            // with "stopped" rather than as a failed start.
            _finish_engine_transition();
            _proxy_worker = nullptr;
            _proxy_started = false;
            _proxy_stopping = false;
            _publish();
        }
        if (worker) {
            // Removes only the connections to the controller; the one made next, from the worker
            // to itself, is not affected.
            worker->disconnect(this);
            // `stopped` is the thread's last act; it is freed once it has ended.
            if (worker->isRunning())
                connect(worker, &QThread::finished, worker, &QObject::deleteLater);
            else
                worker->deleteLater();
        }
        _acceleration_log->finish("stopped");
    });
}

void AccelerationController::_force_finish_stop_ui()
{
    // Nothing is left to force if the engine has reported its end or the run is already closed.
    if (!_proxy_worker || !_is_boosting)
        return;
    ProxyWorker* worker = _proxy_worker;
    record_window_log(QStringLiteral("log_stop_fallback"));
    // The engine is given up: none of its signals reaches us any more, and it
    // is kept until its thread has ended.
    worker->disconnect(this);
    _proxy_worker = nullptr;
    // Makes the callbacks still waiting for this run stale, so they cannot act on the state set
    // below.
    ++_proxy_run;
    _retired_proxy_workers.push_back(worker);
    // Must come after the disconnect above, which would otherwise remove this connection too and
    // leave the engine in the list for good.
    connect(worker, &QThread::finished, this, [this, worker] { _cleanup_retired_proxy_worker(worker); });
    _switch_system_proxy(false, [this](const QString& error) {
        if (!error.isEmpty())
            record_window_log(QStringLiteral("log_stop_fallback_error"), values({{"error", error}}));
        // Cleared only when the setting has been switched off. Until then _is_boosting keeps
        // state() at proxy_stopping, although _proxy_worker is already null.
        _is_boosting = false;
        _proxy_started = false;
        _proxy_stopping = false;
        _acceleration_log->finish("stop_timeout");
        _finish_engine_transition();
    });
}

void AccelerationController::_cleanup_retired_proxy_worker(ProxyWorker* worker)
{
    const auto it = std::find(_retired_proxy_workers.begin(), _retired_proxy_workers.end(), worker);
    // A worker no longer in the list has been dealt with elsewhere, so it is not deleted a second
    // time.
    if (it == _retired_proxy_workers.end())
        return;
    _retired_proxy_workers.erase(it);
    worker->deleteLater();
}

void AccelerationController::on_proxy_notice(const EngineNotice& notice)
{
    // An error ends the run through on_proxy_error; notices of other severities only go to the
    // log.
    if (notice.severity == NoticeSeverity::error)
        on_proxy_error(notice);
    else
        _log_notice(notice);
}

void AccelerationController::on_proxy_traffic(const TrafficPayload& payload)
{
    emit traffic(payload);
}

// ---- adapter pinning ----------------------------------------------------------------

void AccelerationController::_check_adapter_pinning(const std::vector<SelectedNic>& selected)
{
    // Serves as an on/off switch: when it is empty or false, no check is made at all. The check
    // only warns and does not hold up or undo the start.
    if (!_engines.check_adapter_pinning)
        return;
    std::vector<std::string> names;
    for (const SelectedNic& nic : selected)
        names.push_back(nic.name);
    // Shared by the checking thread, which fills it, and the slot, which reads it after
    // `finished`. The shared pointer keeps it alive for whichever lets go last, and as the two
    // never use it at once it needs no lock.
    struct Findings {
        bool steam_running = false;
        std::vector<PinningProblem> problems;
    };
    auto found = std::make_shared<Findings>();
    // The process table and the routes are read off the GUI thread.
    auto* check = QThread::create([found, names] {
        found->steam_running = !get_steam_pids().empty();
        found->problems = check_adapter_pinning(names);
    });
    // `finished` arrives queued, after the thread has filled `found`.
    connect(check, &QThread::finished, this, [this, found] {
        if (found->steam_running) {
            _notify(Notice::warning(brinova::tr(QStringLiteral("warn_steam_running"))));
            record_window_log(QStringLiteral("log_steam_running"));
        }
        for (const PinningProblem& problem : found->problems) {
            const QVariantMap adapter = values({{"name", QString::fromStdString(problem.interface_name)}});
            // One adapter can have both problems and then gets two log lines and two notices; with
            // neither flag set it gets none.
            for (const auto& [present, key] : {std::pair{problem.no_default_route, "pinning_no_default_route"},
                                               std::pair{problem.strict_reverse_path_filter, "pinning_strict_rp_filter"}}) {
                if (!present)
                    continue;
                const QString line = brinova::tr(QString::fromLatin1(key), adapter);
                record_log(line, true);
                _notify(Notice::warning(line));
            }
        }
        // Counts finished checks, including those that found nothing.
        ++_pinning_checks_done;
    });
    check->setObjectName(QStringLiteral("adapter-pinning-check"));
    check->setParent(this);
    connect(check, &QThread::finished, check, &QObject::deleteLater);
    check->start();
}

// ---- the acceleration log -------------------------------------------------------------

void AccelerationController::record_log(const QString& text, bool kept)
{
    // A line that is not kept goes nowhere, neither to the log file nor to the window.
    if (kept)
        append_log(text, true);
}

void AccelerationController::record_window_log(const QString& key, const QVariantMap& values)
{
    // The key decides both the wording and whether the line is kept, so callers do not choose the
    // second themselves.
    record_log(mw_tr(key, values), window_text_kept_in_log(key));
}

void AccelerationController::_log_notice(const EngineNotice& notice)
{
    // The log file keeps the engines' lines in Chinese, whatever the window's language.
    if (notice_kept_in_log(notice))
        append_log(QString::fromStdString(notice_text(notice)), true);
}

void AccelerationController::append_log(const QString& message, bool force)
{
    // Recorded on the calling thread, which may be an engine's, as the tracker's callback comes
    // through here. The signal goes out only on the controller's own thread, so lines from other
    // threads reach the log but not log_line.
    _acceleration_log->record(message.toStdString(), force);
    if (QThread::currentThread() == thread())
        emit log_line(message, force);
}

// For threads that must not wait for the log file: the line is queued under the lock and written
// later by drain_posted_log on the controller's thread. Unlike append_log it sends no log_line.
void AccelerationController::post_log(const QString& message, bool force)
{
    bool wake = false;
    {
        std::lock_guard lock(_log_queue_lock);
        // A full queue turns away the new line and keeps the older ones. With the queue at
        // kMaxPendingLogLines, three more lines add three to the count, and the next drain reports
        // them in a single line.
        if (int(_log_queue.size()) >= kMaxPendingLogLines) {
            ++_log_lines_dropped;
        } else {
            _log_queue.emplace_back(message.toStdString(), force);
        }
        if (!_log_drain_posted) {
            _log_drain_posted = true;
            wake = true;
        }
    }
    // One queued call per batch, however many lines arrive before it runs.
    if (wake)
        QMetaObject::invokeMethod(this, [this] { drain_posted_log(); }, Qt::QueuedConnection);
}

int AccelerationController::pending_log_lines() const
{
    std::lock_guard lock(_log_queue_lock);
    return int(_log_queue.size());
}

long long AccelerationController::dropped_log_lines() const
{
    std::lock_guard lock(_log_queue_lock);
    // Covers the drops a drain has already picked up; those since the last drain are not in it
    // yet.
    return _log_lines_dropped_total;
}

void AccelerationController::drain_posted_log()
{
    std::vector<std::pair<std::string, bool>> lines;
    long long dropped = 0;
    {
        std::lock_guard lock(_log_queue_lock);
        // The whole batch is taken in one swap and written after the lock is released, so threads
        // that post lines do not wait for the writing.
        lines.swap(_log_queue);
        dropped = _log_lines_dropped;
        _log_lines_dropped_total += dropped;
        _log_lines_dropped = 0;
        // Cleared under the same lock as the swap. A line that arrives afterwards finds the flag
        // down and posts a new drain; were it cleared later, such a line could sit in the queue
        // with no drain to come.
        _log_drain_posted = false;
    }
    for (const auto& [text, force] : lines)
        _acceleration_log->record(text, force);
    // Written after the batch, because the lines left out came later than those that had filled
    // the queue.
    if (dropped > 0)
        _acceleration_log->record("[日志] 写入过快，已略过 " + std::to_string(dropped) + " 行", true);
}

}  // namespace brinova
