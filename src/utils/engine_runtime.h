#pragma once

#include "utils/blocking_pool.h"
#include "utils/os_error.h"
#include "utils/task_spawner.h"

#include <QString>
#include <QThread>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// One engine thread: a QThread whose `run` owns a single-threaded io_context that
// drives C++20 coroutines, a registry of the loop's tasks with cancellation per
// task and per group, and a worker-thread pool for blocking calls.
//
// ProxyWorker, MultiPortProxyWorker and TunManager derive from it and implement
// `_serve()`. The four common signals live here, so every engine has them with the
// same meaning; they are emitted on the engine thread and reach receivers on
// other threads queued.
//
// Thread rules: the constructor, start(), stop() and the destructor belong to the
// owning (GUI) thread. Everything else runs on the engine thread, inside the loop.
//
// Life of one run: run() creates the loop and publishes it, runs `_serve()` to
// its end (unless stop() came first), reports an escaped error on error_signal,
// then shuts the loop down within a bound: cancel every registered task and wait
// for them at most SHUTDOWN_DRAIN_TIMEOUT, `_on_loop_closing()` so the engine
// drops its own loop objects, abandon the worker pool (queued blocking calls are
// dropped, running ones finish on their own threads and nobody waits for them),
// destroy the loop (and with it any task that outlived the drain), and finally
// emit `stopped`.
class EngineRuntime : public QThread, public TaskSpawner {
    Q_OBJECT

public:
    // How long the shutdown waits for cancelled tasks before it destroys them
    // with the loop.
    static constexpr std::chrono::milliseconds SHUTDOWN_DRAIN_TIMEOUT{1000};

    explicit EngineRuntime(QObject* parent = nullptr);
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

    // Posts `fn` to the loop from any thread. Returns false (and drops `fn`) when
    // no loop exists: before run() created it or after it was closed.
    bool post_to_loop(std::function<void()> fn);

    // ---- Engine-thread API (call only on the loop) ----

    // TaskSpawner: the loop's executor, and a fire-and-forget task in the default
    // group. Valid while run() runs.
    asio::any_io_executor executor() override;
    void spawn(asio::awaitable<void> task) override;
    // TaskSpawner: run_blocking for a call that hands its result back itself.
    asio::awaitable<void> run_blocking_call(std::function<void()> call) override;

    // Starts `task` on the loop as a registered task of `group`. The registry
    // forgets it when it ends; an error that escapes it (other than a
    // cancellation) is logged. Returns 0, without running the task, once the loop
    // is shutting down.
    TaskId spawn_task(asio::awaitable<void> task, TaskGroup group = DEFAULT_TASK_GROUP);

    // Requests cancellation of one task / every task of a group / every task.
    // Cancelling a finished or unknown id does nothing.
    void cancel_task(TaskId id);
    void cancel_group(TaskGroup group);
    void cancel_all_tasks();

    // Cancels the listed tasks (ids of finished tasks are skipped) and waits until
    // they have ended or `timeout` has passed. Returns how many were still
    // running. When some were, logs on log_signal
    // "[停止] <label>仍有 N 个任务未及时退出，已强制跳过等待". An empty list costs no wait.
    asio::awaitable<std::size_t> cancel_tasks_with_timeout(std::vector<TaskId> tasks,
                                                           std::chrono::milliseconds timeout,
                                                           const QString& label);
    // The same for every task of `group` that is registered now.
    asio::awaitable<std::size_t> cancel_group_with_timeout(TaskGroup group,
                                                           std::chrono::milliseconds timeout,
                                                           const QString& label);

    // Ids of the running tasks of a group, and counts.
    std::vector<TaskId> tasks_in_group(TaskGroup group) const;
    std::size_t task_count() const { return _tasks.size(); }
    bool task_running(TaskId id) const { return _tasks.count(id) != 0; }

    // Waits, without cancelling it, until task `id` has ended (0 counts as ended),
    // for at most `timeout`. False only when the time ran out; a cancellation of
    // the waiting task just ends the wait.
    asio::awaitable<bool> wait_task_ended(TaskId id, std::chrono::milliseconds timeout);

    // Waits until stop() reached the loop (the stop event is set). Returns at once
    // when it is set already. A cancellation of the waiting task ends the wait
    // with asio::error::operation_aborted.
    asio::awaitable<void> wait_for_stop();
    bool stop_event_set() const { return _stop_event_set; }

