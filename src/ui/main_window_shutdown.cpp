// The ordered shutdown: every engine, worker thread and setting of a run is
// wound down in a fixed order, each wait bounded, without blocking the GUI
// thread: each step acts, then the event loop looks again every few
// milliseconds until what it asked for has ended or its time is up.
#include "ui/main_window.h"

#include "proxy_worker/multi_port_proxy_worker.h"
#include "proxy_worker/proxy_worker.h"
#include "ui/pages/about_page.h"
#include "ui/pages/routing_page.h"
#include "ui/tun_connectivity_worker.h"
#include "ui/tun_preflight_worker.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/tun_manager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

namespace brinova {

namespace {

constexpr int kPollMs = 10;

// Waits for a thread only while it exists and runs.
bool ended(const QThread* thread)
{
    return !thread || !thread->isRunning();
}

qint64 now_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

}  // namespace

bool MainWindow::_tun_settled() const
{
    return !_tun_active && !_tun_starting && !_tun_manager && !_pool_worker && !_tun_teardown;
}

void MainWindow::_print_exit_error(const QString& line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void MainWindow::shutdown_backend_workers()
{
    if (_shutdown_started)
        return;
    _shutdown_started = true;
    _needs_emergency_tun_sweep = !_tun_manager && (_tun_active || _tun_starting);
    _adapter_watch_timer->stop();
    _build_shutdown_steps();
    _shutdown_step = 0;
    _run_shutdown_step();
}

void MainWindow::_build_shutdown_steps()
{
    _shutdown_steps.clear();
    auto add = [this](const char* name, std::function<void()> act, std::function<bool()> done = {}, int limit_ms = 0,
                      bool main_block = false) {
        _shutdown_steps.push_back({QString::fromLatin1(name), std::move(act), std::move(done), limit_ms, main_block});
    };

    // Each of these on its own; a failure is dropped.
    add("routing page", [this] { routing_page->prepare_for_shutdown(); });
    add("about page", [this] { about_page->prepare_for_shutdown(); });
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
        [this] { return _tun_settled(); }, 31000, true);
    add(
        "proxy engine",
        [this] {
            if (proxy_worker) {
                // Its last signals would only repeat what the steps below do,
                // and must not close the session before the exit does.
                proxy_worker->disconnect(this);
                proxy_worker->stop();
            }
        },
        [this] { return ended(proxy_worker); }, 6000, true);
    add(
        "proxy engine given up",
        [this] {
            if (proxy_worker) {
                // Still running: kept, like a retired engine, until its thread ends.
                ProxyWorker* worker = proxy_worker;
                worker->disconnect(this);
                if (worker->isRunning())
                    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
                else
                    worker->deleteLater();
            }
            proxy_worker = nullptr;
            _is_boosting = false;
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
        3000 * int(_retired_proxy_workers.size()), true);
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
        [proxy_off_answered] { return *proxy_off_answered; }, 40000, true);
    // The adapter scan, the network check and the window's short workers:
    // asked to end where they listen, and waited for.
    auto other_threads = [this] {
        std::vector<QThread*> threads;
        for (QThread* thread : findChildren<QThread*>()) {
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
        [other_threads] { return other_threads().empty(); }, 6000, true);
    add("TUN probe", [] {}, [this] { return ended(_tun_health_worker); }, 8000, true);
    for (MultiPortProxyWorker* pool : std::vector(_retired_pool_workers)) {
        add(
            "retired pool",
            [pool] {
                if (pool->isRunning())
                    pool->stop();
            },
            [pool] { return ended(pool); }, 5000, true);
    }
    for (TunManager* manager : std::vector(_retired_tun_managers)) {
        // force_kill waits for the capture program to die, so it runs off the GUI thread.
        auto killer = std::make_shared<QPointer<QThread>>();
        add(
            "retired TUN manager",
            [this, manager, killer] {
                if (!manager->isRunning())
                    return;
                manager->stop();
                QThread* thread = QThread::create([manager] { manager->force_kill(); });
                thread->setParent(this);
                connect(thread, &QThread::finished, thread, &QObject::deleteLater);
                *killer = thread;
                thread->start();
            },
            [manager, killer] { return ended(manager) && ended(killer->data()); }, 5000, true);
    }
    for (TunConnectivityWorker* probe : std::vector(_retired_tun_health_workers)) {
        add(
            "retired TUN probe",
            [probe] {
                if (probe->isRunning())
                    probe->cancel();
            },
            [probe] { return ended(probe); }, 3000, true);
    }
    for (TunPreflightWorker* preflight : std::vector(_retired_tun_preflight_workers)) {
        add(
            "retired TUN preflight",
            [preflight] {
                if (preflight->isRunning())
                    preflight->cancel();
            },
            [preflight] { return ended(preflight); }, 4000, true);
    }

    // These run whatever happened in the main block.
    add("emergency TUN sweep", [this] {
        if (_needs_emergency_tun_sweep)
            _emergency_tun_sweep();
    });
    add("log session", [this] {
        drain_posted_log();
        _acceleration_log->finish("application_exit");
    });
    add(
        "system proxy switch thread", [this] { _system_proxy_thread->quit(); },
        [this] { return ended(_system_proxy_thread); }, 3000);
    add("threads still running", [this] {
        // Left to end on their own and free themselves then: a thread destroyed
        // with the window while running would end the process.
        for (QThread* thread : findChildren<QThread*>()) {
            if (!thread->isRunning())
                continue;
            thread->setParent(nullptr);
            connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::UniqueConnection);
        }
    });
}

void MainWindow::_run_shutdown_step()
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
            _shutdown_step_deadline = now_ms() + step.limit_ms;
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

void MainWindow::finish_shutdown_before_exit()
{
    shutdown_backend_workers();
    if (_shutdown_done)
        return;
    // The application's own loop has ended: this loop runs the remaining steps.
    QEventLoop loop;
    connect(this, &MainWindow::shutdown_finished, &loop, &QEventLoop::quit);
    if (!_shutdown_done)
        loop.exec();
}

}  // namespace brinova
