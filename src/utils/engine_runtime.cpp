#include "utils/engine_runtime.h"

#include "utils/log.h"

#include <QMetaMethod>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <system_error>
#include <thread>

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

// ThreadSanitizer cannot see QThread::wait (Qt is not instrumented): the end of
// run() and the owner's destruction of the engine are marked as one
// synchronisation for it, which is what QThread::wait provides.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void mark_thread_end(void* engine) { __tsan_release(engine); }
void mark_thread_joined(void* engine) { __tsan_acquire(engine); }
#else
void mark_thread_end(void*) {}
void mark_thread_joined(void*) {}
#endif

// The engine and loop the calling thread runs, if any: each loop thread sets
// them once, so "the calling loop" costs no lookup.
thread_local const void* t_loop_owner = nullptr;
thread_local std::size_t t_loop_index = 0;

}  // namespace

std::size_t default_session_loop_count()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores == 0 ? 1 : cores, 1, MAX_SESSION_LOOPS);
}

std::size_t session_loop_count_from(std::optional<std::size_t> wanted)
{
    if (!wanted)
        return default_session_loop_count();
    return std::clamp<std::size_t>(*wanted, 1, MAX_SESSION_LOOPS);
}

asio::awaitable<void> run_periodically(std::chrono::steady_clock::duration interval, const std::function<void()>& round,
                                       const std::function<void(std::exception_ptr)>& on_failure)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool failing = false;
    while (true) {
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted)
            co_return;
        std::exception_ptr failure;
        try {
            round();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            failing = false;
            continue;
        }
        if (!failing)
            runtime_log().warning("periodic task: a round failed, the next one follows: " + describe_error(failure));
        failing = true;
        if (on_failure)
            on_failure(failure);
    }
}

// One cross-loop wait: the tasks it still waits for, plus the loops that have not
// counted theirs yet. Whoever brings it to zero wakes the waiting loop.
struct EngineRuntime::Drain {
    std::atomic<std::size_t> left{0};
    std::shared_ptr<LoopMailbox> home;
    asio::steady_timer* wake = nullptr;  // home loop only, while a coroutine waits

    static void one_done(const std::shared_ptr<Drain>& self)
    {
        if (self->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            _post_via(self->home, [self]() {
                if (self->wake)
                    self->wake->cancel();
            });
        }
    }
};

EngineRuntime::EngineRuntime(QObject* parent, std::size_t session_loops)
    : QThread(parent), _session_loop_count(std::clamp<std::size_t>(session_loops, 1, MAX_SESSION_LOOPS))
{
    qRegisterMetaType<brinova::EngineNotice>("brinova::EngineNotice");
    const std::size_t loops = _session_loop_count == 1 ? 1 : _session_loop_count + 1;
    for (std::size_t i = 0; i < loops; ++i) {
        auto loop = std::make_unique<EngineLoop>();
        loop->owner = this;
        loop->index = i;
        _loops.push_back(std::move(loop));
    }
}

EngineRuntime::~EngineRuntime()
{
    // The derived part is gone already: no virtual hook may be posted now.
    _halt_thread();
}

void EngineRuntime::_halt_thread()
{
    if (isRunning()) {
        _stop_requested.store(true);
        post_to_loop([this] { _set_stop_event(); });
    }
    // Also when the thread is past its run() but not yet finished (QThread then
    // no longer calls it running): it still touches this object.
    wait();
}

bool EngineRuntime::wait(QDeadlineTimer deadline)
{
    if (!QThread::wait(deadline))
        return false;
    mark_thread_joined(this);
    return true;
}

void EngineRuntime::stop()
{
    // The flag is written before the loop is read; run() publishes the loop (and
    // its stop event) before it looks at the flag. So either this call finds the
    // loop and posts, or the loop finds the flag.
    _stop_requested.store(true);
    post_to_loop([this] {
        _set_stop_event();
        if (!_loops[0]->closing)
            _on_stop_requested();
    });
}

bool EngineRuntime::post_to_loop(std::function<void()> fn)
{
    return _post_via(_loops[0]->mailbox, std::move(fn));
}

EngineRuntime::EngineLoop& EngineRuntime::_current_loop() const
{
    if (t_loop_owner == this)
        return *_loops[t_loop_index];
    return *_loops[0];
}

std::size_t EngineRuntime::current_loop_index() const
{
    return t_loop_owner == this ? t_loop_index : 0;
}

std::size_t EngineRuntime::next_session_loop()
{
    if (_loops.size() == 1)
        return 0;
    for (std::size_t step = 0; step < _session_loop_count; ++step) {
        const std::size_t index = 1 + (_next_session++ % _session_loop_count);
        if (_loops[index]->running)
            return index;
    }
    return 0;  // no session thread could be started: the control loop serves
}

