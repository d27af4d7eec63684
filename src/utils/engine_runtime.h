#pragma once

#include "utils/blocking_pool.h"
#include "utils/os_error.h"
#include "utils/task_spawner.h"

#include <QString>
#include <QThread>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <climits>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace brinova {

// Registry id of one task of an engine loop; 0 is never used.
using TaskId = std::uint64_t;

// Tasks are grouped so a teardown can cancel and wait for one kind at a time
// (for example the traffic monitor, then every client session).
using TaskGroup = int;
inline constexpr TaskGroup DEFAULT_TASK_GROUP = 0;

// An engine runs its client sessions on at most this many session loops.
inline constexpr std::size_t MAX_SESSION_LOOPS = 8;

// The machine's cores, from 1 to MAX_SESSION_LOOPS: the engines' session loops
// when their options do not say.
std::size_t default_session_loop_count();

// `wanted` clamped to 1 .. MAX_SESSION_LOOPS; absent: default_session_loop_count().
std::size_t session_loop_count_from(std::optional<std::size_t> wanted);

// Runs `round` every `interval` on the calling loop until the task is cancelled
// (then it returns normally). A round that throws is handed to `on_failure`
// (when set; the first failure of a run of them is also written to the
// program's log) and the next round follows: one bad moment, such as a
// descriptor shortage, never ends a periodic task. The callables are the
// awaiting caller's, which keeps them while it waits.
asio::awaitable<void> run_periodically(std::chrono::steady_clock::duration interval, const std::function<void()>& round,
                                       const std::function<void(std::exception_ptr)>& on_failure);

// One engine: a QThread whose `run` owns the control loop (a single-threaded
// io_context driving C++20 coroutines: listeners, start-up, teardown, signals),
// N session loops on threads of their own for the client sessions (with N = 1
// the sessions share the control loop and no other thread exists), a registry
// of each loop's tasks with cancellation per task and per group, and a
// worker-thread pool for blocking calls.
//
// Loops are numbered: 0 is the control loop, 1..N the session loops (only 0
// when N = 1). Every loop's registry, relay stock and engine-side bookkeeping
// belong to that loop's thread alone; the calls below that name no loop act on
// the loop of the calling thread.
//
// ProxyWorker, MultiPortProxyWorker and TunManager derive from it and implement
// `_serve()`. The four common signals live here, so every engine has them with the
// same meaning; they are emitted on the engine thread and reach receivers on
// other threads queued.
//
// Thread rules: the constructor, start(), stop() and the destructor belong to the
// owning (GUI) thread. Everything else runs on the engine's loops.
//
// Life of one run: run() creates the loops and publishes them, starts the
// session loops' threads, runs `_serve()` to its end (unless stop() came
// first), reports an escaped error on error_signal, then shuts every loop down
// within one bound: cancel every registered task on every loop and wait for them
// at most SHUTDOWN_DRAIN_TIMEOUT, abandon the worker pool (queued blocking calls
// are dropped, running ones finish on their own threads and nobody waits for
// them), end each session loop (`_on_loop_closing(i)` on its thread, then the
// loop and any task that outlived the drain are destroyed there and the thread
// is joined), then the same for the control loop, and finally emit `stopped`.
class EngineRuntime : public QThread, public TaskSpawner {
    Q_OBJECT

public:
    // How long the shutdown waits for cancelled tasks before it destroys them
    // with the loop.
    static constexpr std::chrono::milliseconds SHUTDOWN_DRAIN_TIMEOUT{1000};

    // `session_loops` is clamped to 1 .. MAX_SESSION_LOOPS.
    explicit EngineRuntime(QObject* parent = nullptr, std::size_t session_loops = 1);
    // Never destroy a running engine: stop it and let `finished` arrive first.
    // As a safety net each engine's own destructor calls _halt_thread() while
    // the whole object still exists; this one runs no virtual code.
    ~EngineRuntime() override;

    // Asks the engine to stop. Never blocks: it sets the flag and, when the loop
    // exists, posts the stop to it (the loop then sets the stop event and calls
    // `_on_stop_requested()`). Safe from any thread, before start(), during the
    // loop's own shutdown and after the thread ended; calling it twice is harmless.
    void stop();

    // True once stop() has been called. Never cleared: one object serves one run.
    bool stop_requested() const { return _stop_requested.load(); }

