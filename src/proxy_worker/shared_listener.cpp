#include "proxy_worker/shared_listener.h"

#include "platform/descriptors.h"
#include "proxy_worker/client_acceptor.h"
#include "utils/log.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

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
    // (a plain close would not while the copies keep the socket open).
    std::error_code ignored;
    platform::close_descriptor(listener.release(ignored));
    _copies = std::move(copies);
    for (auto& copy : _copies)
        _engine.spawn_task_on(copy->loop, _accept_on_loop(*copy), _accept_group);
    return true;
}

asio::awaitable<void> SharedListener::_accept_on_loop(LoopCopy& copy)
{
    asio::steady_timer backoff(co_await asio::this_coro::executor);
    for (;;) {
        std::optional<asio::ip::tcp::socket> client = co_await accept_next_client(*copy.acceptor, backoff);
        if (!client)
            co_return;
        // A loaded loop lets the next client wake another waiting loop first;
        // a light one stays first and keeps its caches warm. The count is this
        // loop's own (no other thread touches it), so the choice costs no lock
        // and an idle machine no system call. A stop that closed the copy
        // meanwhile (it runs on this loop too) has freed its number.
        if (*copy.sessions >= BUSY_SESSIONS && copy.acceptor->is_open() && !platform::requeue_wait(copy.wait))
            listener_log().warning("listener: a session loop's wait is no longer exclusive");
        _engine.spawn_task(_counted(_session(std::move(*client)), Counted(copy.sessions)), _session_group);
    }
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
    _engine.on_every_loop([this](std::size_t index) {
        for (auto& copy : _copies) {
            std::error_code ignored_here;
            if (copy->loop == index && copy->acceptor)
                copy->acceptor->close(ignored_here);
        }
    });
}

void SharedListener::release_loop(std::size_t index)
{
    if (index == 0)
        _control.reset();
    for (auto& copy : _copies)
        if (copy->loop == index)
            copy->acceptor.reset();
}

}  // namespace brinova
