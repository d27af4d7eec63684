// The ordered shutdown: every engine, worker thread and setting of a run is
// wound down in a fixed order, each wait bounded, without blocking the GUI
// thread: each step acts, then the event loop looks again every few
// milliseconds until what it asked for has ended or its time is up.
#include "app/acceleration_controller.h"

#include "app/settings.h"
#include "app/thread_stop.h"
#include "app/tun_connectivity_worker.h"
#include "app/tun_preflight_worker.h"
#include "app/window_text.h"
#include "proxy_worker/multi_port_proxy_worker.h"
#include "proxy_worker/proxy_worker.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/tun_manager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

namespace brinova {

namespace {

constexpr int kPollMs = 10;

// Waits for a thread only while it exists and runs.
bool ended(const QThread* thread)
{
    return !thread || !thread->isRunning();
}

template <typename Worker>
bool all_ended(const std::vector<Worker*>& threads)
{
    return std::all_of(threads.begin(), threads.end(), [](const Worker* t) { return ended(t); });
}

qint64 now_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

}  // namespace

std::vector<QThread*> AccelerationController::_other_threads() const
{
    std::vector<QThread*> threads;
    for (QThread* thread : findChildren<QThread*>())
        threads.push_back(thread);
    if (_participants.threads) {
        for (QThread* thread : _participants.threads()) {
            if (thread && std::find(threads.begin(), threads.end(), thread) == threads.end())
                threads.push_back(thread);
        }
    }
    return threads;
}

bool AccelerationController::_tun_settled() const
{
    return !_tun_active && !_tun_starting && !_tun_manager && !_pool_worker && !_tun_teardown;
}

void AccelerationController::_print_exit_error(const QString& line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void AccelerationController::shutdown_backend_workers()
{
    if (_shutdown_started)
        return;
    _shutdown_started = true;
    _needs_emergency_tun_sweep = !_tun_manager && (_tun_active || _tun_starting);
    if (_participants.before)
        _participants.before();
    _build_shutdown_steps();
    _shutdown_step = 0;
    _run_shutdown_step();
}

void AccelerationController::_build_shutdown_steps()
{
    _shutdown_steps.clear();
    auto add = [this](const char* name, std::function<void()> act, std::function<bool()> done = {},
                      std::function<int()> limit_ms = {}, bool main_block = false) {
        _shutdown_steps.push_back({QString::fromLatin1(name), std::move(act), std::move(done), std::move(limit_ms),
                                   main_block});
    };
    auto fixed = [](int ms) { return std::function<int()>([ms] { return ms; }); };
    // A wait for each thread in a list, one after the other: the list as it is
    // when the step begins to wait.
    auto per_thread = [](const auto& list, int ms) {
        return std::function<int()>([&list, ms] { return ms * int(list.size()); });
    };

    // Each of these on its own; a failure is dropped.
    // The view's page threads first, each on its own.
    for (const auto& [name, prepare] : _participants.prepare) {
        auto run = prepare;
        ShutdownStep step;
        step.name = name;
        step.act = [run] {
            if (run)
                run();
        };
        _shutdown_steps.push_back(std::move(step));
    }
    add("blocked-domain list", [] { get_tracker().save(); });
    add("stop fallback timer", [this] { _stop_fallback_timer->stop(); });
    add("pool start timer", [this] { _tun_pool_start_timer->stop(); });
    add("TUN health", [this] {
        _tun_health_timer->stop();
        _tun_health_deadline_timer->stop();
        if (_tun_health_worker)
            _tun_health_worker->cancel();
    });

    // The main block: a failure skips the rest of it.
    add(
        "TUN mode",
        [this] {
            if (_tun_active || _tun_starting || _tun_manager)
                _stop_tun_mode();
            else if (_pool_worker)
                _teardown_pool();
        },
        [this] { return _tun_settled(); }, fixed(31000), true);
    add(
        "proxy engine",
        [this] {
            if (_proxy_worker) {
                // Its last signals would only repeat what the steps below do,
                // and must not close the session before the exit does.
                _proxy_worker->disconnect(this);
                _proxy_worker->stop();
            }
        },
        [this] { return ended(_proxy_worker); }, fixed(6000), true);
    add(
        "proxy engine given up",
        [this] {
            if (_proxy_worker) {
                // Still running: kept, like a retired engine, until its thread ends.
                ProxyWorker* worker = _proxy_worker;
                worker->disconnect(this);
                if (worker->isRunning())
                    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
                else
                    worker->deleteLater();
            }
            _proxy_worker = nullptr;
            _is_boosting = false;
            _proxy_started = false;
            _proxy_stopping = false;
        },
        {}, 0, true);
    add(
        "retired proxy engines",
        [this] {
            for (ProxyWorker* worker : _retired_proxy_workers) {
                try {
                    worker->stop();
                } catch (const std::exception&) {
                }
            }
        },
        [this] {
            return std::all_of(_retired_proxy_workers.begin(), _retired_proxy_workers.end(),
                               [](ProxyWorker* w) { return ended(w); });
        },
        per_thread(_retired_proxy_workers, 3000), true);
    add(
        "retired proxy engines forgotten",
        [this] {
            // Each one still running frees itself when its thread ends.
            for (ProxyWorker* worker : _retired_proxy_workers) {
                if (worker->isRunning())
                    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
                else
                    worker->deleteLater();
            }
            _retired_proxy_workers.clear();
        },
        {}, 0, true);
    auto proxy_off_answered = std::make_shared<bool>(false);
    add(
        "system proxy",
        [this, proxy_off_answered] {
            _switch_system_proxy(false, [proxy_off_answered](const QString& error) {
                *proxy_off_answered = true;
                if (!error.isEmpty())
                    _print_exit_error(mw_tr(QStringLiteral("log_close_proxy_error"), {{QStringLiteral("error"), error}}));
            });
        },
        [proxy_off_answered] { return *proxy_off_answered; }, fixed(40000), true);
    // The adapter scan, the network check and the short workers: asked to end
    // where they listen, and waited for.
    auto other_threads = [this] {
        std::vector<QThread*> threads;
        for (QThread* thread : _other_threads()) {
            if (thread != _system_proxy_thread && !qobject_cast<EngineRuntime*>(thread) &&
                thread != static_cast<QThread*>(_tun_health_worker) && thread->isRunning())
                threads.push_back(thread);
        }
        return threads;
    };
    add(
        "other worker threads",
        [other_threads] {
            for (QThread* thread : other_threads()) {
                thread->requestInterruption();
                thread->quit();
            }
        },
        [other_threads] { return other_threads().empty(); }, fixed(6000), true);
    add("TUN probe", [] {}, [this] { return ended(_tun_health_worker); }, fixed(8000), true);
    // The threads given up so far, the TUN stop above included: each list is
    // read as it stands when its step runs, and a thread that ends meanwhile
    // has already left it (its clean-up removes it before freeing it).
    add(
        "retired pools",
        [this] {
            for (MultiPortProxyWorker* pool : std::vector(_retired_pool_workers)) {
                if (pool->isRunning())
                    pool->stop();
            }
        },
        [this] { return all_ended(_retired_pool_workers); }, per_thread(_retired_pool_workers, 5000), true);
    // force_kill waits for the capture program to die, so it runs off the GUI
    // thread; the managers' own wait starts once it has returned, and none of
    // them is freed while it runs.
    auto killer = std::make_shared<QPointer<QThread>>();
    add(
        "retired TUN managers: stop and clean up",
        [this, killer] {
            std::vector<TunManager*> running;
            for (TunManager* manager : std::vector(_retired_tun_managers)) {
                if (!manager->isRunning())
                    continue;
                manager->stop();
                running.push_back(manager);
            }
            if (running.empty())
                return;
            _managers_under_kill = running;
            auto kill = _engines.force_kill;
            QThread* thread = QThread::create([running, kill] {
                for (TunManager* manager : running)
                    kill(manager);
            });
            thread->setObjectName(QStringLiteral("retired-manager-clean-up"));
            thread->setParent(this);
            connect(thread, &QThread::finished, this, [this] {
                for (TunManager* manager : std::exchange(_managers_under_kill, {})) {
                    if (std::find(_retired_tun_managers.begin(), _retired_tun_managers.end(), manager) ==
                        _retired_tun_managers.end())
                        manager->deleteLater();  // ended during the clean-up
                }
            });
            connect(thread, &QThread::finished, thread, &QObject::deleteLater);
            *killer = thread;
            thread->start();
        },
        // Each command of the clean-up has its own limit: 5 s + 5 s + 10 s per manager.
        [killer] { return ended(killer->data()); }, per_thread(_retired_tun_managers, 20000), true);
    add(
        "retired TUN managers: wait", [] {}, [this] { return all_ended(_retired_tun_managers); },
        per_thread(_retired_tun_managers, 5000), true);
    add(
        "retired TUN probes",
        [this] {
            for (TunConnectivityWorker* probe : std::vector(_retired_tun_health_workers)) {
                if (probe->isRunning())
                    probe->cancel();
            }
        },
        [this] { return all_ended(_retired_tun_health_workers); }, per_thread(_retired_tun_health_workers, 3000),
        true);
    add(
        "retired TUN preflights",
        [this] {
            for (TunPreflightWorker* preflight : std::vector(_retired_tun_preflight_workers)) {
                if (preflight->isRunning())
                    preflight->cancel();
            }
        },
        [this] { return all_ended(_retired_tun_preflight_workers); },
        per_thread(_retired_tun_preflight_workers, 4000), true);

    // These run whatever happened in the main block.
    auto sweep = std::make_shared<QPointer<QThread>>();
    add(
        "emergency TUN sweep",
        [this, sweep] {
            if (_needs_emergency_tun_sweep)
                *sweep = _emergency_tun_sweep();
        },
        [sweep] { return ended(sweep->data()); }, fixed(10000));
    // The last change of the rules or the selection is on disk before the program ends.
    add(
        "configuration file", [this] { _settings.hand_over_saves(); }, [this] { return !_settings.saves_pending(); },
        fixed(5000));
    // A failure here reaches whoever waits for the shutdown to end.
    add("log session", [this] {
        drain_posted_log();
        _acceleration_log->finish("application_exit");
    });
    _shutdown_steps.back().reports_failure = true;
    add(
        "system proxy switch thread", [this] { _system_proxy_thread->quit(); },
        [this] { return ended(_system_proxy_thread); }, fixed(3000));
    add("threads still running", [this] {
        // Left to end on their own and free themselves then: a thread destroyed
        // with its owner while running would end the process.
        for (QThread* thread : _other_threads()) {
            if (!thread->isRunning())
                continue;
            thread->setParent(nullptr);
            connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::UniqueConnection);
        }
    });
}

void AccelerationController::_run_shutdown_step()
{
    // Waiting for the current step: look again until it is done or its time is up.
    if (_shutdown_step_deadline != 0) {
        const ShutdownStep& step = _shutdown_steps[_shutdown_step];
        bool done = true;
        try {
            done = step.done();
        } catch (const std::exception&) {
        }
        if (!done && now_ms() < _shutdown_step_deadline) {
            _shutdown_timer->start(kPollMs);
            return;
        }
        // A thread still running past its wait is left running, never destroyed.
        _shutdown_step_deadline = 0;
        ++_shutdown_step;
    }

    while (_shutdown_step < _shutdown_steps.size()) {
        const ShutdownStep& step = _shutdown_steps[_shutdown_step];
        if (step.main_block && _shutdown_main_failed) {
            ++_shutdown_step;
            continue;
        }
        try {
            step.act();
        } catch (const std::exception& e) {
            if (step.main_block) {
                _shutdown_main_failed = true;
                _print_exit_error(mw_tr(QStringLiteral("log_close_cleanup_error"),
                                        {{QStringLiteral("error"), QString::fromUtf8(e.what())}}));
            }
            // The rest still runs; the failure reaches the caller at the end.
            if (step.reports_failure && !_shutdown_error)
                _shutdown_error = std::current_exception();
            ++_shutdown_step;
            continue;
        }
        bool done = true;
        if (step.done) {
            try {
                done = step.done();
            } catch (const std::exception&) {
            }
        }
        if (!done) {
            _shutdown_step_deadline = now_ms() + (step.limit_ms ? step.limit_ms() : 0);
            _shutdown_timer->start(kPollMs);
            return;
        }
        ++_shutdown_step;
    }

    if (_shutdown_done)
        return;
    _shutdown_done = true;
    emit shutdown_finished();
}

void AccelerationController::finish_shutdown_before_exit()
{
    shutdown_backend_workers();
    if (!_shutdown_done) {
        // The application's own loop has ended: this loop runs the remaining steps.
        QEventLoop loop;
        connect(this, &AccelerationController::shutdown_finished, &loop, &QEventLoop::quit);
        if (!_shutdown_done)
            loop.exec();
    }
    if (std::exception_ptr error = std::exchange(_shutdown_error, nullptr))
        std::rethrow_exception(error);
}

void AccelerationController::stop_child_threads(int wait_ms)
{
    stop_threads(findChildren<QThread*>(), wait_ms);
}

}  // namespace brinova
