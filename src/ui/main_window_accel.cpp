// Acceleration control: the engine switch, the run mode, system-proxy mode and
// the desktop proxy switch that goes with it.
#include "ui/main_window.h"

#include "platform/privileges.h"
#include "proxy_worker/proxy_worker.h"
#include "proxy_worker/traffic_payload_metatype.h"
#include "ui/i18n.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/push_button.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/switch_button.h"
#include "ui/pages/home_page.h"
#include "ui/pages/routing_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/tools_page.h"
#include "ui/user_messages.h"
#include "utils/system_proxy.h"
#include "utils/system_queries.h"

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

std::optional<bool> g_admin_override;

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

QVariantMap values(std::initializer_list<std::pair<const char*, QString>> pairs)
{
    QVariantMap map;
    for (const auto& [key, value] : pairs)
        map.insert(QString::fromLatin1(key), value);
    return map;
}

int config_port(const AppConfig& config, const char* key, int fallback)
{
    const auto& value = config.contains(key) ? config[key] : ordered_json();
    if (value.is_number_integer())
        return value.get<int>();
    if (value.is_string()) {
        bool ok = false;
        const int port = QString::fromStdString(value.get<std::string>()).trimmed().toInt(&ok);
        if (ok)
            return port;
    }
    return fallback;
}

}  // namespace

// ---- wiring ------------------------------------------------------------------------

void MainWindow::_connect_acceleration_control()
{
    _system_proxy_setter = [](bool enable, const std::string& socks, const std::string& http) {
        set_system_proxy(enable, socks, http);
    };
    _proxy_worker_factory = [this](std::vector<SelectedNic> nics, int socks_port, int http_port, bool use_weighted,
                                   std::optional<ScheduleWeights> weights) {
        return new ProxyWorker(std::move(nics), "127.0.0.1", socks_port, http_port, use_weighted, std::move(weights),
                               this);
    };

    // One thread for every change of the desktop proxy setting, so changes
    // keep their order and the GUI thread never waits for the tools it runs.
    _system_proxy_thread = new QThread(this);
    _system_proxy_thread->setObjectName(QStringLiteral("system-proxy-switch"));
    _system_proxy_worker = new QObject();
    _system_proxy_worker->moveToThread(_system_proxy_thread);
    connect(_system_proxy_thread, &QThread::finished, _system_proxy_worker, &QObject::deleteLater);
    _system_proxy_thread->start();
    // A setting a crashed run left pointing at us is undone first of all; every
    // later change queues behind this one.
    _switch_system_proxy(false, [](const QString& error) {
        if (!error.isEmpty())
            _print_exit_error(QStringLiteral("[WARN] ") + error);
    });

    connect(_stop_fallback_timer, &QTimer::timeout, this, &MainWindow::_force_finish_stop_ui);
    connect(home_page, &HomePage::engine_toggled, this, &MainWindow::on_engine_toggled, Qt::UniqueConnection);
    connect(home_page, &HomePage::mode_changed, this, &MainWindow::on_mode_changed, Qt::UniqueConnection);

    _shutdown_timer = new QTimer(this);
    _shutdown_timer->setSingleShot(true);
    connect(_shutdown_timer, &QTimer::timeout, this, &MainWindow::_run_shutdown_step);
}

void MainWindow::_switch_system_proxy(bool enable, std::function<void(const QString&)> done)
{
    ++_system_proxy_changes_pending;
    const std::string socks = _pending_socks_addr.toStdString();
    const std::string http = _pending_http_addr.toStdString();
    SystemProxySetter setter = _system_proxy_setter;
    // The answer is posted to the window; a window gone by then drops it (the
    // window's destructor ends this thread before the window is gone).
    MainWindow* self = this;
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
                                    if (error.isEmpty())
                                        error = QStringLiteral("unknown error");
                                }
                                deliver(error);
                            },
                            Qt::QueuedConnection);
    if (!posted)
        deliver(QStringLiteral("the system proxy switch is no longer running"));
}

// ---- the engine switch -------------------------------------------------------------

bool MainWindow::_is_admin()
{
    if (g_admin_override)
        return *g_admin_override;
    try {
        return platform::has_network_admin_rights();
    } catch (const std::exception&) {
        return false;
    }
}

void MainWindow::override_admin_rights(std::optional<bool> admin)
{
    g_admin_override = admin;
}

QString MainWindow::_mode_label(const QString& mode)
{
    return brinova::tr(mode == QLatin1String("tun") ? QStringLiteral("mode_tun") : QStringLiteral("mode_proxy"));
}

bool MainWindow::_acceleration_running() const
{
    if (_run_mode == QLatin1String("tun"))
        return _tun_active || _tun_starting;
    return _is_boosting || proxy_worker != nullptr;
}

