#include "utils/engine_runtime.h"

#include "utils/log.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <system_error>

// Qt's `emit` keyword would swallow asio::cancellation_signal::emit; this file
// uses Q_EMIT for its signals.
#undef emit

namespace brinova {

namespace {

const Logger& runtime_log()
{
    static const Logger log("utils.engine_runtime");
    return log;
}

}  // namespace

EngineRuntime::EngineRuntime(QObject* parent) : QThread(parent) {}

EngineRuntime::~EngineRuntime()
{
    // The derived part is gone already: no virtual hook may be posted now.
    _halt_thread();
}

void EngineRuntime::_halt_thread()
{
    if (!isRunning())
        return;
    _stop_requested.store(true);
    post_to_loop([this] { _set_stop_event(); });
    wait();
}

void EngineRuntime::stop()
{
    // The flag is written before the loop is read; run() publishes the loop (and
    // its stop event) before it looks at the flag. So either this call finds the
    // loop and posts, or the loop finds the flag.
    _stop_requested.store(true);
    post_to_loop([this] {
        _set_stop_event();
        if (!_closing)
            _on_stop_requested();
    });
}

bool EngineRuntime::post_to_loop(std::function<void()> fn)
{
    return _post_via(_mailbox, std::move(fn));
}

bool EngineRuntime::_post_via(const std::shared_ptr<LoopMailbox>& mailbox, std::function<void()> fn)
{
    std::lock_guard lock(mailbox->mutex);
    if (mailbox->loop == nullptr)
        return false;
    asio::post(*mailbox->loop, std::move(fn));
    return true;
}

asio::any_io_executor EngineRuntime::executor()
{
    return _loop->get_executor();
}

void EngineRuntime::spawn(asio::awaitable<void> task)
{
    spawn_task(std::move(task), DEFAULT_TASK_GROUP);
}

asio::awaitable<void> EngineRuntime::run_blocking_call(std::function<void()> call)
{
    return run_blocking(std::move(call));
}

TaskId EngineRuntime::spawn_task(asio::awaitable<void> task, TaskGroup group)
{
    if (_closing || _loop == nullptr)
        return 0;
    const TaskId id = ++_next_task_id;
    auto entry = std::make_unique<TaskEntry>();
    entry->group = group;
    auto slot = entry->signal.slot();
    _tasks.emplace(id, std::move(entry));
    asio::co_spawn(*_loop, std::move(task),
                   asio::bind_cancellation_slot(slot, [this, id](std::exception_ptr error) {
                       _on_task_done(id, error);
                   }));
    return id;
}

void EngineRuntime::_on_task_done(TaskId id, std::exception_ptr error)
{
    _tasks.erase(id);
    if (error && !is_cancellation(error)) {
        ++_failed_tasks;
        runtime_log().error("engine task failed: " + describe_error(error));
    }
    _notify_task_end();
}

void EngineRuntime::_notify_task_end()
{
    for (asio::steady_timer* waiter : _task_end_waiters)
        waiter->cancel();
}

void EngineRuntime::cancel_task(TaskId id)
{
    auto it = _tasks.find(id);
    if (it != _tasks.end())
        it->second->signal.emit(asio::cancellation_type::terminal);
}

void EngineRuntime::cancel_group(TaskGroup group)
{
    for (TaskId id : tasks_in_group(group))
        cancel_task(id);
}

void EngineRuntime::cancel_all_tasks()
{
    std::vector<TaskId> ids;
    ids.reserve(_tasks.size());
    for (const auto& [id, entry] : _tasks)
        ids.push_back(id);
    for (TaskId id : ids)
        cancel_task(id);
}

std::vector<TaskId> EngineRuntime::tasks_in_group(TaskGroup group) const
{
    std::vector<TaskId> ids;
    for (const auto& [id, entry] : _tasks)
        if (entry->group == group)
            ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Plain functions in front of the coroutine: the label is converted before the
// coroutine frame copies it.
asio::awaitable<std::size_t> EngineRuntime::cancel_tasks_with_timeout(std::vector<TaskId> tasks,
                                                                      std::chrono::milliseconds timeout,
                                                                      const QString& label)
{
    return _cancel_and_wait(std::move(tasks), timeout, label);
}

asio::awaitable<std::size_t> EngineRuntime::cancel_group_with_timeout(TaskGroup group,
                                                                      std::chrono::milliseconds timeout,
                                                                      const QString& label)
{
    return _cancel_and_wait(tasks_in_group(group), timeout, label);
}

asio::awaitable<std::size_t> EngineRuntime::_cancel_and_wait(std::vector<TaskId> tasks,
                                                             std::chrono::milliseconds timeout, QString label)
{
    std::erase_if(tasks, [this](TaskId id) { return !task_running(id); });
    if (tasks.empty())
        co_return 0;
    for (TaskId id : tasks)
        cancel_task(id);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto still_running = [&] {
        return static_cast<std::size_t>(
            std::count_if(tasks.begin(), tasks.end(), [this](TaskId id) { return task_running(id); }));
    };
    while (still_running() > 0 && std::chrono::steady_clock::now() < deadline) {
        const bool cancelled = co_await _sleep_until_some_task_ends(deadline);
        if (cancelled)
            throw std::system_error(asio::error::operation_aborted);
    }
    const std::size_t left = still_running();
    if (left > 0)
        Q_EMIT log_signal(QStringLiteral("[停止] ") + label + QStringLiteral("仍有 ") + QString::number(left) +
                        QStringLiteral(" 个任务未及时退出，已强制跳过等待"));
    co_return left;
}

asio::awaitable<bool> EngineRuntime::wait_task_ended(TaskId id, std::chrono::milliseconds timeout)
{
    if (id == 0 || !task_running(id))
        co_return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (task_running(id)) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        const bool cancelled = co_await _sleep_until_some_task_ends(deadline);
        if (cancelled)
            break;
    }
    co_return true;
}

asio::awaitable<bool> EngineRuntime::_sleep_until_some_task_ends(std::chrono::steady_clock::time_point deadline)
{
    // Every waiter's timer is cancelled when a task ends.
    asio::steady_timer wake(*_loop, deadline);
    _task_end_waiters.push_back(&wake);
    struct Unregister {
        std::vector<asio::steady_timer*>& waiters;
        asio::steady_timer* self;
        ~Unregister() { std::erase(waiters, self); }
    } unregister{_task_end_waiters, &wake};
    auto [ec] = co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    co_return cancelled != asio::cancellation_type::none;
}

asio::awaitable<void> EngineRuntime::wait_for_stop()
{
    while (!_stop_event_set) {
        auto [ec] = co_await _stop_event->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (_stop_event_set)
            break;
        auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none || ec != asio::error::operation_aborted)
            throw std::system_error(ec ? ec : make_error_code(asio::error::operation_aborted));
    }
}

