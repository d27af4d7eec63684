#include "proxy_worker/shared_listener.h"

#include "platform/descriptors.h"
#include "proxy_worker/client_acceptor.h"
#include "utils/log.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace brinova {
namespace {

const Logger& listener_log()
{
    static const Logger log("proxy_worker.shared_listener");
    return log;
}

}  // namespace

SharedListener::SharedListener(EngineRuntime& engine, TaskGroup accept_group, TaskGroup session_group,
                               bool loops_accept)
    : _engine(engine), _accept_group(accept_group), _session_group(session_group), _may_use_loops(loops_accept)
{
}

SharedListener::~SharedListener()
{
    if (_watch_descriptor >= 0)
        platform::close_descriptor(_watch_descriptor);
}

void SharedListener::set_pace(Pace pace)
{
    _first_loop_grace_us = pace.first_loop_grace.count();
    _stuck_check_ms = pace.stuck_check.count();
}

std::size_t SharedListener::loops_waiting() const
{
    std::lock_guard lock(_wake_order_mutex);
    return _wake_order.size();
}

void SharedListener::start(asio::ip::tcp::acceptor listener, Session session)
{
    _session = std::move(session);
    if (_may_use_loops && _start_on_session_loops(listener))
        return;
    _control.emplace(std::move(listener));
    _engine.spawn_task(_accept_and_hand_off(), _accept_group);
}

bool SharedListener::_start_on_session_loops(asio::ip::tcp::acceptor& listener)
{
    const std::vector<std::size_t> loops = _engine.serving_session_loops();
    if (loops.empty())
        return false;
    std::vector<std::unique_ptr<LoopCopy>> copies;
    for (std::size_t index : loops) {
        auto copy = std::make_unique<LoopCopy>();
        copy->loop = index;
        const int fd = platform::duplicate_descriptor(listener.native_handle());
        if (fd < 0)
            return false;
        // Registered with that loop's readiness set; the loop itself has no
        // operation on it until its accepting task starts.
        std::error_code ec;
        copy->acceptor.emplace(_engine.loop_executor(index));
        copy->acceptor->assign(asio::ip::tcp::v4(), fd, ec);
        if (ec) {
            platform::close_descriptor(fd);
            return false;
        }
        const std::optional<platform::SharedWait> wait = platform::make_wait_exclusive(fd);
        if (!wait) {
            // The copies made so far close with `copies`; the control loop accepts.
            listener_log().warning("listener: session loops cannot share the wait; the control loop accepts");
            return false;
        }
        copy->wait = *wait;
        copies.push_back(std::move(copy));
    }
    // The control loop lets go of the socket: its registration would wake it for
    // every client. release() takes it out of the control loop's readiness set
    // (a plain close would not while the copies keep the socket open). It keeps
    // the descriptor, unregistered, for the watch.
    std::error_code ignored;
    _watch_descriptor = listener.release(ignored);
    _watch_timer.emplace(_engine.executor());
    _copies = std::move(copies);
    // Each copy's registration was made again in turn, so the system wakes
    // them in this order.
    for (const auto& copy : _copies)
        _wake_order.push_back(copy.get());
    _first_loop.store(_wake_order.front(), std::memory_order_release);
    for (auto& copy : _copies)
        _engine.spawn_task_on(copy->loop, _accept_on_loop(*copy), _accept_group);
    _engine.spawn_task(_watch_for_stuck_clients(), _accept_group);
    return true;
}

