// TUN mode: the start sequence (foreign-tunnel preflight, outbound pool,
// sing-box configuration, supervisor, start-up validation), the health
// watchdog, and the ordered stop. Nothing here waits on the GUI thread: workers
// are asked to stop and their `finished` signals and timers move the sequence
// on; a thread still running is kept in its retired list until it ends.

#include "app/acceleration_controller.h"

#include "app/i18n.h"
#include "app/settings.h"
#include "app/tun_config_writer.h"
#include "app/tun_connectivity_worker.h"
#include "app/tun_preflight_worker.h"
#include "app/tun_teardown.h"
#include "app/user_messages.h"
#include "app/window_text.h"
#include "proxy_worker/multi_port_proxy_worker.h"
#include "utils/singbox_config.h"
#include "utils/tun_cleanup.h"
#include "utils/tun_manager.h"

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <type_traits>

namespace brinova {

namespace {

// Decodes text as UTF-8 whatever the system's locale, which the Chinese literals passed to it
// below depend on.
QString u8(const char* text)
{
    return QString::fromUtf8(text);
}

// A start that failed inside the program: the error's text, then what to do.
QString start_failed_text(const QString& error)
{
    return with_advice(brinova::tr("error_start_failed", {{"error", error}}), brinova::tr("error_internal"));
}

// A QThread that start() could not start is neither running nor finished.
bool failed_to_start(const QThread* thread)
{
    // Meant to be asked right after start(). A worker so quick that it has already ended reports
    // isFinished(), so it is not mistaken for one that never ran.
    return !thread->isRunning() && !thread->isFinished();
}

}  // namespace

// ---- configuration -------------------------------------------------------------

QString AccelerationController::_singbox_config_path()
{
    return QString::fromStdString(tun_config::singbox_config_path().string());
}

std::vector<std::string> AccelerationController::_app_process_paths() const
{
    return tun_config::app_process_paths();
}

// Writes the sing-box configuration from the current routing rules and the pool's ports. On the
// start path it runs after the pool has reported started_ok and before the manager is made, since
// the manager is handed this file's path. The writer gets a callback that logs its error text, so
// on false the caller only has to undo the start.
bool AccelerationController::_regenerate_singbox_config()
{
    // Stays empty without a pool, so the writer can tell "no ports known" from real port numbers.
    std::optional<ChannelPorts> ports;
    if (_pool_worker)
        ports = _pool_worker->listen_ports();
    return tun_config::regenerate_singbox_config(
        _settings.routing_rules(), ports,
        [this](const QString& error) { record_window_log(QStringLiteral("log_tun_config_failed"), {{"error", error}}); });
}

// ---- start: preflight ------------------------------------------------------------

void AccelerationController::_start_tun_mode()
{
    // Both refusals come before any state of the start is touched, so ending the transition is all
    // the undoing they need.
    if (!_is_admin()) {
        // The view tells the user (a box it shows without a nested wait); the
        // switch shows off again at once.
        emit admin_rights_required(false);
        _finish_engine_transition();
        return;
    }
    const std::vector<SelectedNic> selected = get_selected_adapters();
    if (selected.empty()) {
        _notify(Notice::warning(brinova::tr("warn_no_selection")));
        _finish_engine_transition();
        return;
    }

    // A new number makes answers of an earlier run recognisable: if the last run used 4, this
    // start uses 5, and a probe result still tagged 4 is dropped when it arrives.
    ++_tun_health_generation;
    _tun_health_watch.reset();
    _tun_kernel_ready = false;
    _routing_restart_needed = false;
    _tun_health_timer->stop();
    // Set before the worker starts, since the poll and the pool launch both give up when it is
    // false.
    _tun_starting = true;
    _startup_status = brinova::tr("tun_preflighting");
    _publish();

    auto* worker = new TunPreflightWorker(_tun_health_generation, selected, this, _engines.foreign_tun_query);
    _tun_preflight_worker = worker;
    worker->start();
    if (failed_to_start(worker)) {
        // The poll timer is not armed yet, so nothing else would clear this field or free the
        // worker.
        _tun_preflight_worker = nullptr;
        worker->deleteLater();
        _tun_starting = false;
        const QString error = u8("preflight thread did not start");
        append_log(u8("[TUN] ") + error);
        _notify(Notice::error(start_failed_text(error)));
        _finish_engine_transition();
        return;
    }
    // The answer is fetched by polling, so the GUI thread does not wait: a preflight that takes
    // 120 ms is picked up at about the third poll, some 150 ms in.
    _tun_preflight_poll_timer->start(50);
}

// Collects the preflight's answer once its thread has ended and goes on to the pool launch; until
// then it only re-arms the timer. The field is emptied before the answer is judged, so one answer
// is not handled twice.
void AccelerationController::_poll_tun_preflight()
{
    TunPreflightWorker* worker = _tun_preflight_worker;
    if (!worker)
        return;
    if (worker->isRunning()) {
        _tun_preflight_poll_timer->start(50);
        return;
    }
    _tun_preflight_worker = nullptr;
    // The thread has ended, so these results no longer change; they are copied out before the
    // worker is given up for deletion.
    const int generation = worker->generation();
    const std::string foreign_tun = worker->foreign_tun();
    const std::vector<SelectedNic> selected = worker->selected_nics();
    worker->deleteLater();

    // The number moves on at a stop and at a new start. An old answer must not touch state that
    // now belongs to another run.
    if (generation != _tun_health_generation)
        return;
    if (!_tun_starting || _shutdown_started)
        return;
    if (!foreign_tun.empty()) {
        _notify(Notice::warning(brinova::tr("warn_foreign_tun_route", {{"name", QString::fromStdString(foreign_tun)}})));
        _tun_starting = false;
        _finish_engine_transition();
        return;
    }
    QStringList paths;
    for (const auto& p : _app_process_paths())
        paths << QString::fromStdString(p);
    record_window_log(QStringLiteral("log_tun_dns_plan"), {{"paths", paths.join(", ")}});
    _launch_tun_pool(selected);
}

// ---- start: pool and kernel ---------------------------------------------------------

void AccelerationController::_launch_tun_pool(const std::vector<SelectedNic>& selected)
{
    if (!_tun_starting || _shutdown_started)
        return;
    try {
        const Selection choice = _selection();
        const bool use_weighted = choice.use_weighted;
        // Stays empty unless the weighted scheduler is on, so the pool receives weights only
        // together with it.
        std::optional<ScheduleWeights> limits;
        if (use_weighted)
            limits = choice.weights;
        auto* pool = _engines.pool(selected, use_weighted, limits, this);
        if (!pool)
            throw std::runtime_error("no outbound pool was built");
        // Set before start(), because the handlers compare sender() with this field and would take
        // the pool's first signals for stale ones. The undo in the catch block finds the pool
        // through it as well.
        _pool_worker = pool;
        pool->set_dns_servers({_settings.dns_server().toStdString()});
        pool->set_doh_provider(_settings.doh_provider().toStdString());

        connect(pool, &EngineRuntime::notice_signal, this, &AccelerationController::_on_tun_pool_notice);
        connect(pool, &MultiPortProxyWorker::traffic_signal, this, &AccelerationController::on_proxy_traffic);
        connect(pool, &MultiPortProxyWorker::connectivity_signal, this, &AccelerationController::_on_tun_pool_connectivity);
        connect(pool, &EngineRuntime::started_ok, this, &AccelerationController::_on_tun_pool_started);

        // Armed before the pool starts, and stopped when the pool reports success or an error, in
        // the catch block and by a stop. Left running, it would end a start as timed out.
        _tun_pool_start_timer->start(TunHealthWatch::POOL_START_TIMEOUT);
        pool->start();
        if (failed_to_start(pool))
            throw std::runtime_error("outbound pool thread did not start");
    } catch (const std::exception& e) {
        _tun_pool_start_timer->stop();
        _tun_starting = false;
        append_log(u8("[TUN] ") + QString::fromUtf8(e.what()));
        _notify(Notice::error(start_failed_text(QString::fromUtf8(e.what()))));
        _teardown_pool();
        _finish_engine_transition();
    }
}

// Tells a late signal of a replaced worker from one of the present worker. Signals from another
// thread are queued, so one can arrive after the field has changed. With current null, a sender of
// this type counts as stale. A direct call or a sender of another type gives a null cast and is
// let through.
template <typename Worker>
static bool is_stale(QObject* sender, Worker* current)
{
    auto* from = qobject_cast<Worker*>(sender);
    return from && from != current;
}

// Second half of the start: with the pool's ports now known, it writes the configuration, then
// builds and starts the kernel manager. The order is fixed, since the configuration takes the
// ports and the manager takes the configuration's path.
void AccelerationController::_on_tun_pool_started(const QString& info)
{
    if (is_stale(sender(), _pool_worker))
        return;
    if (!_tun_starting || !_pool_worker)
        return;
    _tun_pool_start_timer->stop();
    record_window_log(QStringLiteral("log_tun_pool_ready"), {{"info", info}});
    _startup_status = brinova::tr("tun_starting");
    _publish();
    // Only the pool exists at this point and _tun_active is still false, so dropping the pool is
    // enough; the ordered stop is not needed.
    if (!_regenerate_singbox_config()) {
        _teardown_pool();
        _tun_starting = false;
        _finish_engine_transition();
        return;
    }
    record_log(brinova::tr("tun_starting"), true);
    // The folder was just made by the writer, so the path cannot fail here.
    auto* manager = _engines.manager(_singbox_config_path(), this);
    _tun_manager = manager;
    connect(manager, &EngineRuntime::notice_signal, this, &AccelerationController::_on_tun_notice);
    connect(manager, &EngineRuntime::started_ok, this, &AccelerationController::_on_tun_started);
    connect(manager, &EngineRuntime::stopped, this, &AccelerationController::_on_tun_stopped);
    // Set before manager->start(), so that a failure from here on goes through _stop_tun_mode(),
    // which takes down manager and pool together.
    _tun_active = true;
    _publish();
    manager->start();
    if (failed_to_start(manager)) {
        const QString error = u8("kernel thread did not start");
        record_log(u8("[TUN] 无法启动内核线程: ") + u8("QThread") + ": " + error, true);
        _notify(Notice::error(start_failed_text(error)));
        _stop_tun_mode();
    }
}

void AccelerationController::_on_tun_pool_notice(const EngineNotice& notice)
{
    // The error handler is called directly and not through a signal, so sender() is still the pool
    // there and its stale test works.
    if (notice.severity == NoticeSeverity::error)
        _on_tun_pool_error(notice);
    else
        _log_notice(notice);
}

void AccelerationController::_on_tun_pool_error(const EngineNotice& error)
{
    if (is_stale(sender(), _pool_worker))
        return;
    if (!_tun_starting && !_tun_active)
        return;
    _tun_pool_start_timer->stop();
    const QString text = engine_notice_text(error);
    record_window_log(QStringLiteral("log_tun_pool_failed"), {{"message", text}});
    _notify(Notice::error(engine_error_text(error)));
    // Once the kernel has been launched, the pool is not dropped on its own: the ordered stop
    // takes both down. Before that, only the pool has to go.
    if (_tun_active) {
        _stop_tun_mode();
        return;
    }
    _tun_starting = false;
    _teardown_pool();
    _finish_engine_transition();
}

void AccelerationController::_on_tun_pool_start_timeout()
{
    // With _tun_active set the pool has already come up, and the start-up probe's deadline keeps
    // watch from then on.
    if (!_tun_starting || _tun_active)
        return;
    record_window_log(QStringLiteral("log_tun_pool_timeout"));
    _notify(Notice::error(brinova::tr("tun_pool_start_timeout")));
    _tun_starting = false;
    _teardown_pool();
    _finish_engine_transition();
}

// The kernel runs, but the start is not over until a connection is proven. Traffic noted while the
// kernel came up completes it at once; otherwise a start-up probe is sent, and either its result
// or a pool response may complete it first.
void AccelerationController::_on_tun_started(const QString& info)
{
    if (is_stale(sender(), _tun_manager))
        return;
    _tun_kernel_ready = true;
    _startup_status = brinova::tr("tun_validating");
    _publish();
    record_log(u8("[TUN] ") + brinova::tr("tun_validating") + ": " + info, true);
    if (_tun_health_watch.on_kernel_ready() == TunHealthWatch::KernelReadyStep::complete) {
        _complete_tun_startup(TunHealthWatch::traffic_while_kernel_settled_detail());
        return;
    }
    _start_tun_health_check(true);
}

void AccelerationController::_on_tun_pool_connectivity(const QString& detail)
{
    if (is_stale(sender(), _pool_worker))
        return;
    // Recorded before the state is tested, so a response seen while the kernel is not ready yet
    // still counts: on_kernel_ready() can use it later.
    _tun_health_watch.record_traffic();
    if (_tun_starting && _tun_active && _tun_kernel_ready)
        _complete_tun_startup(u8("真实上游响应: ") + detail);
}

// Reached from the kernel-ready step, the pool's traffic, the probe's result and the start-up
// deadline, in whatever order they come. The first caller clears _tun_starting, so later ones
// return at the guard and the success notice appears once per start.
void AccelerationController::_complete_tun_startup(const QString& detail)
{
    if (!(_tun_starting && _tun_active && _tun_kernel_ready))
        return;
    _tun_health_deadline_timer->stop();
    if (_tun_health_worker && _tun_health_worker->startup)
        _tun_health_worker->cancel();
    _tun_starting = false;
    _tun_health_watch.clear_failures();
    record_log(u8("[TUN][联网验证] 通过: ") + detail, true);
    _finish_engine_transition();
    _tun_health_timer->start(TunHealthWatch::HEALTH_INTERVAL);
    _notify(Notice::success(brinova::tr("tun_started")));
}

// ---- stop ---------------------------------------------------------------------------

void AccelerationController::_stop_tun_mode()
{
    // Works in the middle of a start as well as while running: a part that does not exist is
    // skipped by its own null test.
    _tun_health_timer->stop();
    _tun_health_deadline_timer->stop();
    _tun_preflight_poll_timer->stop();
    ++_tun_health_generation;
    _tun_health_watch.reset();
    _tun_kernel_ready = false;
    if (TunPreflightWorker* preflight = std::exchange(_tun_preflight_worker, nullptr)) {
        preflight->cancel();
        _retire_tun_thread(preflight, _retired_tun_preflight_workers);
    }
    // Only cancelled, with the field kept: _on_tun_health_finished() frees the probe when its
    // thread ends, and a new health check that comes sooner retires it.
    if (_tun_health_worker)
        _tun_health_worker->cancel();
    _tun_pool_start_timer->stop();

    // Both fields are cleared before either worker hears of the stop, so their
    // last signals arrive stale.
    TunManager* manager = std::exchange(_tun_manager, nullptr);
    MultiPortProxyWorker* pool = std::exchange(_pool_worker, nullptr);
    _tun_active = false;
    _tun_starting = false;
    if (manager || pool) {
        auto* teardown = new TunTeardown(manager, pool, this, _engines.teardown_limits);
        teardown->kill = _engines.force_kill;
        connect(teardown, &TunTeardown::manager_done, this,
                [this](TunManager* m) { _retire_tun_thread(m, _retired_tun_managers); });
        connect(teardown, &TunTeardown::pool_done, this,
                [this](MultiPortProxyWorker* p) { _retire_tun_thread(p, _retired_pool_workers); });
        connect(teardown, &TunTeardown::finished, this, &AccelerationController::_finish_tun_stop);
        _tun_teardown = teardown;
        teardown->start();
    }
    // Tested apart from the block above, so a second stop, which finds both pointers already null,
    // also waits for the teardown under way and does not end the transition early.
    if (_tun_teardown) {
        // The switch stays busy until sing-box, its routes and the pool are gone.
        _publish();
        return;
    }
    _finish_tun_stop();
}

void AccelerationController::_finish_tun_stop()
{
    if (_tun_active || _tun_starting)
        return;  // a new start began meanwhile
    _finish_engine_transition();
}

// The short way out, used while no kernel has been launched. Without a pool it does nothing, so
// error paths can call it without asking first.
void AccelerationController::_teardown_pool()
{
    MultiPortProxyWorker* pool = std::exchange(_pool_worker, nullptr);
    if (!pool)
        return;
    pool->stop();
    _retire_tun_thread(pool, _retired_pool_workers);
}

// Takes the worker over and frees it once its thread has ended; callers must drop their own
// pointer to it. The connected lambda keeps a reference to collection, so that has to be a member
// vector of the controller, not a local one.
template <typename Worker>
void AccelerationController::_retire_tun_thread(Worker* worker, std::vector<Worker*>& collection)
{
    if (!worker)
        return;
    if (!worker->isRunning()) {
        worker->deleteLater();
        return;
    }
    // A second retirement would add a second entry and a second clean-up connection for the same
    // worker.
    if (std::find(collection.begin(), collection.end(), worker) != collection.end())
        return;
    collection.push_back(worker);
    connect(worker, &QThread::finished, this,
            [this, worker, &collection] { _cleanup_retired_tun_thread(worker, collection); });
}

template <typename Worker>
void AccelerationController::_cleanup_retired_tun_thread(Worker* worker, std::vector<Worker*>& collection)
{
    collection.erase(std::remove(collection.begin(), collection.end(), worker), collection.end());
    // A manager the shutdown's clean-up still works with is freed once it has returned.
    if constexpr (std::is_same_v<Worker, TunManager>) {
        // The if constexpr keeps this lookup out of the other instantiations, whose pointer types
        // could not be compared with the entries.
        const auto& held = _managers_under_kill;
        if (std::find(held.begin(), held.end(), worker) != held.end())
            return;
    }
    worker->deleteLater();
}

// The template's body stands in this source file, so these instantiations are what other source
// files can link to. A further worker type retired from elsewhere needs its own line here.
template void AccelerationController::_retire_tun_thread(TunManager*, std::vector<TunManager*>&);
template void AccelerationController::_retire_tun_thread(MultiPortProxyWorker*, std::vector<MultiPortProxyWorker*>&);
template void AccelerationController::_retire_tun_thread(TunPreflightWorker*, std::vector<TunPreflightWorker*>&);
template void AccelerationController::_retire_tun_thread(TunConnectivityWorker*, std::vector<TunConnectivityWorker*>&);

void AccelerationController::_on_tun_notice(const EngineNotice& notice)
{
    if (notice.severity == NoticeSeverity::error)
        _on_tun_error(notice);
    else
        _log_notice(notice);
}

void AccelerationController::_on_tun_error(const EngineNotice& error)
{
    if (is_stale(sender(), _tun_manager))
        return;
    if (!_tun_manager && !_tun_active)
        return;
    const QString text = engine_notice_text(error);
    record_log(u8("[TUN] ") + text, true);
    _notify(Notice::error(engine_error_text(error)));
    _stop_tun_mode();
}

void AccelerationController::_on_tun_stopped(const QString&)
{
    const EngineNotice stopped(NoticeKind::tun_stopped);
    const QString text = engine_notice_text(stopped);
    record_log(text, notice_kept_in_log(stopped));
    // The log line comes before this test. After an ordered stop the field is already null, so the
    // manager's last signal is stale, yet it is still logged. A stop that was not asked for passes
    // the test and is reported as unexpected.
    if (is_stale(sender(), _tun_manager))
        return;
    if (_tun_active || _tun_starting) {
        _notify(Notice::error(brinova::tr("tun_unexpected_stop")));
        _stop_tun_mode();
    }
}

// Starts the sweep and returns at once with its thread. The thread object is deleted after it has
// finished, so a caller must not use the pointer beyond that.
QThread* AccelerationController::_emergency_tun_sweep()
{
    // Child processes with time limits of their own: never on the GUI thread.
    auto clean = _engines.emergency_sweep;
    // The lambda holds its own copy of the sweep function and nothing of the controller. The sweep
    // is given a limit of 5000 ms.
    QThread* sweep = QThread::create([clean] { clean(std::chrono::milliseconds(5000)); });
    sweep->setObjectName(QStringLiteral("emergency-tun-sweep"));
    sweep->setParent(this);
    connect(sweep, &QThread::finished, sweep, &QObject::deleteLater);
    sweep->start();
    return sweep;
}

// ---- health watchdog -------------------------------------------------------------------

void AccelerationController::_start_tun_health_check(bool startup)
{
    if (!_tun_active || !_tun_manager)
        return;
    // One probe at a time is enough for a generation: if the current one still runs, this check is
    // skipped. A leftover from an earlier generation is cancelled and retired to make room.
    if (TunConnectivityWorker* probe = _tun_health_worker) {
        if (probe->isRunning() && probe->generation == _tun_health_generation)
            return;
        if (probe->isRunning()) {
            probe->cancel();
            _retire_tun_thread(probe, _retired_tun_health_workers);
        } else {
            probe->deleteLater();
        }
        _tun_health_worker = nullptr;
    }
    // Prefers the adapters the pool holds, and takes the present selection only when there is no
    // pool.
    const std::vector<SelectedNic> records =
        _pool_worker ? _pool_worker->selected_nics_snapshot() : get_selected_adapters();
    auto* probe = _engines.probe(records, _tun_health_generation, startup, this);
    _tun_health_worker = probe;
    connect(probe, &TunConnectivityWorker::result_ready, this, &AccelerationController::_on_tun_health_result);
    connect(probe, &QThread::finished, this, &AccelerationController::_on_tun_health_finished);
    if (startup)
        _tun_health_deadline_timer->start(TunHealthWatch::STARTUP_PROBE_DEADLINE);
    probe->start();
    if (failed_to_start(probe)) {
        _tun_health_deadline_timer->stop();
        _tun_health_worker = nullptr;
        probe->deleteLater();
        record_log(u8("[TUN][联网验证] 无法启动探测线程: QThread: probe thread did not start"), true);
        // A periodic probe that cannot start is only logged and the mode goes on. During a start
        // the validation could not be carried out, so the mode is stopped.
        if (startup) {
            _notify(Notice::error(brinova::tr("tun_validation_failed")));
            _stop_tun_mode();
        }
    }
}

void AccelerationController::_on_tun_health_startup_timeout()
{
    if (!_tun_starting || !_tun_active)
        return;
    // Reaching the deadline is not yet a failure: the watch may still answer complete, and the
    // start then ends well with the traffic seen meanwhile as its reason.
    if (_tun_health_watch.on_startup_deadline() == TunHealthWatch::DeadlineStep::complete) {
        _complete_tun_startup(TunHealthWatch::traffic_during_startup_detail());
        return;
    }
    record_log(u8("[TUN][联网验证] 启动验证超时，正在安全回滚"), true);
    _notify(Notice::error(brinova::tr("tun_validation_timeout")));
    _stop_tun_mode();
}

void AccelerationController::_run_periodic_tun_health_check()
{
    if (_tun_active && !_tun_starting)
        _start_tun_health_check(false);
}

void AccelerationController::_on_tun_health_result(bool tun_ok, bool physical_ok, const QString& detail)
{
    auto* probe = qobject_cast<TunConnectivityWorker*>(sender());
    if (!probe)
        return;
    if (probe->generation != _tun_health_generation || !_tun_active)
        return;
    // The start was already completed by other evidence, so a late failure of its probe must not
    // roll back a working mode.
    if (probe->startup && !_tun_starting)
        return;
    if (probe->startup)
        _tun_health_deadline_timer->stop();

    using Verdict = TunHealthWatch::Verdict;
    const Verdict verdict = _tun_health_watch.on_probe_result(probe->startup, tun_ok, physical_ok);
    if (verdict == Verdict::startup_passed) {
        _complete_tun_startup(detail);
        return;
    }
    if (verdict == Verdict::periodic_passed) {
        record_log(u8("[TUN][联网验证] 通过: ") + detail, true);
        return;
    }
    // The passing verdicts have returned above. A failure is logged first, even where the switch
    // then forgives it.
    record_log(TunHealthWatch::failure_log_line(physical_ok, detail), true);
    switch (verdict) {
    case Verdict::startup_forgiven:
        _complete_tun_startup(TunHealthWatch::traffic_during_startup_detail());
        break;
    case Verdict::startup_failed:
        _notify(Notice::error(brinova::tr("tun_validation_failed")));
        _stop_tun_mode();
        break;
    case Verdict::periodic_forgiven:
        record_log(u8("[TUN][联网验证] 外部探测失败，但近期存在真实上游响应，忽略本次误判"), true);
        break;
    case Verdict::periodic_roll_back:
        _notify(Notice::error(brinova::tr("tun_watchdog_rollback")));
        _stop_tun_mode();
        break;
    default:
        break;
    }
}

void AccelerationController::_on_tun_health_finished()
{
    auto* probe = qobject_cast<TunConnectivityWorker*>(sender());
    if (!probe)
        return;
    // Cleared only while it still points at this probe; an older one that ends late must not wipe
    // out its successor.
    if (probe == _tun_health_worker)
        _tun_health_worker = nullptr;
    const auto& retired = _retired_tun_health_workers;
    // A retired probe is left to _cleanup_retired_tun_thread(), which was connected to the same
    // signal later and so runs after this slot; the probe is still in the list here.
    if (std::find(retired.begin(), retired.end(), probe) == retired.end())
        probe->deleteLater();
}

}  // namespace brinova