void EngineRuntime::_set_stop_event()
{
    _stop_event_set = true;
    if (_stop_event)
        _stop_event->cancel();
}

BlockingPool& EngineRuntime::_blocking_pool()
{
    std::lock_guard lock(_pool_mutex);
    if (!_pool)
        _pool = std::make_shared<BlockingPool>(BLOCKING_POOL_THREADS);
    return *_pool;
}

std::size_t EngineRuntime::blocking_threads_alive() const
{
    std::lock_guard lock(_pool_mutex);
    std::size_t alive = _pool ? _pool->live_threads() : 0;
    for (const auto& pool : _abandoned_pools)
        alive += pool->live_threads();
    return alive;
}

QString EngineRuntime::_stopped_text() const
{
    return QStringLiteral("代理已停止");
}

QString EngineRuntime::_crash_prefix() const
{
    return QStringLiteral("代理内核异常退出: ");
}

void EngineRuntime::_run_loop_until(const std::function<bool()>& done,
                                    std::chrono::steady_clock::time_point deadline)
{
    while (!done()) {
        try {
            if (deadline == std::chrono::steady_clock::time_point::max()) {
                if (_loop->run_one() == 0)
                    return;  // out of work: nothing can make progress any more
            } else {
                if (std::chrono::steady_clock::now() >= deadline)
                    return;
                _loop->run_one_until(deadline);
                if (_loop->stopped())
                    return;
            }
        } catch (const std::exception& e) {
            runtime_log().error(std::string("engine loop error: ") + e.what());
        } catch (...) {
            runtime_log().error("engine loop error: unknown");
        }
    }
}

void EngineRuntime::run()
{
    auto owned_loop = std::make_unique<asio::io_context>(1);
    asio::io_context& loop = *owned_loop;
    _loop = &loop;
    _stop_event.emplace(loop, std::chrono::steady_clock::time_point::max());
    {
        std::lock_guard lock(_mailbox->mutex);
        _mailbox->loop = &loop;
    }

    bool serve_done = false;
    std::exception_ptr serve_error;
    if (_stop_requested.load()) {
        serve_done = true;
    } else {
        asio::co_spawn(loop, _serve(), [&](std::exception_ptr error) {
            serve_error = error;
            serve_done = true;
        });
    }
    _run_loop_until([&] { return serve_done; });

    if (serve_error)
        Q_EMIT error_signal(_crash_prefix() + QString::fromStdString(describe_error(serve_error)));

    _shutdown_event_loop();
    // Closing the loop also releases what its services keep (the relays' pooled
    // pipes and buffers) and the frames of tasks that outlived the drain, so
    // nothing of the engine is left once `stopped` is out. The registry goes
    // after them: their cancellation slots point into it.
    owned_loop.reset();
    _tasks.clear();
    _loop = nullptr;
    Q_EMIT stopped(_stopped_text());
}

void EngineRuntime::_shutdown_event_loop()
{
    // 1. Cancel every task still running and give them a bounded time to end.
    _closing = true;
    bool abandoned_tasks = false;
    try {
        cancel_all_tasks();
        _run_loop_until([this] { return _tasks.empty(); },
                        std::chrono::steady_clock::now() + SHUTDOWN_DRAIN_TIMEOUT);
        if (!_tasks.empty()) {
            abandoned_tasks = true;
            runtime_log().warning("engine shutdown: " + std::to_string(_tasks.size())
                                  + " task(s) did not end in time; they are dropped with the loop");
        }
    } catch (...) {
    }
    // 2. Drop the blocking pool's queue; running calls finish on their own threads.
    {
        std::lock_guard lock(_pool_mutex);
        if (_pool) {
            _pool->abandon();
            _abandoned_pools.push_back(std::move(_pool));
        }
    }
    // 3. Let the engine drop its own loop objects. Tasks that outlived the drain
    // are never resumed again: their frames go with the loop below.
    try {
        _on_loop_closing();
        _stop_event.reset();
    } catch (...) {
    }
    try {
        if (!abandoned_tasks)
            _loop->poll();
    } catch (...) {
    }
    // 4. Withdraw the loop from stop() and from the blocking calls' completions.
    {
        std::lock_guard lock(_mailbox->mutex);
        _mailbox->loop = nullptr;
    }
}

}  // namespace brinova