std::vector<std::size_t> EngineRuntime::serving_session_loops() const
{
    std::vector<std::size_t> serving;
    for (std::size_t i = 1; i < _loops.size(); ++i)
        if (_loops[i]->running)
            serving.push_back(i);
    return serving;
}

asio::any_io_executor EngineRuntime::loop_executor(std::size_t index)
{
    return _loops.at(index)->context->get_executor();
}

asio::any_io_executor EngineRuntime::executor()
{
    return _current_loop().context->get_executor();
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
    return _spawn_on(_current_loop(), std::move(task), group);
}

bool EngineRuntime::spawn_task_on(std::size_t index, asio::awaitable<void> task, TaskGroup group)
{
    EngineLoop& target = *_loops.at(index);
    if (&target == &_current_loop())
        return _spawn_on(target, std::move(task), group) != 0;
    return _post_via(target.mailbox, [this, &target, task = std::move(task), group]() mutable {
        _spawn_on(target, std::move(task), group);
    });
}

TaskId EngineRuntime::_spawn_on(EngineLoop& loop, asio::awaitable<void> task, TaskGroup group)
{
    if (loop.closing || !loop.context)
        return 0;
    const TaskId id = ++loop.next_task_id;
    auto entry = std::make_unique<TaskEntry>();
    entry->group = group;
    auto slot = entry->signal.slot();
    loop.tasks.emplace(id, std::move(entry));
    loop.live_tasks.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(*loop.context, std::move(task),
                   asio::bind_cancellation_slot(slot, [this, &loop, id](std::exception_ptr error) {
                       _on_task_done(loop, id, error);
                   }));
    return id;
}

void EngineRuntime::on_every_loop(const std::function<void(std::size_t index)>& fn)
{
    EngineLoop& here = _current_loop();
    for (const auto& loop : _loops) {
        if (loop.get() == &here) {
            fn(loop->index);
            continue;
        }
        _post_via(loop->mailbox, [fn, index = loop->index]() { fn(index); });
    }
}

void EngineRuntime::_on_task_done(EngineLoop& loop, TaskId id, std::exception_ptr error)
{
    std::vector<std::shared_ptr<Drain>> drains;
    if (auto it = loop.tasks.find(id); it != loop.tasks.end()) {
        drains = std::move(it->second->drains);
        loop.tasks.erase(it);
        loop.live_tasks.fetch_sub(1, std::memory_order_relaxed);
    }
    if (error && !is_cancellation(error)) {
        _failed_tasks.fetch_add(1);
        runtime_log().error("engine task failed: " + describe_error(error));
    }
    for (const auto& drain : drains)
        Drain::one_done(drain);
    for (asio::steady_timer* waiter : loop.task_end_waiters)
        waiter->cancel();
}

std::size_t EngineRuntime::task_count() const
{
    std::size_t total = 0;
    for (const auto& loop : _loops)
        total += loop->live_tasks.load(std::memory_order_relaxed);
    return total;
}

bool EngineRuntime::task_running(TaskId id) const
{
    return _current_loop().tasks.count(id) != 0;
}

void EngineRuntime::cancel_task(TaskId id)
{
    EngineLoop& loop = _current_loop();
    auto it = loop.tasks.find(id);
    if (it != loop.tasks.end())
        it->second->signal.emit(asio::cancellation_type::terminal);
}

void EngineRuntime::cancel_group(TaskGroup group)
{
    on_every_loop([this, group](std::size_t) {
        for (TaskId id : tasks_in_group(group))
            cancel_task(id);
    });
}

std::vector<TaskId> EngineRuntime::tasks_in_group(TaskGroup group) const
{
    std::vector<TaskId> ids;
    for (const auto& [id, entry] : _current_loop().tasks)
        if (entry->group == group)
            ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Plain functions in front of the coroutines: the label is converted before the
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
    return _cancel_group_and_wait(group, timeout, label);
}

namespace {

EngineNotice tasks_left_notice(const QString& label, std::size_t left)
{
    return EngineNotice(NoticeKind::tasks_left, {{"label", label.toStdString()}, {"count", std::to_string(left)}});
}

}  // namespace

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
        notify(tasks_left_notice(label, left));
    co_return left;
}