    // QThread::wait, plus the happens-before edge a thread-race checker cannot
    // see through Qt's own (uninstrumented) wait: whatever the engine thread
    // wrote is visible to the caller once this returns true. Hides QThread's.
    bool wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    bool wait(unsigned long time_ms)
    {
        return wait(time_ms == ULONG_MAX ? QDeadlineTimer(QDeadlineTimer::Forever)
                                         : QDeadlineTimer(static_cast<qint64>(time_ms)));
    }

    // Posts `fn` to the control loop from any thread. Returns false (and drops
    // `fn`) when no loop exists: before run() created it or after it was closed.
    bool post_to_loop(std::function<void()> fn);

    // Session loops (N) and loops in all (1 when N = 1, else N + 1). Any thread.
    std::size_t session_loop_count() const { return _session_loop_count; }
    std::size_t loop_count() const { return _loops.size(); }

    // Tasks registered now on all loops together. Any thread.
    std::size_t task_count() const;

    // ---- Engine-thread API (call only on one of the engine's loops) ----

    // The number of the calling thread's loop (0 for a thread that is none of
    // this engine's loops).
    std::size_t current_loop_index() const;

    // The session loop that takes the next client: each in turn (control loop).
    std::size_t next_session_loop();

    // The executor of loop `index`; valid while run() runs.
    asio::any_io_executor loop_executor(std::size_t index);

    // TaskSpawner: the calling loop's executor, and a fire-and-forget task in the
    // default group on it. Valid while run() runs.
    asio::any_io_executor executor() override;
    void spawn(asio::awaitable<void> task) override;
    // TaskSpawner: run_blocking for a call that hands its result back itself.
    asio::awaitable<void> run_blocking_call(std::function<void()> call) override;

    // Starts `task` on the calling loop as a registered task of `group`. The
    // registry forgets it when it ends; an error that escapes it (other than a
    // cancellation) is logged. Returns 0, without running the task, once the loop
    // is shutting down.
    TaskId spawn_task(asio::awaitable<void> task, TaskGroup group = DEFAULT_TASK_GROUP);

    // The same on loop `index`, from any of the engine's loops: started at once
    // on the calling loop, otherwise handed to that loop's thread. False when the
    // loop is gone or closing (the task is then dropped unrun).
    bool spawn_task_on(std::size_t index, asio::awaitable<void> task, TaskGroup group = DEFAULT_TASK_GROUP);

    // Runs `fn(index)` on every loop's own thread: at once for the calling loop,
    // posted to the others. A loop that is gone is skipped.
    void on_every_loop(const std::function<void(std::size_t index)>& fn);

    // Requests cancellation of one task of the calling loop / every task of a
    // group on every loop / every task on every loop. Cancelling a finished or
    // unknown id does nothing.
    void cancel_task(TaskId id);
    void cancel_group(TaskGroup group);
    void cancel_all_tasks();

    // Cancels the listed tasks of the calling loop (ids of finished tasks are
    // skipped) and waits until they have ended or `timeout` has passed. Returns
    // how many were still running. When some were, logs on log_signal
    // "[停止] <label>仍有 N 个任务未及时退出，已强制跳过等待". An empty list costs no wait.
    asio::awaitable<std::size_t> cancel_tasks_with_timeout(std::vector<TaskId> tasks,
                                                           std::chrono::milliseconds timeout,
                                                           const QString& label);
    // The same for every task of `group` registered now on any loop; all loops
    // share the one `timeout`.
    asio::awaitable<std::size_t> cancel_group_with_timeout(TaskGroup group,
                                                           std::chrono::milliseconds timeout,
                                                           const QString& label);

    // Ids of the running tasks of a group on the calling loop.
    std::vector<TaskId> tasks_in_group(TaskGroup group) const;
    bool task_running(TaskId id) const;

    // Waits, without cancelling it, until task `id` of the calling loop has ended (0 counts as ended),
    // for at most `timeout`. False only when the time ran out; a cancellation of
    // the waiting task just ends the wait.
    asio::awaitable<bool> wait_task_ended(TaskId id, std::chrono::milliseconds timeout);

    // Waits until stop() reached the control loop (the stop event is set).
    // Returns at once when it is set already. A cancellation of the waiting task
    // ends the wait with asio::error::operation_aborted. Control loop only.
    asio::awaitable<void> wait_for_stop();
    bool stop_event_set() const { return _stop_event_set; }

