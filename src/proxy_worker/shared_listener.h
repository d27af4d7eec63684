#pragma once

#include "platform/shared_wait.h"
#include "utils/engine_runtime.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brinova {

// One listening socket of an engine whose clients are served on the session
// loops. Each session loop waits on the socket itself, through a duplicate
// descriptor, and the system wakes one waiting loop per client; that loop
// accepts and serves the client, so a client costs no hand-off between threads
// (no wake-up of the control loop, no post to the session loop).
// The system wakes the first loop in its queue that is waiting, so a loop busy
// at that moment is skipped. A loop stays first while it is lightly loaded, so
// clients that come one after another keep finding the same warm loop; once it
// holds BUSY_SESSIONS sessions, a client it takes sends it behind the other
// loops, so sessions that stay open still spread over every loop. The socket
// stays one socket, bound once by the control loop: its errors, its port and
// its stop are the engine's as before.
//
// Where that cannot be had (one loop, or the system cannot make the waits
// exclusive) the control loop accepts and hands each client to the session
// loops in turn.
class SharedListener {
public:
    // Runs one client's session on the loop it is called on.
    using Session = std::function<asio::awaitable<void>(asio::ip::tcp::socket client)>;

    // A loop that already holds this many sessions when it takes a client
    // steps behind the other loops.
    static constexpr std::size_t BUSY_SESSIONS = 3;

    // `accept_group`: the group of the accepting tasks (one per loop that
    // accepts); `session_group`: the sessions'. `loops_accept` false keeps the
    // accepting on the control loop.
    SharedListener(EngineRuntime& engine, TaskGroup accept_group, TaskGroup session_group, bool loops_accept = true);
    SharedListener(const SharedListener&) = delete;
    SharedListener& operator=(const SharedListener&) = delete;

    // Control loop: takes over `listener` (open and listening) and serves its
    // clients with `session`.
    void start(asio::ip::tcp::acceptor listener, Session session);

    // Control loop: closes the listener. Each loop closes its own copy on its
    // own thread (posted behind whatever is queued there); the socket is gone
    // with the last copy. The accepting tasks then end; wait for `accept_group`.
    void close();

    // On loop `index`'s thread while that loop closes: drops what of the
    // listener belongs to that loop.
    void release_loop(std::size_t index);

    // After start: whether the session loops accept themselves.
    bool loops_accept() const { return !_copies.empty(); }

private:
    // One session loop's copy of the socket; touched only on that loop's thread
    // once its accepting task has been handed over.
    struct LoopCopy {
        std::size_t loop = 0;
        std::optional<asio::ip::tcp::acceptor> acceptor;
        platform::SharedWait wait;
        // The sessions this loop accepted that still run. Shared with them, as
        // a session's frame may outlive the listener when its loop is torn down.
        std::shared_ptr<std::size_t> sessions = std::make_shared<std::size_t>(0);
    };

    bool _start_on_session_loops(asio::ip::tcp::acceptor& listener);
    asio::awaitable<void> _accept_on_loop(LoopCopy& copy);
    // One session in its loop's count, from its accept until its frame is gone
    // (also when its task is dropped unrun).
    class Counted {
    public:
        explicit Counted(std::shared_ptr<std::size_t> sessions) : _sessions(std::move(sessions)) { ++*_sessions; }
        Counted(Counted&& other) noexcept = default;
        Counted& operator=(Counted&&) = delete;
        ~Counted()
        {
            if (_sessions)
                --*_sessions;
        }

    private:
        std::shared_ptr<std::size_t> _sessions;
    };
    static asio::awaitable<void> _counted(asio::awaitable<void> session, Counted counted);
    asio::awaitable<void> _accept_and_hand_off();

    EngineRuntime& _engine;
    const TaskGroup _accept_group;
    const TaskGroup _session_group;
    const bool _may_use_loops;
    Session _session;
    // Fixed once started.
    std::vector<std::unique_ptr<LoopCopy>> _copies;
    // The control loop's listener when it accepts itself.
    std::optional<asio::ip::tcp::acceptor> _control;
};

}  // namespace brinova