asio::awaitable<void> SharedListener::_accept_on_loop(LoopCopy& copy)
{
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer& pause = copy.pause.emplace(executor);
    // Clients are taken without waiting (the wait is on readiness, below), so
    // the loop decides after each wake-up whether to take one at all. Whatever
    // happened meanwhile, the loop looks for a client before it waits again:
    // a wake-up it was not waiting for is never lost.
    std::error_code ec;
    copy.acceptor->non_blocking(true, ec);
    if (ec) {
        listener_log().warning("listener: a session loop cannot take clients without waiting: " + ec.message());
        co_return;
    }
    bool left_to_first = false;
    for (;;) {
        if (!copy.acceptor || !copy.acceptor->is_open())
            co_return;
        asio::ip::tcp::socket client(executor);
        copy.acceptor->accept(client, ec);
        if (!ec) {
            copy.accepted.fetch_add(1, std::memory_order_relaxed);
            prepare_accepted_client(client);
            // The first loop did not take it in time: this loop serves again.
            if (left_to_first)
                _rejoin(copy);
            left_to_first = false;
            // A loaded loop lets the next client wake another loop first; a
            // light one stays first and keeps its caches warm. The count is
            // this loop's own, so the choice costs an idle machine no system call.
            if (copy.sessions->load(std::memory_order_relaxed) >= BUSY_SESSIONS)
                _step_behind(copy);
            _engine.spawn_task(_counted(_session(std::move(client)), Counted(copy.sessions)), _session_group);
            // The session starts before the loop looks for another client.
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        std::chrono::steady_clock::duration breath = std::chrono::milliseconds(20);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            left_to_first = false;
            auto [wait_ec] = co_await copy.acceptor->async_wait(asio::ip::tcp::acceptor::wait_read,
                                                                asio::experimental::as_tuple(asio::use_awaitable));
            if (wait_ec == asio::error::operation_aborted || !copy.acceptor || !copy.acceptor->is_open())
                co_return;
            if (!wait_ec) {
                if (!_leave_to_first_loop(copy))
                    continue;
                // Looks once more in a moment, for the client the first loop
                // should have taken by then.
                left_to_first = true;
                breath = std::chrono::microseconds(_first_loop_grace_us.load(std::memory_order_relaxed));
            }
        } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            co_return;
        }
        // Otherwise out of descriptors and the like: the loop breathes and goes on.
        pause.expires_after(breath);
        auto [pause_ec] = co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (pause_ec)
            co_return;
    }
}

void SharedListener::_step_behind(LoopCopy& copy)
{
    // Its own registration: only this thread closes the copy, and a stop that
    // closed it meanwhile (it runs on this loop too) has freed its number.
    if (!copy.acceptor->is_open())
        return;
    // One loop that stepped out comes back with each busy client, so sessions
    // spread as the load grows; it joins ahead of this one.
    if (_loops_out.load(std::memory_order_relaxed) > 0) {
        std::lock_guard lock(_wake_order_mutex);
        for (const auto& other : _copies)
            if (!_closing && !other->waiting) {
                _rejoin_locked(*other);
                break;
            }
    }
    if (!platform::requeue_wait(copy.wait))
        listener_log().warning("listener: a session loop's wait is no longer exclusive");
    std::lock_guard lock(_wake_order_mutex);
    if (_closing)
        return;
    std::erase(_wake_order, &copy);
    _wake_order.push_back(&copy);
    _first_loop.store(_wake_order.front(), std::memory_order_release);
}

bool SharedListener::_leave_to_first_loop(LoopCopy& copy)
{
    // The system wakes a loop only when every loop before it in the queue was
    // busy, and each of those finds the client when it next looks. A first
    // loop that is finishing its one session looks again within microseconds;
    // one that serves more is left alone, as clients then come faster than one
    // loop would like (and a loop stepping out and back costs system calls).
    const LoopCopy* first = _first_loop.load(std::memory_order_acquire);
    if (first == nullptr || first == &copy || first->sessions->load(std::memory_order_relaxed) > QUIET_SESSIONS)
        return false;
    std::lock_guard lock(_wake_order_mutex);
    if (_closing || _wake_order.empty() || _wake_order.front() == &copy)
        return false;
    if (copy.waiting && platform::leave_wait(copy.wait)) {
        copy.waiting = false;
        std::erase(_wake_order, &copy);
        _loops_out.store(_copies.size() - _wake_order.size(), std::memory_order_relaxed);
        _arm_watch_locked();
    }
    return true;
}

void SharedListener::_rejoin(LoopCopy& copy)
{
    std::lock_guard lock(_wake_order_mutex);
    if (!_closing)
        _rejoin_locked(copy);
}

void SharedListener::_rejoin_locked(LoopCopy& copy)
{
    if (copy.waiting)
        return;
    if (!platform::rejoin_wait(copy.wait))
        listener_log().warning("listener: a session loop's wait is no longer exclusive");
    copy.waiting = true;
    _wake_order.push_back(&copy);
    _loops_out.store(_copies.size() - _wake_order.size(), std::memory_order_relaxed);
    _first_loop.store(_wake_order.front(), std::memory_order_release);
}