    // Runs `fn` on the worker-thread pool and returns its result (or rethrows its
    // exception) on the awaiting loop. Cancelling the awaiting task only abandons
    // the wait (operation_aborted): the call keeps its worker thread until it
    // returns and its result is dropped. The shutdown never waits for a running
    // call, so `fn` must own what it uses. The pool is created on first use and
    // shared by all loops; once the shutdown has abandoned it a call fails at
    // once with operation_aborted.
    // With g++ 12, name a callable that owns memory before passing it: a lambda
    // temporary inside a co_await expression is destroyed twice.
    template <typename F>
    asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(F&& fn)
    {
        return _run_blocking(std::make_shared<std::decay_t<F>>(std::forward<F>(fn)));
    }

    // Number of tasks that ever ran to completion and whose unhandled error was
    // logged; tests use it to see that a failing task did not take the loop down.
    std::size_t failed_task_count() const { return _failed_tasks.load(); }

    // Number of worker threads of the blocking pool.
    static constexpr int BLOCKING_POOL_THREADS = 8;

    // Threads of the blocking pool that have not ended yet, the abandoned ones
    // of an earlier shutdown included. Any thread.
    std::size_t blocking_threads_alive() const;

signals:
    void log_signal(const QString& text);
    void started_ok(const QString& text);
    void stopped(const QString& text);
    void error_signal(const QString& text);

protected:
    void run() final;

    // The engine's main coroutine. It is not started when stop() came before the
    // loop existed. When it returns (or fails) the loop shuts down.
    virtual asio::awaitable<void> _serve() = 0;

    // Runs on the control loop right after the stop event was set by a stop()
    // request. ProxyWorker closes its listeners and connections here.
    virtual void _on_stop_requested() {}

    // Runs on loop `index`'s own thread after the tasks have ended (or the drain
    // gave up) and before that loop is destroyed: drop every asio object
    // (acceptors, sockets, timers) the engine keeps for that loop outside its
    // coroutines. The session loops come first, the control loop (0) last.
    virtual void _on_loop_closing(std::size_t /*index*/) {}

    // Texts of `stopped` and of the error_signal for an error that escapes
    // `_serve()` (followed by "<kind>: <message>").
    virtual QString _stopped_text() const;
    virtual QString _crash_prefix() const;

    // For the destructors of derived engines: asks the loop to stop without any
    // virtual hook and waits for the thread, whose shutdown is bounded.
    void _halt_thread();

private:
    struct Drain;
    struct TaskEntry {
        TaskGroup group = DEFAULT_TASK_GROUP;
        asio::cancellation_signal signal;
        // Cross-loop waits that count this task (see _cancel_and_wait).
        std::vector<std::shared_ptr<Drain>> drains;
    };

    // Owned jointly by a loop and whatever posts to it; guards the published
    // loop so that nobody posts to a loop that is being destroyed.
    struct LoopMailbox {
        std::mutex mutex;
        asio::io_context* loop = nullptr;
    };

    // One loop: its io_context and the registry of its tasks. Everything but the
    // atomics and the mailbox belongs to the loop's own thread.
    struct EngineLoop {
        const EngineRuntime* owner = nullptr;
        std::size_t index = 0;
        std::unique_ptr<asio::io_context> context;
        std::shared_ptr<LoopMailbox> mailbox = std::make_shared<LoopMailbox>();
        std::unordered_map<TaskId, std::unique_ptr<TaskEntry>> tasks;
        std::vector<asio::steady_timer*> task_end_waiters;  // woken whenever a task ends
        TaskId next_task_id = 0;
        bool closing = false;
        std::atomic<std::size_t> live_tasks{0};
        std::thread thread;    // session loops only
        bool running = false;  // its thread was started (set by the control thread)
    };

    // The result of one blocking call. The worker writes value/error, then posts
    // the completion through the awaiting loop's mailbox; only that loop touches
    // done and wake. It holds no loop object, so it may outlive the loop.
    template <typename R>
    struct BlockingCall {
        bool done = false;
        asio::steady_timer* wake = nullptr;  // the awaiting frame's timer, while it waits
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
        std::exception_ptr error;
    };

