/*
 * Drives the shutdown as a chain of timed waits. Each wait stores its follow-up in _next, and
 * either the thread's finished signal or the shared single-shot timer calls advance(), which runs
 * it. Control passes from the manager's stop through the clean-up thread and a second wait for the
 * manager to the pool, then to deleteLater. Both workers are held in QPointers, so one that is
 * destroyed on the way reads as null and its part is passed over.
 */
#include "app/tun_teardown.h"

#include "proxy_worker/multi_port_proxy_worker.h"
#include "utils/tun_manager.h"

#include <QThread>
#include <QTimer>

#include <utility>

namespace brinova {

TunTeardown::TunTeardown(TunManager* manager, MultiPortProxyWorker* pool, QObject* parent, Limits limits)
    : QObject(parent),
      _manager(manager),
      _pool(pool),
      _limits(limits),
      _timer(new QTimer(this))
{
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, [this] { advance(_step); });
}

TunTeardown::~TunTeardown()
{
    // Only reached with a kill still running when the window itself goes away
    // at exit: the clean-up uses the manager, so it must end first.
    if (_killer && _killer->isRunning())
        _killer->wait();
}

bool TunTeardown::kill_running() const
{
    return _killer && _killer->isRunning();
}

bool TunTeardown::wait_for_kill(std::chrono::milliseconds limit)
{
    return !_killer || _killer->wait(static_cast<unsigned long>(limit.count()));
}

void TunTeardown::start()
{
    if (_step != Step::idle)
        return;
    if (!_manager) {
        run_kill();
        return;
    }
    _manager->stop();
    wait_then(_manager, _limits.manager_stop, Step::manager_stopping, &TunTeardown::run_kill);
}

void TunTeardown::wait_then(QThread* thread, std::chrono::milliseconds limit, Step step, Next next)
{
    _step = step;
    _next = next;
    QObject::disconnect(_finished_connection);
    // Connected before the look at isRunning, so an end in between is not missed.
    if (thread)
        _finished_connection = connect(thread, &QThread::finished, this, [this, step] { advance(step); });
    if (!thread || !thread->isRunning()) {
        advance(step);
        return;
    }
    _timer->start(limit);
}

void TunTeardown::advance(Step step)
{
    // The timer and the finished signal can both fire for one wait. The first takes _next; a late
    // call then finds a different step or a null _next and does nothing.
    if (_step != step || !_next)
        return;
    _timer->stop();
    QObject::disconnect(_finished_connection);
    // Emptied before the call, because the follow-up may store its own _next through wait_then.
    const Next next = std::exchange(_next, nullptr);
    (this->*next)();
}

void TunTeardown::run_kill()
{
    _step = Step::killing;
    if (!_manager) {
        after_kill();
        return;
    }
    auto clean = kill ? kill : [](TunManager* m) { m->force_kill(); };
    // The clean-up thread gets a raw pointer, so the manager must stay alive until that thread
    // ends.
    TunManager* manager = _manager;
    _killer = QThread::create([clean, manager] { clean(manager); });
    connect(_killer, &QThread::finished, _killer, &QObject::deleteLater);
    // This stage has no time limit: the sequence moves on only when the clean-up thread finishes.
    connect(_killer, &QThread::finished, this, [this] {
        if (_step == Step::killing)
            after_kill();
    });
    _killer->start();
}

void TunTeardown::after_kill()
{
    wait_then(_manager, _limits.after_kill, Step::manager_after_kill, &TunTeardown::release_manager);
}

void TunTeardown::release_manager()
{
    if (_manager)
        emit manager_done(_manager);
    stop_pool();
}

void TunTeardown::stop_pool()
{
    if (_pool)
        _pool->stop();
    wait_then(_pool, _limits.pool_stop, Step::pool_stopping, &TunTeardown::release_pool);
}

void TunTeardown::release_pool()
{
    _step = Step::done;
    if (_pool)
        emit pool_done(_pool);
    emit finished();
    deleteLater();
}

}  // namespace brinova
