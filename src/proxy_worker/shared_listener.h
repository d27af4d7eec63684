#pragma once

#include "platform/shared_wait.h"
#include "utils/engine_runtime.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// loops, so sessions that stay open still spread over every loop.
// A client that comes while the first loop is still finishing its last session
// wakes a later loop, and the first loop finds the client too when it next
// looks. If the first loop holds no more than QUIET_SESSIONS, the woken loop
// leaves the client to it (warm, and there within microseconds) and steps out
// of the queue, so clients that come one after another wake no other loop; it
// looks again FIRST_LOOP_GRACE later, and takes the client and rejoins if it
// still waits. Loops that stepped out rejoin one at a time as the first loop
// gets busy, and all at once when a client has waited through two looks of the
// control loop's watch, STUCK_CHECK apart (a first loop that is stuck), or when
// no client came between two looks (the watch then rests: an idle engine is not
// woken for it).
// The socket stays one socket, bound once by the control loop: its errors, its
// port and its stop are the engine's as before.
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

    // A woken loop leaves the client to a first loop holding at most this many
    // sessions (one: clients come one after another).
    static constexpr std::size_t QUIET_SESSIONS = 1;

    // How long a loop woken for a client leaves it to a lightly loaded first
    // loop before taking it itself.
    static constexpr std::chrono::microseconds FIRST_LOOP_GRACE{500};
    // While loops are out of the queue, how often the control loop looks for
    // a client that nobody takes.
    static constexpr std::chrono::milliseconds STUCK_CHECK{1000};

    // The two times above; tests change them, before or while the listener serves.
    struct Pace {
        std::chrono::microseconds first_loop_grace = FIRST_LOOP_GRACE;
        std::chrono::milliseconds stuck_check = STUCK_CHECK;
    };
    void set_pace(Pace pace);

    // `accept_group`: the group of the accepting tasks (one per loop that
    // accepts); `session_group`: the sessions'. `loops_accept` false keeps the
    // accepting on the control loop.
    SharedListener(EngineRuntime& engine, TaskGroup accept_group, TaskGroup session_group, bool loops_accept = true);
    ~SharedListener();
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

    // How many session loops the system may wake for a client now. Any thread.
    std::size_t loops_waiting() const;

private:
    using SessionCount = std::atomic<std::size_t>;

    // One session loop's copy of the socket; touched only on that loop's thread
    // once its accepting task has been handed over (other loops read its count).
    struct LoopCopy {
        std::size_t loop = 0;
        std::optional<asio::ip::tcp::acceptor> acceptor;
        platform::SharedWait wait;
        // In the wake queue (under the wake-order lock).
        bool waiting = true;
        // The loop's breath between looks; the stop cuts it short.
        std::optional<asio::steady_timer> pause;
        // Clients this loop took (written by its thread only).
        std::atomic<std::uint64_t> accepted{0};
        // The sessions this loop accepted that still run. Shared with them, as
        // a session's frame may outlive the listener when its loop is torn down.
        std::shared_ptr<SessionCount> sessions = std::make_shared<SessionCount>(0);
    };

    bool _start_on_session_loops(asio::ip::tcp::acceptor& listener);
    asio::awaitable<void> _accept_on_loop(LoopCopy& copy);
    // On `copy`'s loop, after it took a client while busy: brings back a loop
    // that stepped out, and puts `copy` behind the other loops.
    void _step_behind(LoopCopy& copy);
    // On `copy`'s loop, woken for a client: whether to leave it to the first
    // loop in the wake queue, which is another, lightly loaded one that was not
    // waiting when the client came and finds it when it next looks. `copy` then
    // steps out of the queue.
    bool _leave_to_first_loop(LoopCopy& copy);
    // Puts `copy` back in the queue (the second with the lock held).
    void _rejoin(LoopCopy& copy);
    void _rejoin_locked(LoopCopy& copy);
    // Control loop, while loops are out of the queue: brings them all back when
    // a client waits through two looks, or when no client came between two
    // (the watch then rests until a loop steps out again).
    asio::awaitable<void> _watch_for_stuck_clients();
    // Sets the watch going if it rests (lock held).
    void _arm_watch_locked();
    // One session in its loop's count, from its accept until its frame is gone
    // (also when its task is dropped unrun).
    class Counted {
    public:
        explicit Counted(std::shared_ptr<SessionCount> sessions) : _sessions(std::move(sessions))
        {
            _sessions->fetch_add(1, std::memory_order_relaxed);
        }
        Counted(Counted&& other) noexcept = default;
        Counted& operator=(Counted&&) = delete;
        ~Counted()
        {
            if (_sessions)
                _sessions->fetch_sub(1, std::memory_order_relaxed);
        }

    private:
        std::shared_ptr<SessionCount> _sessions;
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
    // The loops in the wake queue in the order the system wakes them, as this
    // listener last arranged it (every change to the queue goes through here),
    // and its first loop for the loops that read it without the lock.
    mutable std::mutex _wake_order_mutex;
    std::vector<LoopCopy*> _wake_order;
    std::atomic<const LoopCopy*> _first_loop{nullptr};
    // How many loops stepped out (written under the lock).
    std::atomic<std::size_t> _loops_out{0};
    // Set (under the lock) when the copies start closing: nothing changes the
    // queue after that.
    bool _closing = false;
    // The control loop's duplicate of the socket, never waited on: the watch
    // looks through it for clients that nobody takes.
    int _watch_descriptor = -1;
    std::optional<asio::steady_timer> _watch_timer;
    bool _watch_armed = false;  // under the lock
    std::atomic<std::chrono::microseconds::rep> _first_loop_grace_us{FIRST_LOOP_GRACE.count()};
    std::atomic<std::chrono::milliseconds::rep> _stuck_check_ms{STUCK_CHECK.count()};
    // The control loop's listener when it accepts itself.
    std::optional<asio::ip::tcp::acceptor> _control;
};

}  // namespace brinova