    // Runs `fn` on the worker-thread pool and returns its result (or rethrows its
    // exception) on the loop. Cancelling the awaiting task only abandons the wait
    // (operation_aborted): the call keeps its worker thread until it returns and
    // its result is dropped. The shutdown never waits for a running call, so `fn`
    // must own what it uses. The pool is created on first use.
    // With g++ 12, name a callable that owns memory before passing it: a lambda
    // temporary inside a co_await expression is destroyed twice.
    template <typename F>
    asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(F&& fn)
    {
        return _run_blocking(std::make_shared<std::decay_t<F>>(std::forward<F>(fn)));
    }

    // Number of tasks that ever ran to completion and whose unhandled error was
    // logged; tests use it to see that a failing task did not take the loop down.
    std::size_t failed_task_count() const { return _failed_tasks; }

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

    // Runs on the loop right after the stop event was set by a stop() request.
    // ProxyWorker closes its listeners and connections here.
    virtual void _on_stop_requested() {}

    // Runs on the loop after every task has ended and before the loop is
    // destroyed: drop every asio object (acceptors, sockets, timers) the engine
    // keeps outside its coroutines.
    virtual void _on_loop_closing() {}

    // Texts of `stopped` and of the error_signal for an error that escapes
    // `_serve()` (followed by "<kind>: <message>").
    virtual QString _stopped_text() const;
    virtual QString _crash_prefix() const;

    // For the destructors of derived engines: asks the loop to stop without any
    // virtual hook and waits for the thread, whose shutdown is bounded.
    void _halt_thread();

private:
    struct TaskEntry {
        TaskGroup group = DEFAULT_TASK_GROUP;
        asio::cancellation_signal signal;
    };

    // Owned jointly by the runtime and nobody else; guards the published loop so
    // that stop() never posts to a loop that is being destroyed.
    struct LoopMailbox {
        std::mutex mutex;
        asio::io_context* loop = nullptr;
    };

    // The result of one blocking call. The worker writes value/error, then posts
    // the completion through the mailbox; only the loop touches done and wake.
    // It holds no loop object, so it may outlive the loop.
    template <typename R>
    struct BlockingCall {
        bool done = false;
        asio::steady_timer* wake = nullptr;  // the awaiting frame's timer, while it waits
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
        std::exception_ptr error;
    };
    static bool _post_via(const std::shared_ptr<LoopMailbox>& mailbox, std::function<void()> fn);

    asio::awaitable<std::size_t> _cancel_and_wait(std::vector<TaskId> tasks, std::chrono::milliseconds timeout,
                                                  QString label);
    template <typename F>
    asio::awaitable<std::invoke_result_t<F&>> _run_blocking(std::shared_ptr<F> fn);
    // Sleeps until some task ends or `deadline`; true when the caller was cancelled.
    asio::awaitable<bool> _sleep_until_some_task_ends(std::chrono::steady_clock::time_point deadline);
    void _on_task_done(TaskId id, std::exception_ptr error);
    void _notify_task_end();
    void _set_stop_event();
    BlockingPool& _blocking_pool();
    void _run_loop_until(const std::function<bool()>& done,
                         std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    void _shutdown_event_loop();

    std::atomic<bool> _stop_requested{false};
    std::shared_ptr<LoopMailbox> _mailbox = std::make_shared<LoopMailbox>();

    // Engine thread only.
    asio::io_context* _loop = nullptr;
    std::optional<asio::steady_timer> _stop_event;   // waiters sleep on it; set = cancelled
    std::vector<asio::steady_timer*> _task_end_waiters;  // woken whenever a task ends
    bool _stop_event_set = false;
    bool _closing = false;
    std::unordered_map<TaskId, std::unique_ptr<TaskEntry>> _tasks;
    TaskId _next_task_id = 0;
    std::size_t _failed_tasks = 0;
    std::shared_ptr<BlockingPool> _pool;
    mutable std::mutex _pool_mutex;  // guards _pool for blocking_threads_alive()
    std::vector<std::shared_ptr<BlockingPool>> _abandoned_pools;
};

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> EngineRuntime::_run_blocking(std::shared_ptr<F> fn)
{
    using R = std::invoke_result_t<F&>;
    auto call = std::make_shared<BlockingCall<R>>();
    std::shared_ptr<LoopMailbox> mailbox = _mailbox;
    _blocking_pool().post([call, fn = std::move(fn), mailbox]() mutable {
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
        _post_via(mailbox, [call] {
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
