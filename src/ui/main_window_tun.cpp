// TUN mode of the main window: the start sequence (foreign-tunnel preflight,
// outbound pool, sing-box configuration, supervisor, start-up validation), the
// health watchdog, and the ordered stop. Nothing here waits on the GUI thread:
// workers are asked to stop and their `finished` signals and timers move the
// sequence on; a thread still running is kept in its retired list until it ends.

#include "ui/main_window.h"

#include "proxy_worker/multi_port_proxy_worker.h"
#include "ui/i18n.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/push_button.h"
#include "ui/kit/switch_button.h"
#include "ui/pages/home_page.h"
#include "ui/pages/routing_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/tools_page.h"
#include "ui/tun_config_writer.h"
#include "ui/tun_connectivity_worker.h"
#include "ui/tun_preflight_worker.h"
#include "ui/tun_teardown.h"
#include "ui/user_messages.h"
#include "utils/singbox_config.h"
#include "utils/tun_cleanup.h"
#include "utils/tun_manager.h"

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace brinova {

namespace {

// For literals holding UTF-8 text, such as the Chinese log lines below.
QString u8(const char* text)
{
    return QString::fromUtf8(text);
}

// A QThread that start() could not start is neither running nor finished.
bool failed_to_start(const QThread* thread)
{
    return !thread->isRunning() && !thread->isFinished();
}

}  // namespace

// ---- configuration -------------------------------------------------------------

QString MainWindow::_singbox_config_path()
{
    return QString::fromStdString(tun_config::singbox_config_path().string());
}

std::vector<std::string> MainWindow::_app_process_paths() const
{
    return tun_config::app_process_paths();
}

// Writes the configuration from the routing rules and the ports of the current pool; without a
// pool, ports stays empty. A failure is logged through the callback, and callers act on a false
// result.
bool MainWindow::_regenerate_singbox_config()
{
    std::optional<ChannelPorts> ports;
    if (_pool_worker)
        ports = _pool_worker->listen_ports();
    return tun_config::regenerate_singbox_config(
        _routing_rules, ports,
        [this](const QString& error) { append_log(mw_tr(QStringLiteral("log_tun_config_failed"), {{"error", error}})); });
}

// ---- start: preflight ------------------------------------------------------------

void MainWindow::_start_tun_mode()
{
    if (!_is_admin()) {
        auto* box = new kit::MessageBox(brinova::tr(QStringLiteral("tun_need_admin_title")),
                                        brinova::tr(QStringLiteral("tun_need_admin_content")), this);
        box->cancelButton->hide();
        box->setAttribute(Qt::WA_DeleteOnClose);
        _apply_popup_material(box);
        // Shown without a nested wait; the refusal completes when it closes.
        connect(box, &QDialog::finished, this, [this] {
            // The switch is put back and the transition ended only once the box is closed, so the
            // engine transition stays open while the message is on screen.
            home_page->set_engine_state(false);
            _finish_engine_transition();
        });
        box->open();
        return;
    }
    const std::vector<SelectedNic> selected = get_selected_adapters();
    if (selected.empty()) {
        show_warning(brinova::tr("warn_no_selection"));
        home_page->set_engine_state(false);
        _finish_engine_transition();
        return;
    }

    // Each start and each stop raises the generation, and workers carry the number they were made
    // with. If this start makes it 5, a result marked 4 is recognised as old and dropped.
    ++_tun_health_generation;
    _tun_health_watch.reset();
    _tun_kernel_ready = false;
    _routing_restart_needed = false;
    _tun_health_timer->stop();
    // Set before the worker runs, because the later steps give up when they find it false.
    // _tun_starting alone means preflight or pool start; together with _tun_active it means the
    // kernel is starting or being validated; _tun_active alone means the tunnel is up.
    _tun_starting = true;
    home_page->set_engine_startup_status(brinova::tr("tun_preflighting"));

    home_page->engine_switch->setEnabled(false);
    home_page->set_adapter_controls_enabled(false);
    routing_page->set_controls_enabled(false);
    settings_page->set_controls_enabled(false);
    tools_page->set_controls_enabled(false);
    _set_blocked_domains_controls_enabled(false);

    auto* worker = new TunPreflightWorker(_tun_health_generation, selected, this);
    _tun_preflight_worker = worker;
    worker->start();
    // A thread that never ran sends no `finished`, so the start has to be undone here. The field
    // is cleared first, which leaves nothing for a poll to pick up.
    if (failed_to_start(worker)) {
        _tun_preflight_worker = nullptr;
        worker->deleteLater();
        _tun_starting = false;
        append_log(u8("[TUN] preflight thread did not start"));
        show_error(brinova::tr("error_start_failed", {{"error", brinova::tr("error_internal")}}));
        _exit_boosting_ui();
        _finish_engine_transition();
        return;
    }
    // The result is fetched by polling. While the worker runs, _poll_tun_preflight arms this timer
    // for another 50 ms.
    _tun_preflight_poll_timer->start(50);
}

void MainWindow::_poll_tun_preflight()
{
    TunPreflightWorker* worker = _tun_preflight_worker;
    if (!worker)
        return;
    if (worker->isRunning()) {
        _tun_preflight_poll_timer->start(50);
        return;
    }
    // The results are copied out before the worker is handed over for deletion, and the field is
    // empty by the time the next steps run.
    _tun_preflight_worker = nullptr;
    const int generation = worker->generation();
    const std::string foreign_tun = worker->foreign_tun();
    const std::vector<SelectedNic> selected = worker->selected_nics();
    worker->deleteLater();

    // A worker of an older start or stop ends here without touching the window, as a newer run may
    // own the controls by now.
    if (generation != _tun_health_generation)
        return;
    if (!_tun_starting || _shutdown_started)
        return;
    // A name here means another tunnel was found. The start is given up before a pool exists, so
    // only the window's state has to be restored.
    if (!foreign_tun.empty()) {
        show_warning(brinova::tr("warn_foreign_tun_route", {{"name", QString::fromStdString(foreign_tun)}}));
        _tun_starting = false;
        _exit_boosting_ui();
        home_page->set_engine_state(false);
        _finish_engine_transition();
        return;
    }
    QStringList paths;
    for (const auto& p : _app_process_paths())
        paths << QString::fromStdString(p);
    append_log(mw_tr(QStringLiteral("log_tun_dns_plan"), {{"paths", paths.join(", ")}}));
    _launch_tun_pool(selected);
}

// ---- start: pool and kernel ---------------------------------------------------------

void MainWindow::_launch_tun_pool(const std::vector<SelectedNic>& selected)
{
    if (!_tun_starting || _shutdown_started)
        return;
    try {
        const bool use_weighted = home_page->is_weighted_scheduler();
        std::optional<ScheduleWeights> limits;
        // Weights are read only for the weighted scheduler; otherwise limits stays empty.
        if (use_weighted)
            limits = home_page->get_schedule_weights();
        auto* pool = _tun_pool_factory(selected, use_weighted, limits);
        // A null result is turned into an exception so that the single catch below undoes every
        // failure of this step.
        if (!pool)
            throw std::runtime_error("no outbound pool was built");
        // Stored before the signals are connected and the thread starts. is_stale compares senders
        // with this field, and _teardown_pool in the catch finds the pool through it.
        _pool_worker = pool;
        const auto& dns = _app_config["dns_server"];
        // A configuration entry that is not a string falls back to the built-in default, here and
        // for the provider below.
        pool->set_dns_servers({dns.is_string() ? dns.get<std::string>() : std::string("223.5.5.5")});
        const auto& doh = _app_config["doh_provider"];
        pool->set_doh_provider(doh.is_string() ? doh.get<std::string>() : std::string("auto"));

        connect(pool, &EngineRuntime::log_signal, this, &MainWindow::on_proxy_log);
        connect(pool, &MultiPortProxyWorker::traffic_signal, this, &MainWindow::on_proxy_traffic);
        connect(pool, &MultiPortProxyWorker::connectivity_signal, this, &MainWindow::_on_tun_pool_connectivity);
        connect(pool, &EngineRuntime::started_ok, this, &MainWindow::_on_tun_pool_started);
        connect(pool, &EngineRuntime::error_signal, this, &MainWindow::_on_tun_pool_error);

        // Armed before the pool starts, so the limit covers the whole start; _on_tun_pool_started
        // or an error stops it.
        _tun_pool_start_timer->start(TunHealthWatch::POOL_START_TIMEOUT);
        pool->start();
        if (failed_to_start(pool))
            throw std::runtime_error("outbound pool thread did not start");
    } catch (const std::exception& e) {
        // Also reached when no pool was stored yet, for instance when reading the weights throws;
        // _teardown_pool then returns without doing anything.
        _tun_pool_start_timer->stop();
        _tun_starting = false;
        show_error(brinova::tr("error_start_failed", {{"error", brinova::tr("error_internal")}}));
        _teardown_pool();
        _exit_boosting_ui();
        _finish_engine_transition();
    }
}

// Tells whether a signal comes from a worker that is no longer the current one. Once the field is
// cleared, current is null and any worker of that type counts as stale. A direct call has no
// sender and a sender of another type casts to null, so neither is stale.
template <typename Worker>
static bool is_stale(QObject* sender, Worker* current)
{
    auto* from = qobject_cast<Worker*>(sender);
    return from && from != current;
}

void MainWindow::_on_tun_pool_started(const QString& info)
{
    if (is_stale(sender(), _pool_worker))
        return;
    if (!_tun_starting || !_pool_worker)
        return;
    _tun_pool_start_timer->stop();
    append_log(mw_tr(QStringLiteral("log_tun_pool_ready"), {{"info", info}}));
    home_page->set_engine_startup_status(brinova::tr("tun_starting"));
    // Done only after the pool reports that it has started, because the configuration is built
    // with the pool's listen ports. No kernel exists yet, so dropping the pool is enough to undo
    // the start.
    if (!_regenerate_singbox_config()) {
        _teardown_pool();
        _tun_starting = false;
        _exit_boosting_ui();
        home_page->set_engine_state(false);
        _finish_engine_transition();
        return;
    }
    append_log(brinova::tr("tun_starting"));
    // The folder was just made by the writer, so the path cannot fail here.
    auto* manager = _tun_manager_factory(_singbox_config_path());
    // Stored before connecting, as with the pool, so the manager's first signals are not taken for
    // stale ones.
    _tun_manager = manager;
    connect(manager, &EngineRuntime::log_signal, this, &MainWindow::on_proxy_log);
    connect(manager, &EngineRuntime::started_ok, this, &MainWindow::_on_tun_started);
    connect(manager, &EngineRuntime::error_signal, this, &MainWindow::_on_tun_error);
    connect(manager, &EngineRuntime::stopped, this, &MainWindow::_on_tun_stopped);
    // Set before start(), so from here a failure goes through _stop_tun_mode, which takes down
    // manager and pool together. _tun_starting stays true until validation passes.
    _tun_active = true;
    home_page->set_engine_state(true);
    routing_page->set_controls_enabled(false);
    settings_page->set_controls_enabled(false);
    tools_page->set_controls_enabled(false);
    manager->start();
    if (failed_to_start(manager)) {
        const QString error = u8("kernel thread did not start");
        append_log(u8("[TUN] 无法启动内核线程: ") + u8("QThread") + ": " + error);
        show_error(brinova::tr("error_start_failed", {{"error", brinova::tr("error_internal")}}));
        _stop_tun_mode();
    }
}

// Before the kernel stage only the pool has to go; once _tun_active is set the manager exists as
// well and the ordered stop is needed.
void MainWindow::_on_tun_pool_error(const QString& message)
{
    if (is_stale(sender(), _pool_worker))
        return;
    if (!_tun_starting && !_tun_active)
        return;
    _tun_pool_start_timer->stop();
    const QString text = localize_runtime_message(message);
    append_log(mw_tr(QStringLiteral("log_tun_pool_failed"), {{"message", text}}));
    show_error(engine_error_text(message));
    if (_tun_active) {
        _stop_tun_mode();
        return;
    }
    _tun_starting = false;
    _teardown_pool();
    _exit_boosting_ui();
    home_page->set_engine_state(false);
    _finish_engine_transition();
}

void MainWindow::_on_tun_pool_start_timeout()
{
    // With _tun_active set the pool stage is already over, so a timeout that arrives late must not
    // tear down a pool in use.
    if (!_tun_starting || _tun_active)
        return;
    append_log(mw_tr(QStringLiteral("log_tun_pool_timeout")));
    show_error(brinova::tr("tun_pool_start_timeout"));
    _tun_starting = false;
    _teardown_pool();
    _exit_boosting_ui();
    home_page->set_engine_state(false);
    _finish_engine_transition();
}

void MainWindow::_on_tun_started(const QString& info)
{
    if (is_stale(sender(), _tun_manager))
        return;
    _tun_kernel_ready = true;
    home_page->set_engine_startup_status(brinova::tr("tun_validating"));
    append_log(u8("[TUN] ") + brinova::tr("tun_validating") + ": " + info);
    // The health watch may settle the start at once on traffic it has recorded; otherwise a
    // startup probe is launched and its deadline armed.
    if (_tun_health_watch.on_kernel_ready() == TunHealthWatch::KernelReadyStep::complete) {
        _complete_tun_startup(TunHealthWatch::traffic_while_kernel_settled_detail());
        return;
    }
    _start_tun_health_check(true);
}

void MainWindow::_on_tun_pool_connectivity(const QString& detail)
{
    if (is_stale(sender(), _pool_worker))
        return;
    // Recorded even before the kernel is ready, so that the health watch can weigh it later. Once
    // the kernel is ready during a start, a real upstream response completes the start without
    // waiting for the probe.
    _tun_health_watch.record_traffic();
    if (_tun_starting && _tun_active && _tun_kernel_ready)
        _complete_tun_startup(u8("真实上游响应: ") + detail);
}

void MainWindow::_complete_tun_startup(const QString& detail)
{
    // Probe result, real traffic and startup deadline can all lead here. The first one clears
    // _tun_starting, and later ones return at this test.
    if (!(_tun_starting && _tun_active && _tun_kernel_ready))
        return;
    _tun_health_deadline_timer->stop();
    // The startup probe is no longer needed. Should its result still arrive, _on_tun_health_result
    // drops it, because _tun_starting is false by then.
    if (_tun_health_worker && _tun_health_worker->startup)
        _tun_health_worker->cancel();
    _tun_starting = false;
    _tun_health_watch.clear_failures();
    append_log(u8("[TUN][联网验证] 通过: ") + detail, true);
    _enter_boosting_ui();
    home_page->set_engine_state(true);
    _finish_engine_transition();
    // Periodic checks begin only after validation, so they do not compete with the startup probe.
    _tun_health_timer->start(TunHealthWatch::HEALTH_INTERVAL);
    show_success(brinova::tr("tun_started"));
}

// ---- stop ---------------------------------------------------------------------------

void MainWindow::_stop_tun_mode()
{
    _tun_health_timer->stop();
    _tun_health_deadline_timer->stop();
    _tun_preflight_poll_timer->stop();
    // Makes the results of probes and preflights begun before this stop outdated, even if they are
    // already queued.
    ++_tun_health_generation;
    _tun_health_watch.reset();
    _tun_kernel_ready = false;
    if (TunPreflightWorker* preflight = std::exchange(_tun_preflight_worker, nullptr)) {
        preflight->cancel();
        _retire_tun_thread(preflight, _retired_tun_preflight_workers);
    }
    // Only cancelled, not retired: it stays in its field, and _on_tun_health_finished clears the
    // field and deletes it when the thread ends.
    if (_tun_health_worker)
        _tun_health_worker->cancel();
    _tun_pool_start_timer->stop();

    // Both fields are cleared before either worker hears of the stop, so their
    // last signals arrive stale.
    TunManager* manager = std::exchange(_tun_manager, nullptr);
    MultiPortProxyWorker* pool = std::exchange(_pool_worker, nullptr);
    _tun_active = false;
    _tun_starting = false;
    // Either of the two may be null. A second stop during a teardown finds both fields empty and
    // makes no second teardown; the first one's finished signal completes the transition.
    if (manager || pool) {
        auto* teardown = new TunTeardown(manager, pool, this, _tun_teardown_limits);
        connect(teardown, &TunTeardown::manager_done, this,
                [this](TunManager* m) { _retire_tun_thread(m, _retired_tun_managers); });
        connect(teardown, &TunTeardown::pool_done, this,
                [this](MultiPortProxyWorker* p) { _retire_tun_thread(p, _retired_pool_workers); });
        connect(teardown, &TunTeardown::finished, this, &MainWindow::_finish_tun_stop);
        _tun_teardown = teardown;
        teardown->start();
    }
    if (_tun_teardown) {
        // The switch stays busy until sing-box, its routes and the pool are gone.
        home_page->set_engine_busy(true);
        return;
    }
    // Nothing was running, for example when only the preflight had begun, so the window is
    // restored immediately.
    _finish_tun_stop();
}

void MainWindow::_finish_tun_stop()
{
    if (_tun_active || _tun_starting)
        return;  // a new start began meanwhile and owns the window's look
    _exit_boosting_ui();
    home_page->set_engine_state(false);
    _finish_engine_transition();
}

// The short way for failures before a kernel exists, when there is no order between manager and
// pool to keep. The field is emptied before stop(), so the pool's last signals arrive stale.
void MainWindow::_teardown_pool()
{
    MultiPortProxyWorker* pool = std::exchange(_pool_worker, nullptr);
    if (!pool)
        return;
    pool->stop();
    _retire_tun_thread(pool, _retired_pool_workers);
}

// Keeps a worker alive until its thread has ended, since destroying a running QThread aborts the
// program. A worker that is not running is deleted through the event loop right away.
template <typename Worker>
void MainWindow::_retire_tun_thread(Worker* worker, std::vector<Worker*>& collection)
{
    if (!worker)
        return;
    if (!worker->isRunning()) {
        worker->deleteLater();
        return;
    }
    // A second retirement of the same worker must not add another entry or another connection.
    if (std::find(collection.begin(), collection.end(), worker) != collection.end())
        return;
    collection.push_back(worker);
    // The lambda keeps a reference to the collection, so callers must pass one of the window's own
    // lists, not a local vector.
    connect(worker, &QThread::finished, this,
            [this, worker, &collection] { _cleanup_retired_tun_thread(worker, collection); });
}

template <typename Worker>
void MainWindow::_cleanup_retired_tun_thread(Worker* worker, std::vector<Worker*>& collection)
{
    collection.erase(std::remove(collection.begin(), collection.end(), worker), collection.end());
    worker->deleteLater();
}

// The template body is visible in this file only, so code elsewhere can link against just the
// worker types named here. A new worker type needs its own line.
template void MainWindow::_retire_tun_thread(TunManager*, std::vector<TunManager*>&);
template void MainWindow::_retire_tun_thread(MultiPortProxyWorker*, std::vector<MultiPortProxyWorker*>&);
template void MainWindow::_retire_tun_thread(TunPreflightWorker*, std::vector<TunPreflightWorker*>&);
template void MainWindow::_retire_tun_thread(TunConnectivityWorker*, std::vector<TunConnectivityWorker*>&);

void MainWindow::_on_tun_error(const QString& message)
{
    if (is_stale(sender(), _tun_manager))
        return;
    // A call without a sender passes the stale test, so this stops it when there is no tunnel to
    // end.
    if (!_tun_manager && !_tun_active)
        return;
    const QString text = localize_runtime_message(message);
    append_log(u8("[TUN] ") + text);
    show_error(engine_error_text(message));
    _stop_tun_mode();
}

// A stale stop is still logged, unlike a stale error. After a requested stop the field is already
// null, so the final message is only written down. If the current manager stops while starting or
// active, nobody asked for it, and the user is told.
void MainWindow::_on_tun_stopped(const QString& message)
{
    QString text = localize_runtime_message(message);
    if (text.isEmpty())
        text = brinova::tr("tun_stopped");
    if (is_stale(sender(), _tun_manager)) {
        append_log(text);
        return;
    }
    append_log(text);
    if (_tun_active || _tun_starting) {
        show_error(brinova::tr("tun_unexpected_stop"));
        _stop_tun_mode();
    }
}

void MainWindow::_emergency_tun_sweep()
{
    // Child processes with time limits of their own: never on the GUI thread.
    QThread* sweep = QThread::create([] {
        // Each of the two steps gets its own limit of 5000 ms, so together they may take about
        // twice that.
        kill_leftover_singbox(bundled_singbox_path(), std::chrono::milliseconds(5000));
        remove_tun_default_routes(std::chrono::milliseconds(5000));
    });
    // As a child of the window the thread is among those stop_child_threads finds; when it ends
    // earlier it deletes itself.
    sweep->setParent(this);
    connect(sweep, &QThread::finished, sweep, &QObject::deleteLater);
    sweep->start();
}

// ---- health watchdog -------------------------------------------------------------------

void MainWindow::_start_tun_health_check(bool startup)
{
    if (!_tun_active || !_tun_manager)
        return;
    if (TunConnectivityWorker* probe = _tun_health_worker) {
        // One probe per generation: a periodic tick that comes while the last probe still runs is
        // skipped.
        if (probe->isRunning() && probe->generation == _tun_health_generation)
            return;
        // A running probe of an older generation is cancelled and parked, which frees the field
        // for the new one without waiting.
        if (probe->isRunning()) {
            probe->cancel();
            _retire_tun_thread(probe, _retired_tun_health_workers);
        } else {
            probe->deleteLater();
        }
        _tun_health_worker = nullptr;
    }
    // While a pool exists its own adapters are probed, so a changed selection in the window does
    // not alter what is checked.
    const std::vector<SelectedNic> records =
        _pool_worker ? _pool_worker->selected_nics_snapshot() : get_selected_adapters();
    auto* probe = _tun_probe_factory(records, _tun_health_generation, startup);
    _tun_health_worker = probe;
    connect(probe, &TunConnectivityWorker::result_ready, this, &MainWindow::_on_tun_health_result);
    connect(probe, &QThread::finished, this, &MainWindow::_on_tun_health_finished);
    // Only the startup probe has a deadline, as an unfinished start would otherwise keep the
    // controls locked for as long as the probe runs.
    if (startup)
        _tun_health_deadline_timer->start(TunHealthWatch::STARTUP_PROBE_DEADLINE);
    probe->start();
    if (failed_to_start(probe)) {
        _tun_health_deadline_timer->stop();
        _tun_health_worker = nullptr;
        probe->deleteLater();
        append_log(u8("[TUN][联网验证] 无法启动探测线程: QThread: probe thread did not start"));
        // A periodic probe that cannot start is only logged and the tunnel keeps running; the next
        // tick tries again. During startup there would be no validation, so the start is rolled
        // back.
        if (startup) {
            show_error(brinova::tr("tun_validation_failed"));
            _stop_tun_mode();
        }
    }
}

void MainWindow::_on_tun_health_startup_timeout()
{
    if (!_tun_starting || !_tun_active)
        return;
    // A slow probe alone does not fail the start: the health watch may still accept it on traffic
    // seen during startup.
    if (_tun_health_watch.on_startup_deadline() == TunHealthWatch::DeadlineStep::complete) {
        _complete_tun_startup(TunHealthWatch::traffic_during_startup_detail());
        return;
    }
    append_log(u8("[TUN][联网验证] 启动验证超时，正在安全回滚"));
    show_error(brinova::tr("tun_validation_timeout"));
    _stop_tun_mode();
}

void MainWindow::_run_periodic_tun_health_check()
{
    if (_tun_active && !_tun_starting)
        _start_tun_health_check(false);
}

void MainWindow::_on_tun_health_result(bool tun_ok, bool physical_ok, const QString& detail)
{
    auto* probe = qobject_cast<TunConnectivityWorker*>(sender());
    if (!probe)
        return;
    // Drops results of an earlier run or of a tunnel already stopped. The test below drops a
    // startup result that comes after the start was completed another way.
    if (probe->generation != _tun_health_generation || !_tun_active)
        return;
    if (probe->startup && !_tun_starting)
        return;
    if (probe->startup)
        _tun_health_deadline_timer->stop();

    using Verdict = TunHealthWatch::Verdict;
    // The decision is left to the health watch, which sees both probe paths and the recorded
    // traffic; this method only carries it out. The two passing verdicts return early, so the
    // failure line below is logged for the others only.
    const Verdict verdict = _tun_health_watch.on_probe_result(probe->startup, tun_ok, physical_ok);
    if (verdict == Verdict::startup_passed) {
        _complete_tun_startup(detail);
        return;
    }
    if (verdict == Verdict::periodic_passed) {
        append_log(u8("[TUN][联网验证] 通过: ") + detail);
        return;
    }
    append_log(TunHealthWatch::failure_log_line(physical_ok, detail));
    switch (verdict) {
    case Verdict::startup_forgiven:
        _complete_tun_startup(TunHealthWatch::traffic_during_startup_detail());
        break;
    case Verdict::startup_failed:
        show_error(brinova::tr("tun_validation_failed"));
        _stop_tun_mode();
        break;
    case Verdict::periodic_forgiven:
        append_log(u8("[TUN][联网验证] 外部探测失败，但近期存在真实上游响应，忽略本次误判"));
        break;
    // The watch asks for this step; a failed periodic probe does not by itself stop the tunnel.
    case Verdict::periodic_roll_back:
        show_error(brinova::tr("tun_watchdog_rollback"));
        _stop_tun_mode();
        break;
    default:
        break;
    }
}

void MainWindow::_on_tun_health_finished()
{
    auto* probe = qobject_cast<TunConnectivityWorker*>(sender());
    if (!probe)
        return;
    // A newer probe may already be in the field, so it is cleared only if it still holds the one
    // that ended.
    if (probe == _tun_health_worker)
        _tun_health_worker = nullptr;
    const auto& retired = _retired_tun_health_workers;
    // A retired probe is left alone, because _cleanup_retired_tun_thread removes it from the list
    // and deletes it. This keeps one place in charge of each probe's deletion.
    if (std::find(retired.begin(), retired.end(), probe) == retired.end())
        probe->deleteLater();
}

void MainWindow::_connect_tun_mode()
{
    // The workers are made through these fields, so what gets built can be replaced without
    // touching the start sequence. A replacement must also give its workers an owner; here that is
    // the window.
    _tun_pool_factory = [this](std::vector<SelectedNic> nics, bool use_weighted, std::optional<ScheduleWeights> weights) {
        return new MultiPortProxyWorker(std::move(nics), "127.0.0.1", PORT_ETHERNET, PORT_WIFI, PORT_AGGREGATION,
                                        use_weighted, std::move(weights), this);
    };
    _tun_manager_factory = [this](const QString& config_path) { return new TunManager(config_path, this); };
    _tun_probe_factory = [this](std::vector<SelectedNic> adapters, int generation, bool startup) {
        return new TunConnectivityWorker(std::move(adapters), generation, startup, this);
    };
    // The timers must exist before this runs, and this must run before the first start, which
    // relies on both the factories and these connections.
    connect(_tun_pool_start_timer, &QTimer::timeout, this, &MainWindow::_on_tun_pool_start_timeout);
    connect(_tun_preflight_poll_timer, &QTimer::timeout, this, &MainWindow::_poll_tun_preflight);
    connect(_tun_health_timer, &QTimer::timeout, this, &MainWindow::_run_periodic_tun_health_check);
    connect(_tun_health_deadline_timer, &QTimer::timeout, this, &MainWindow::_on_tun_health_startup_timeout);
}

}  // namespace brinova