asio::awaitable<void> SharedListener::_watch_for_stuck_clients()
{
    // With no loop out the watch sleeps without a deadline; a loop that steps
    // out sets it going (_arm_watch_locked).
    _watch_timer->expires_at(asio::steady_timer::time_point::max());
    bool waited_before = false;
    std::uint64_t accepted_before = 0;
    for (;;) {
        auto [ec] = co_await _watch_timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (!_watch_timer || _watch_descriptor < 0)
            co_return;
        if (ec)
            continue;  // set going: its time changed
        std::uint64_t accepted = 0;
        for (const auto& copy : _copies)
            accepted += copy->accepted.load(std::memory_order_relaxed);
        std::lock_guard lock(_wake_order_mutex);
        if (_closing)
            co_return;
        // Only a client that waited through two looks counts: the first loop
        // takes a client within microseconds when it is not stuck.
        const bool waits = platform::has_waiting_client(_watch_descriptor);
        const bool idle = !waits && accepted == accepted_before;
        if ((waits && waited_before) || idle) {
            // A stuck first loop: every loop serves again. No client since
            // the last look: the loops wait again too, so the watch can rest.
            if (!idle)
                listener_log().warning("listener: a client waited through two looks; every session loop waits again");
            for (const auto& copy : _copies)
                _rejoin_locked(*copy);
        }
        waited_before = waits && !waited_before;
        accepted_before = accepted;
        if (_loops_out.load(std::memory_order_relaxed) > 0) {
            _watch_timer->expires_after(std::chrono::milliseconds(_stuck_check_ms.load(std::memory_order_relaxed)));
        } else {
            _watch_armed = false;
            _watch_timer->expires_at(asio::steady_timer::time_point::max());
        }
    }
}

void SharedListener::_arm_watch_locked()
{
    if (_watch_armed)
        return;
    _watch_armed = true;
    _engine.post_to_loop([this] {
        if (_watch_timer && _watch_descriptor >= 0)
            _watch_timer->expires_after(std::chrono::milliseconds(_stuck_check_ms.load(std::memory_order_relaxed)));
    });
}

asio::awaitable<void> SharedListener::_counted(asio::awaitable<void> session, Counted /*counted*/)
{
    co_await std::move(session);
}

asio::awaitable<void> SharedListener::_accept_and_hand_off()
{
    asio::steady_timer backoff(co_await asio::this_coro::executor);
    for (;;) {
        // The client's socket is born on the session loop that serves it.
        const std::size_t loop = _engine.next_session_loop();
        std::optional<asio::ip::tcp::socket> client =
            co_await accept_next_client(*_control, backoff, _engine.loop_executor(loop));
        if (!client)
            co_return;
        _engine.spawn_task_on(loop, _session(std::move(*client)), _session_group);
    }
}

void SharedListener::close()
{
    std::error_code ignored;
    if (_control)
        _control->close(ignored);
    if (_copies.empty())
        return;
    {
        std::lock_guard lock(_wake_order_mutex);
        _closing = true;
    }
    if (_watch_timer)
        _watch_timer->cancel();
    if (_watch_descriptor >= 0) {
        platform::close_descriptor(_watch_descriptor);
        _watch_descriptor = -1;
    }
    _engine.on_every_loop([this](std::size_t index) {
        for (auto& copy : _copies) {
            std::error_code ignored_here;
            if (copy->loop != index)
                continue;
            if (copy->acceptor)
                copy->acceptor->close(ignored_here);
            if (copy->pause)
                copy->pause->cancel();
        }
    });
}

void SharedListener::release_loop(std::size_t index)
{
    {
        std::lock_guard lock(_wake_order_mutex);
        _closing = true;
    }
    if (index == 0) {
        _control.reset();
        if (_watch_descriptor >= 0) {
            platform::close_descriptor(_watch_descriptor);
            _watch_descriptor = -1;
        }
        _watch_timer.reset();
    }
    for (auto& copy : _copies)
        if (copy->loop == index) {
            copy->pause.reset();
            copy->acceptor.reset();
        }
}

}  // namespace brinova