bool MainWindow::_anything_running() const
{
    return _tun_active || _tun_starting || _is_boosting || proxy_worker != nullptr;
}

void MainWindow::on_engine_toggled(bool checked)
{
    if (_engine_transitioning || _shutdown_started) {
        // The switch goes back to what really runs; this toggle is dropped.
        _sync_engine_ports();
        return;
    }
    if (checked == _acceleration_running())
        return;
    if (checked) {
        std::vector<std::string> names;
        for (const SelectedNic& nic : get_selected_adapters())
            names.push_back(nic.name);
        _acceleration_log->start(_mode_label(_run_mode).toStdString(), names);
    }
    _engine_transitioning = true;
    home_page->set_adapter_controls_enabled(false);
    // A mode change in the middle of a start or stop would leave the switch
    // unable to stop what runs, so the selector stays locked until it ends.
    home_page->mode_segment->setEnabled(false);
    home_page->set_engine_busy(true);
    QTimer::singleShot(120, this, [this, checked] { _apply_engine_toggle(checked); });
}

void MainWindow::_apply_engine_toggle(bool checked)
{
    if (_shutdown_started) {
        _finish_engine_transition();
        return;
    }
    if (_run_mode == QLatin1String("tun")) {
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

void MainWindow::_finish_engine_transition()
{
    _engine_transitioning = false;
    home_page->set_engine_busy(false);
    const bool running = _anything_running();
    home_page->mode_segment->setEnabled(!running);
    // Once the shutdown has begun, its last step closes the session as an exit,
    // also when it stops TUN mode on the way.
    if (_acceleration_log->active() && !running && !_shutdown_started)
        _acceleration_log->finish("start_failed_or_stopped");
}

void MainWindow::on_mode_changed(const QString& mode)
{
    if (_engine_transitioning || _anything_running()) {
        home_page->set_mode(_run_mode);
        return;
    }
    if (mode == QLatin1String("tun") && !_is_admin()) {
        _run_mode = QStringLiteral("proxy");
        home_page->set_mode(_run_mode);
        home_page->set_engine_state(false);
        _persist_config();
        // However the box is closed, the mode stays "proxy"; nothing waits for it.
        auto* box = new kit::MessageBox(brinova::tr(QStringLiteral("tun_need_admin_title")),
                                        brinova::tr(QStringLiteral("tun_need_admin_content")), this);
        box->yesButton->setText(brinova::tr(QStringLiteral("mode_proxy")));
        box->cancelButton->hide();
        box->setAttribute(Qt::WA_DeleteOnClose);
        _apply_popup_material(box);
        box->open();
        return;
    }
    _run_mode = mode;
    _persist_config();
    append_log(mw_tr(QStringLiteral("log_mode_changed"), values({{"mode", _mode_label(mode)}})));
}

void MainWindow::_enter_boosting_ui()
{
    home_page->set_controls_enabled(false);
    routing_page->set_controls_enabled(_run_mode == QLatin1String("tun"));
    settings_page->set_controls_enabled(false);
    tools_page->set_controls_enabled(false);
    _set_blocked_domains_controls_enabled(false);
}

void MainWindow::_exit_boosting_ui()
{
    home_page->engine_switch->setEnabled(true);
    home_page->set_engine_state(false);
    home_page->set_controls_enabled(true);
    routing_page->set_controls_enabled(true);
    settings_page->set_controls_enabled(true);
    tools_page->set_controls_enabled(true);
    _set_blocked_domains_controls_enabled(true);
    home_page->reset_telemetry();
}

// ---- system-proxy mode ---------------------------------------------------------------

void MainWindow::_start_proxy()
{
    const std::vector<SelectedNic> selected = get_selected_adapters();
    if (selected.empty()) {
        show_warning(brinova::tr(QStringLiteral("warn_no_selection")));
        home_page->set_engine_state(false);
        _finish_engine_transition();
        return;
    }
    if (proxy_worker) {
        _finish_engine_transition();
        return;
    }
    const int socks_port = config_port(_app_config, "socks_port", 10800);
    const int http_port = config_port(_app_config, "http_port", socks_port + 1);
    _pending_socks_addr = QStringLiteral("127.0.0.1:%1").arg(socks_port);
    _pending_http_addr = QStringLiteral("127.0.0.1:%1").arg(http_port);
    const bool use_weighted = home_page->is_weighted_scheduler();
    std::optional<ScheduleWeights> weights;
    if (use_weighted)
        weights = home_page->get_schedule_weights();

    try {
        ++_proxy_run;
        _proxy_run_failed = false;
        proxy_worker = _proxy_worker_factory(selected, socks_port, http_port, use_weighted, weights);
        connect(proxy_worker, &ProxyWorker::log_signal, this, &MainWindow::on_proxy_log);
        connect(proxy_worker, &ProxyWorker::traffic_signal, this, &MainWindow::on_proxy_traffic);
        connect(proxy_worker, &ProxyWorker::started_ok, this, &MainWindow::on_proxy_started);
        connect(proxy_worker, &ProxyWorker::error_signal, this, &MainWindow::on_proxy_error);
        connect(proxy_worker, &ProxyWorker::stopped, this, &MainWindow::on_proxy_stopped);
        _is_boosting = true;
        _enter_boosting_ui();
        QStringList names;
        for (const SelectedNic& nic : selected)
            names << QString::fromStdString(nic.name);
        append_log(mw_tr(QStringLiteral("log_starting"), values({{"socks", _pending_socks_addr},
                                                                  {"http", _pending_http_addr},
                                                                  {"nics", names.join(QStringLiteral(", "))}})));
        home_page->set_engine_state(true, socks_port, http_port);
        proxy_worker->start();
    } catch (const std::exception& e) {
        const QString error = error_text(e);
        // A half-built engine never ran; it goes with the failed start.
        if (proxy_worker) {
            proxy_worker->disconnect(this);
            if (!proxy_worker->isRunning())
                proxy_worker->deleteLater();
        }
        proxy_worker = nullptr;
        _is_boosting = false;
        _exit_boosting_ui();
        append_log(mw_tr(QStringLiteral("log_start_exception"), values({{"error", error}})));
        show_error(brinova::tr(QStringLiteral("error_start_failed"), values({{"error", brinova::tr("error_internal")}})));
        // The transition stays open until the setting is surely off.
        _switch_system_proxy(false, [this](const QString& cleanup_error) {
            if (!cleanup_error.isEmpty())
                append_log(mw_tr(QStringLiteral("log_start_cleanup_error"), values({{"error", cleanup_error}})));
            _finish_engine_transition();
        });
        return;
    }
    _check_adapter_pinning(selected);
}

void MainWindow::on_proxy_started(const QString&)
{
    const int run = _proxy_run;
    _switch_system_proxy(true, [this, run](const QString& error) {
        // An engine that failed or stopped meanwhile has queued the switch-off
        // behind this change; its own slots finish the run.
        if (run != _proxy_run || _proxy_run_failed)
            return;
        if (!error.isEmpty()) {
            append_log(mw_tr(QStringLiteral("log_proxy_enable_failed"), values({{"error", error}})));
            show_error(brinova::tr(QStringLiteral("error_proxy_write"),
                                   values({{"error", brinova::tr("error_proxy_write_advice")}})));
            if (proxy_worker)
                proxy_worker->stop();
            _finish_engine_transition();
            return;
        }
        append_log(mw_tr(QStringLiteral("log_proxy_enabled"),
                         values({{"http", _pending_http_addr}, {"socks", _pending_socks_addr}})));
        _is_boosting = true;
        home_page->engine_switch->setEnabled(true);
        _finish_engine_transition();
        show_success(mw_tr(QStringLiteral("proxy_started_success"),
                           values({{"http", _pending_http_addr}, {"socks", _pending_socks_addr}})));
    });
}

void MainWindow::on_proxy_error(const QString& raw_message)
{
    _proxy_run_failed = true;
    const QString message = localize_runtime_message(raw_message);
    append_log(mw_tr(QStringLiteral("log_error"), values({{"message", message}})));
    // The user reads what happened and what to do; the raw text stays in the log.
    show_error(engine_error_text(raw_message));
    _switch_system_proxy(false, [this](const QString& error) {
        if (error.isEmpty())
            append_log(mw_tr(QStringLiteral("log_start_failed_cleanup")));
        else
            append_log(mw_tr(QStringLiteral("log_start_cleanup_error"), values({{"error", error}})));
        _acceleration_log->finish("proxy_error");
        _finish_engine_transition();
    });
}

void MainWindow::_stop_proxy()
{
    if (!proxy_worker) {
        _is_boosting = false;
        _exit_boosting_ui();
        _finish_engine_transition();
        return;
    }
    append_log(mw_tr(QStringLiteral("log_stop_requested")));
    home_page->set_controls_enabled(false);
    const int run = _proxy_run;
    _switch_system_proxy(false, [this, run](const QString& error) {
        if (run != _proxy_run)
            return;
        if (!error.isEmpty()) {
            // The engine is asked to stop at once; its stop switches off again.
            append_log(mw_tr(QStringLiteral("log_stop_cleanup_error"), values({{"error", error}})));
            _finish_stop_proxy();
            return;
        }
        append_log(mw_tr(QStringLiteral("log_proxy_disabled")));
        QTimer::singleShot(300, this, [this, run] {
            if (run == _proxy_run)
                _finish_stop_proxy();
        });
    });
}

void MainWindow::_finish_stop_proxy()
{
    if (!proxy_worker)
        return;
    proxy_worker->stop();
    _stop_fallback_timer->start(6000);
}

void MainWindow::on_proxy_stopped(const QString& raw_message)
{
    _proxy_run_failed = true;
    _stop_fallback_timer->stop();
    // The engine may be gone by the time the setting has been switched off
    // (the shutdown frees an ended engine), hence the guarded pointer.
    QPointer<ProxyWorker> worker = qobject_cast<ProxyWorker*>(sender());
    if (!worker)
        worker = proxy_worker;
    const QString message = localize_runtime_message(raw_message);
    const int run = _proxy_run;
    _switch_system_proxy(false, [this, worker, message, run](const QString& error) {
        append_log(mw_tr(QStringLiteral("log_stopped"), values({{"message", message}})));
        if (!error.isEmpty())
            append_log(mw_tr(QStringLiteral("log_stop_cleanup_error"), values({{"error", error}})));
        if (worker && run == _proxy_run && worker.data() == proxy_worker) {
            _is_boosting = false;
            _exit_boosting_ui();
            // Ended while the engine is still set, so the session closes below
            // with "stopped" rather than as a failed start.
            _finish_engine_transition();
            proxy_worker = nullptr;
            home_page->mode_segment->setEnabled(!_engine_transitioning && !_anything_running());
        }
        if (worker) {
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

void MainWindow::_force_finish_stop_ui()
{
    if (!proxy_worker || !_is_boosting)
        return;
    ProxyWorker* worker = proxy_worker;
    append_log(mw_tr(QStringLiteral("log_stop_fallback")));
    // The engine is given up: none of its signals reaches the window any more,
    // and it is kept until its thread has ended.
    worker->disconnect(this);
    proxy_worker = nullptr;
    ++_proxy_run;
    _retired_proxy_workers.push_back(worker);
    connect(worker, &QThread::finished, this, [this, worker] { _cleanup_retired_proxy_worker(worker); });
    _switch_system_proxy(false, [this](const QString& error) {
        if (!error.isEmpty())
            append_log(mw_tr(QStringLiteral("log_stop_fallback_error"), values({{"error", error}})));
        _is_boosting = false;
        _exit_boosting_ui();
        _acceleration_log->finish("stop_timeout");
        _finish_engine_transition();
    });
}

void MainWindow::_cleanup_retired_proxy_worker(ProxyWorker* worker)
{
    const auto it = std::find(_retired_proxy_workers.begin(), _retired_proxy_workers.end(), worker);
    if (it == _retired_proxy_workers.end())
        return;
    _retired_proxy_workers.erase(it);
    worker->deleteLater();
}

void MainWindow::on_proxy_log(const QString& message)
{
    append_log(message);
}

void MainWindow::on_proxy_traffic(const TrafficPayload& payload)
{
    home_page->update_total(payload.total_down_mbps, payload.total_up_mbps, payload.total_connections);
    home_page->update_telemetry(payload);
}

// ---- adapter pinning ----------------------------------------------------------------

void MainWindow::_check_adapter_pinning(const std::vector<SelectedNic>& selected)
{
    std::vector<std::string> names;
    for (const SelectedNic& nic : selected)
        names.push_back(nic.name);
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
    // `finished` reaches the window queued, after the thread has filled `found`.
    connect(check, &QThread::finished, this, [this, found] {
        if (found->steam_running) {
            show_warning(brinova::tr(QStringLiteral("warn_steam_running")));
            append_log(mw_tr(QStringLiteral("log_steam_running")));
        }
        const auto& problems = found->problems;
        for (const PinningProblem& problem : problems) {
            const QVariantMap adapter = values({{"name", QString::fromStdString(problem.interface_name)}});
            for (const auto& [present, key] : {std::pair{problem.no_default_route, "pinning_no_default_route"},
                                               std::pair{problem.strict_reverse_path_filter, "pinning_strict_rp_filter"}}) {
                if (!present)
                    continue;
                const QString line = brinova::tr(QString::fromLatin1(key), adapter);
                append_log(line, true);
                show_warning(line);
            }
        }
        ++_pinning_checks_done;
    });
    check->setObjectName(QStringLiteral("adapter-pinning-check"));
    check->setParent(this);
    connect(check, &QThread::finished, check, &QObject::deleteLater);
    check->start();
}

}  // namespace brinova