void EngineRuntime::_drain_here(EngineLoop& loop, const std::shared_ptr<Drain>& drain, std::optional<TaskGroup> group,
                                bool close_loop, bool cancel)
{
    if (close_loop)
        loop.closing = true;
    std::vector<TaskId> ids;
    for (auto& [id, entry] : loop.tasks) {
        if (group && entry->group != *group)
            continue;
        entry->drains.push_back(drain);
        ids.push_back(id);
    }
    drain->left.fetch_add(ids.size(), std::memory_order_acq_rel);
    for (TaskId id : cancel ? ids : std::vector<TaskId>{}) {
        // A cancellation may end another task of the list at once.
        if (auto it = loop.tasks.find(id); it != loop.tasks.end())
            it->second->signal.emit(asio::cancellation_type::terminal);
    }
    Drain::one_done(drain);  // this loop has counted its tasks
}

std::shared_ptr<EngineRuntime::Drain> EngineRuntime::_start_drain(std::optional<TaskGroup> group, bool close_loops,
                                                                  bool cancel)
{
    EngineLoop& here = _current_loop();
    auto drain = std::make_shared<Drain>();
    drain->home = here.mailbox;
    drain->left.store(_loops.size());
    for (const auto& loop : _loops) {
        if (loop.get() == &here) {
            _drain_here(here, drain, group, close_loops, cancel);
            continue;
        }
        EngineLoop* target = loop.get();
        if (!_post_via(target->mailbox, [target, drain, group, close_loops, cancel]() {
                _drain_here(*target, drain, group, close_loops, cancel);
            }))
            Drain::one_done(drain);  // a loop that is gone has nothing left
    }
    return drain;
}

asio::awaitable<std::size_t> EngineRuntime::_cancel_group_and_wait(TaskGroup group, std::chrono::milliseconds timeout,
                                                                   QString label)
{
    co_return co_await _wait_drain(_start_drain(group, false), timeout, label);
}

asio::awaitable<std::size_t> EngineRuntime::wait_group_ended(TaskGroup group, std::chrono::milliseconds timeout)
{
    return _wait_drain(_start_drain(group, false, false), timeout, QString());
}

asio::awaitable<std::size_t> EngineRuntime::_wait_drain(std::shared_ptr<Drain> drain, std::chrono::milliseconds timeout,
                                                        QString label)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer wake(executor(), deadline);
    drain->wake = &wake;
    struct Unhook {
        Drain& drain;
        ~Unhook() { drain.wake = nullptr; }
    } unhook{*drain};
    while (drain->left.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < deadline) {
        auto [ec] = co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)ec;
        if (drain->left.load(std::memory_order_acquire) == 0)
            break;
        auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none)
            throw std::system_error(asio::error::operation_aborted);
    }
    const std::size_t left = drain->left.load(std::memory_order_acquire);
    if (left > 0 && !label.isEmpty())
        notify(tasks_left_notice(label, left));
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
    // Every waiter's timer is cancelled when a task of its loop ends.
    EngineLoop& loop = _current_loop();
    asio::steady_timer wake(*loop.context, deadline);
    loop.task_end_waiters.push_back(&wake);
    struct Unregister {
        std::vector<asio::steady_timer*>& waiters;
        asio::steady_timer* self;
        ~Unregister() { std::erase(waiters, self); }
    } unregister{loop.task_end_waiters, &wake};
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

std::shared_ptr<BlockingPool> EngineRuntime::_blocking_pool()
{
    std::lock_guard lock(_pool_mutex);
    if (_pool_closed)
        return nullptr;
    if (!_pool)
        _pool = std::make_shared<BlockingPool>(BLOCKING_POOL_THREADS);
    return _pool;
}

std::size_t EngineRuntime::blocking_threads_alive() const
{
    std::lock_guard lock(_pool_mutex);
    std::size_t alive = _pool ? _pool->live_threads() : 0;
    for (const auto& pool : _abandoned_pools)
        alive += pool->live_threads();
    return alive;
}

NoticeKind EngineRuntime::_stopped_kind() const
{
    return NoticeKind::proxy_stopped;
}

NoticeKind EngineRuntime::_crash_kind() const
{
    return NoticeKind::proxy_crashed;
}