    template <typename F>
    static bool _post_via(const std::shared_ptr<LoopMailbox>& mailbox, F&& fn)
    {
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->loop == nullptr)
            return false;
        asio::post(*mailbox->loop, std::forward<F>(fn));
        return true;
    }

    EngineLoop& _current_loop() const;
    asio::awaitable<std::size_t> _cancel_and_wait(std::vector<TaskId> tasks, std::chrono::milliseconds timeout,
                                                  QString label);
    asio::awaitable<std::size_t> _cancel_group_and_wait(TaskGroup group, std::chrono::milliseconds timeout,
                                                        QString label);
    asio::awaitable<std::size_t> _wait_drain(std::shared_ptr<Drain> drain, std::chrono::milliseconds timeout,
                                             const QString& label);
    // Starts a cross-loop drain of `group` (every group when absent) whose
    // completion is posted to the calling loop.
    std::shared_ptr<Drain> _start_drain(std::optional<TaskGroup> group, bool close_loops);
    static void _drain_here(EngineLoop& loop, const std::shared_ptr<Drain>& drain, std::optional<TaskGroup> group,
                            bool close_loop);
    template <typename F>
    asio::awaitable<std::invoke_result_t<F&>> _run_blocking(std::shared_ptr<F> fn);
    // Sleeps until some task of the calling loop ends or `deadline`; true when the caller was cancelled.
    asio::awaitable<bool> _sleep_until_some_task_ends(std::chrono::steady_clock::time_point deadline);
    TaskId _spawn_on(EngineLoop& loop, asio::awaitable<void> task, TaskGroup group);
    void _on_task_done(EngineLoop& loop, TaskId id, std::exception_ptr error);
    void _set_stop_event();
    std::shared_ptr<BlockingPool> _blocking_pool();
    void _run_loop_until(const std::function<bool()>& done,
                         std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    void _start_session_loops();
    void _run_session_loop(EngineLoop& loop);
    void _close_loop(EngineLoop& loop, bool poll_first);
    void _shutdown_event_loop();

    const std::size_t _session_loop_count;
    // Fixed at construction: 1 loop when N = 1, else N + 1. Index 0 is the control loop.
    std::vector<std::unique_ptr<EngineLoop>> _loops;

    std::atomic<bool> _stop_requested{false};
    std::atomic<std::size_t> _failed_tasks{0};

    // Control loop only.
    asio::io_context* _loop = nullptr;
    std::optional<asio::steady_timer> _stop_event;   // waiters sleep on it; set = cancelled
    bool _stop_event_set = false;
    std::size_t _next_session = 0;

    std::shared_ptr<BlockingPool> _pool;
    bool _pool_closed = false;       // after the shutdown abandoned it
    mutable std::mutex _pool_mutex;  // guards the three pool fields
    std::vector<std::shared_ptr<BlockingPool>> _abandoned_pools;
};

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> EngineRuntime::_run_blocking(std::shared_ptr<F> fn)
{
    using R = std::invoke_result_t<F&>;
    auto call = std::make_shared<BlockingCall<R>>();
    std::shared_ptr<LoopMailbox> mailbox = _current_loop().mailbox;
    const std::shared_ptr<BlockingPool> pool = _blocking_pool();
    if (!pool)
        throw std::system_error(asio::error::operation_aborted);
    pool->post([call, fn = std::move(fn), mailbox]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                (*fn)();
                call->value.emplace(true);
            } else {
                call->value.emplace((*fn)());
            }
        } catch (...) {
            call->error = std::current_exception();
        }
        fn.reset();
        // A loop that is gone drops the completion, and with it the result.
        // The worker keeps no reference, so the loop frees the call (and any
        // exception in it) after it has read it.
        _post_via(mailbox, [call = std::move(call)]() {
            call->done = true;
            if (call->wake)
                call->wake->cancel();
        });
    });
    asio::steady_timer wake(executor(), std::chrono::steady_clock::time_point::max());
    call->wake = &wake;
    struct Unhook {
        BlockingCall<R>& call;
        ~Unhook() { call.wake = nullptr; }
    } unhook{*call};
    while (!call->done) {
        auto [ec] = co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)ec;
        if (!call->done) {
            // Woken without a result: the awaiting task was cancelled.
            throw std::system_error(asio::error::operation_aborted);
        }
    }
    if (call->error)
        std::rethrow_exception(call->error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*call->value);
}

}  // namespace brinova
