#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>

class QThread;
class QTimer;

namespace brinova {

class MultiPortProxyWorker;
class TunManager;

// How long the teardown gives each thread to end after it was asked to.
struct TunTeardownLimits {
    std::chrono::milliseconds manager_stop{6000};
    std::chrono::milliseconds after_kill{2000};
    std::chrono::milliseconds pool_stop{3000};
};

// Ends one TUN run in order, without the calling (GUI) thread ever waiting:
// asks sing-box's supervisor to stop and gives it up to `manager_stop` to end;
// then, in every case, runs the manager's force_kill on a thread of its own
// (sing-box, the tunnel's default routes and the interface go); gives a still
// running supervisor up to `after_kill` more; only then asks the pool to stop
// and gives it up to `pool_stop`. Each waits for the thread's `finished` or
// its time limit, whichever comes first.
//
// A worker whose part is over is handed out through manager_done / pool_done
// (still running or not; the receiver retires or deletes it), and finished()
// comes once, last. Either worker may be absent. The object deletes itself
// after finished().
class TunTeardown : public QObject {
    Q_OBJECT
public:
    using Limits = TunTeardownLimits;

    TunTeardown(TunManager* manager, MultiPortProxyWorker* pool, QObject* parent = nullptr, Limits limits = {});
    ~TunTeardown() override;

    // Begins the sequence; returns at once. A second call does nothing.
    void start();

    // The clean-up run on its own thread; tests replace it. Default: force_kill.
    std::function<void(TunManager*)> kill = nullptr;

    // True while force_kill runs; the clean-up thread is never left running
    // unseen: shutdown may wait for it with wait_for_kill.
    bool kill_running() const;
    bool wait_for_kill(std::chrono::milliseconds limit);

signals:
    void manager_done(brinova::TunManager* manager);
    void pool_done(brinova::MultiPortProxyWorker* pool);
    void finished();

private:
    enum class Step { idle, manager_stopping, killing, manager_after_kill, pool_stopping, done };

    using Next = void (TunTeardown::*)();
    // Moves to `step`; `next` runs once `thread` has finished or `limit` passed.
    void wait_then(QThread* thread, std::chrono::milliseconds limit, Step step, Next next);
    void advance(Step step);
    void run_kill();
    void after_kill();
    void release_manager();
    void stop_pool();
    void release_pool();

    QPointer<TunManager> _manager;
    QPointer<MultiPortProxyWorker> _pool;
    Limits _limits;
    Step _step = Step::idle;
    Next _next = nullptr;
    QTimer* _timer = nullptr;
    QMetaObject::Connection _finished_connection;
    QPointer<QThread> _killer;
};

}  // namespace brinova