void EngineRuntime::notify(const EngineNotice& notice)
{
    Q_EMIT notice_signal(notice);
    // The text is made only for a listener: the window takes the typed notice.
    const bool error = notice.severity == NoticeSeverity::error;
    const QMetaMethod text_signal =
        error ? QMetaMethod::fromSignal(&EngineRuntime::error_signal) : QMetaMethod::fromSignal(&EngineRuntime::log_signal);
    if (!isSignalConnected(text_signal))
        return;
    const QString text = QString::fromStdString(notice_text(notice));
    if (error)
        Q_EMIT error_signal(text);
    else
        Q_EMIT log_signal(text);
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

void EngineRuntime::_start_session_loops()
{
    for (std::size_t i = 1; i < _loops.size(); ++i) {
        EngineLoop& loop = *_loops[i];
        try {
            loop.thread = std::thread([this, &loop] { _run_session_loop(loop); });
            loop.running = true;
        } catch (const std::exception& e) {
            // Out of threads: the loops that did start (or the control loop) serve.
            runtime_log().error(std::string("session loop not started: ") + e.what());
            std::lock_guard lock(loop.mailbox->mutex);
            loop.mailbox->loop = nullptr;
        }
    }
}

void EngineRuntime::_run_session_loop(EngineLoop& loop)
{
    t_loop_owner = this;
    t_loop_index = loop.index;
    {
        auto work = asio::make_work_guard(*loop.context);
        while (!loop.context->stopped()) {
            try {
                loop.context->run();
            } catch (const std::exception& e) {
                runtime_log().error(std::string("engine loop error: ") + e.what());
            } catch (...) {
                runtime_log().error("engine loop error: unknown");
            }
        }
    }
    // The control thread's shutdown stopped this loop after its drain.
    _close_loop(loop, loop.tasks.empty());
    t_loop_owner = nullptr;
}

void EngineRuntime::_close_loop(EngineLoop& loop, bool poll_first)
{
    // Let the engine drop its own objects of this loop. Tasks that outlived the
    // drain are never resumed again: their frames go with the loop below.
    try {
        _on_loop_closing(loop.index);
        if (loop.index == 0)
            _stop_event.reset();
    } catch (...) {
    }
    try {
        if (poll_first) {
            loop.context->restart();
            loop.context->poll();
        }
    } catch (...) {
    }
    // Withdraw the loop from posts: stop(), blocking calls' completions, drains.
    {
        std::lock_guard lock(loop.mailbox->mutex);
        loop.mailbox->loop = nullptr;
    }
    // Closing the loop also releases what its services keep (the relays' pooled
    // pipes and buffers) and the frames of tasks that outlived the drain. The
    // registry goes after them: their cancellation slots point into it.
    loop.context.reset();
    loop.tasks.clear();
    loop.live_tasks.store(0);
}

void EngineRuntime::run()
{
    for (const auto& loop : _loops) {
        loop->context = std::make_unique<asio::io_context>(1);
        loop->closing = false;
    }
    asio::io_context& loop = *_loops[0]->context;
    _loop = &loop;
    t_loop_owner = this;
    t_loop_index = 0;
    _stop_event.emplace(loop, std::chrono::steady_clock::time_point::max());
    for (const auto& each : _loops) {
        std::lock_guard lock(each->mailbox->mutex);
        each->mailbox->loop = each->context.get();
    }
    _start_session_loops();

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
        notify(EngineNotice(_crash_kind(), {{"error_kind", error_kind_name(serve_error)},
                                            {"error", error_message(serve_error)}}));

    _shutdown_event_loop();
    _loop = nullptr;
    t_loop_owner = nullptr;
    Q_EMIT stopped(QString::fromStdString(notice_text(EngineNotice(_stopped_kind()))));
    mark_thread_end(this);
}

void EngineRuntime::_shutdown_event_loop()
{
    // 1. Close every loop to new tasks, cancel every task still running on any
    // loop and give them one bounded time to end.
    EngineLoop& control = *_loops[0];
    try {
        if (_loop->stopped())
            _loop->restart();
        // Completions come back from the session loops as posts: the control
        // loop waits for them even when it has nothing else to do.
        auto work = asio::make_work_guard(*_loop);
        const auto drain = _start_drain(std::nullopt, true);
        _run_loop_until([&] { return drain->left.load(std::memory_order_acquire) == 0; },
                        std::chrono::steady_clock::now() + SHUTDOWN_DRAIN_TIMEOUT);
        if (const std::size_t left = drain->left.load(); left > 0)
            runtime_log().warning("engine shutdown: " + std::to_string(left)
                                  + " task(s) did not end in time; they are dropped with the loops");
    } catch (...) {
    }
    // 2. Drop the blocking pool's queue; running calls finish on their own threads.
    {
        std::lock_guard lock(_pool_mutex);
        if (_pool) {
            _pool->abandon();
            _abandoned_pools.push_back(std::move(_pool));
        }
        _pool_closed = true;
    }
    // 3. End the session loops; each closes itself on its own thread.
    for (std::size_t i = 1; i < _loops.size(); ++i) {
        if (_loops[i]->running)
            _loops[i]->context->stop();
    }
    for (std::size_t i = 1; i < _loops.size(); ++i) {
        EngineLoop& session = *_loops[i];
        if (session.running) {
            session.thread.join();
            session.running = false;
        } else {
            session.context.reset();
            session.tasks.clear();
        }
    }
    // 4. Then the control loop.
    _close_loop(control, control.tasks.empty());
}

}  // namespace brinova
