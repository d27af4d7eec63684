// One listening socket served by several session loops: each client is served
// on the loop that accepted it, clients one after another keep to a light loop
// while sessions that stay open spread over every loop, a loop that is busy is
// passed over, a loop woken while the first loop was busy for a moment leaves
// the client to it and stops being woken, a stuck first loop holds no client up
// for long, the control loop is never woken by a client, and closing the
// listener ends every loop's accepting and frees the port.
#include "proxy_worker/shared_listener.h"

#include "support/leak_probe.h"

#include <gtest/gtest.h>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <utility>
#include <string>
#include <thread>
#include <vector>

namespace brinova {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

constexpr std::size_t LOOPS = 4;
constexpr TaskGroup ACCEPT_GROUP = 3;
constexpr TaskGroup SESSION_GROUP = 2;

// A connected client that got the session's one byte and stays connected:
// its descriptor and the loop that serves it ({-1, -1} when the byte did not come).
std::pair<int, int> open_client_served_by(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char byte = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || ::recv(fd, &byte, 1, 0) != 1) {
        ::close(fd);
        return {-1, -1};
    }
    return {fd, static_cast<unsigned char>(byte)};
}

// A client that got the session's one byte and left: the loop that served it,
// -1 when the byte did not come.
int client_served_by(int port)
{
    const auto [fd, loop] = open_client_served_by(port);
    if (fd >= 0)
        ::close(fd);
    return loop;
}

bool port_is_free(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

// Whether thread `tid` sleeps waiting for events (not running, not on its way).
bool waits_for_events(pid_t tid)
{
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string where;
    return std::getline(wchan, where) && where.find("epoll_wait") != std::string::npos;
}

// Whether this kernel names the call a sleeping thread waits in: some hide it
// (wchan reads "0"), and then no test can tell that every loop is idle.
bool kernel_names_epoll_sleeps()
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return false;
    std::atomic<pid_t> tid{0};
    std::thread sleeper([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        epoll_event event{};
        ::epoll_wait(epoll, &event, 1, 1000);
    });
    bool named = false;
    for (int i = 0; i < 80 && !named; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        named = tid != 0 && waits_for_events(tid);
    }
    sleeper.join();
    ::close(epoll);
    return named;
}

// An engine with one listener on 127.0.0.1 whose sessions answer one byte, the
// number of the loop that serves them. A session may be told to hold its loop
// (block its thread) until the test lets it go. The engine stops when asked,
// closing the listener and waiting for the accepting tasks as an engine's stop does.
class ListeningEngine : public EngineRuntime {
public:
    explicit ListeningEngine(bool loops_accept) : EngineRuntime(nullptr, LOOPS), _listener(*this, ACCEPT_GROUP, SESSION_GROUP, loops_accept) {}
    ~ListeningEngine() override { _halt_thread(); }

    std::atomic<int> port{0};
    std::atomic<pid_t> control_tid{0};
    std::atomic<bool> loops_accept{false};
    std::atomic<std::size_t> accepting_left_after_close{99};
    std::atomic<bool> port_free_after_close{false};
    std::array<std::atomic<pid_t>, LOOPS + 1> loop_tids{};

    // Until every session loop sleeps waiting for events, so the next client
    // finds each of them waiting and the choice among them is the listener's.
    bool wait_until_loops_idle()
    {
        return wait_until([&] {
            for (std::size_t i = 1; i <= LOOPS; ++i)
                if (loop_tids[i] == 0 || !waits_for_events(loop_tids[i]))
                    return false;
            return true;
        });
    }

    // Loops that served, in order.
    std::vector<int> served_on() const
    {
        std::lock_guard lock(_mutex);
        return _served;
    }
    // The next session holds its loop (blocks its thread) until released.
    void hold_next_session()
    {
        std::lock_guard lock(_mutex);
        _hold_next = true;
        _held = false;
    }
    void release_held_loop()
    {
        {
            std::lock_guard lock(_mutex);
            _held = false;
        }
        _held_changed.notify_all();
    }
    // Whether a session holds its loop now.
    bool holding() const
    {
        std::lock_guard lock(_mutex);
        return _held;
    }
    SharedListener& listener() { return _listener; }
    // Sessions stay until their client closes.
    std::atomic<bool> keep_sessions_open{false};

protected:
    asio::awaitable<void> _serve() override
    {
        control_tid = ::gettid();
        on_every_loop([this](std::size_t index) { loop_tids[index] = ::gettid(); });
        asio::ip::tcp::acceptor listener(co_await asio::this_coro::executor);
        const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
        listener.open(at.protocol());
        listener.set_option(asio::socket_base::reuse_address(true));
        listener.bind(at);
        listener.listen();
        const int bound = listener.local_endpoint().port();
        _listener.start(std::move(listener), [this](asio::ip::tcp::socket client) { return _session(std::move(client)); });
        loops_accept = _listener.loops_accept();
        port = bound;
        co_await wait_for_stop();
        _listener.close();
        accepting_left_after_close = co_await wait_group_ended(ACCEPT_GROUP, 5s);
        port_free_after_close = port_is_free(bound);
        co_await cancel_group_with_timeout(SESSION_GROUP, 2s, QStringLiteral("连接清理"));
    }
    void _on_loop_closing(std::size_t index) override { _listener.release_loop(index); }

private:
    asio::awaitable<void> _session(asio::ip::tcp::socket client)
    {
        const int loop = static_cast<int>(current_loop_index());
        {
            std::unique_lock lock(_mutex);
            _served.push_back(loop);
            if (_hold_next) {
                // Busy: the loop's thread is taken until the test lets it go.
                _hold_next = false;
                _held = true;
                _held_changed.wait(lock, [this] { return !_held; });
            }
        }
        const char byte = static_cast<char>(loop);
        co_await asio::async_write(client, asio::buffer(&byte, 1), asio::use_awaitable);
        if (keep_sessions_open) {
            char ignored = 0;
            co_await client.async_read_some(asio::buffer(&ignored, 1), asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

    SharedListener _listener;
    mutable std::mutex _mutex;
    std::condition_variable _held_changed;
    bool _hold_next = false;
    bool _held = false;
    std::vector<int> _served;
};

TEST(SharedListener, ClientsOneAfterAnotherAreAllServedOnSessionLoopsAndTheStopEndsEveryLoopsAccepting)
{
    if (!kernel_names_epoll_sleeps())
        GTEST_SKIP() << "this kernel does not say where a thread sleeps (/proc/<tid>/wchan), which the test needs to "
                        "find every loop idle";
    struct Case {
        const char* name;
        bool loops_accept;
    };
    for (const Case c : {Case{"session loops accept", true}, Case{"control loop hands off", false}}) {
        SCOPED_TRACE(c.name);
        ListeningEngine engine(c.loops_accept);
        engine.start();
        ASSERT_TRUE(wait_until([&] { return engine.port != 0; }));
        EXPECT_EQ(engine.loops_accept.load(), c.loops_accept);

        // Short sessions one after the other; where the loops accept, each
        // client comes to idle loops.
        constexpr int CLIENTS = 60;
        const long control_sleeps_before = test::thread_sleep_count(engine.control_tid);
        std::map<int, int> per_loop;
        for (int i = 0; i < CLIENTS; ++i) {
            if (c.loops_accept) {
                ASSERT_TRUE(engine.wait_until_loops_idle());
            }
            ++per_loop[client_served_by(engine.port)];
        }
        const long control_wakes = test::thread_sleep_count(engine.control_tid) - control_sleeps_before;

        // Every client served, each on a session loop (never the control loop).
        EXPECT_EQ(per_loop.count(-1), 0U) << "a client was not answered";
        EXPECT_EQ(per_loop.count(0), 0U) << "a client was served on the control loop";
        EXPECT_EQ(engine.served_on().size(), static_cast<std::size_t>(CLIENTS));
        if (c.loops_accept) {
            // No client crossed the control loop, and the loop first in line
            // kept them: a light loop does not step back after each client.
            EXPECT_LE(control_wakes, 2) << "the control loop was woken by clients";
            int most = 0;
            for (const auto& [loop, served] : per_loop)
                most = std::max(most, served);
            EXPECT_GE(most, CLIENTS / 2) << "clients one after another went round the loops";
        } else {
            // The control loop accepts each client and deals them round.
            EXPECT_GT(control_wakes, 2) << "the control loop accepts each client";
            EXPECT_EQ(per_loop.size(), LOOPS);
        }

        engine.stop();
        ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
        EXPECT_EQ(engine.accepting_left_after_close.load(), 0U);
        EXPECT_TRUE(engine.port_free_after_close.load()) << "every loop's copy of the listener is closed";
        EXPECT_EQ(engine.task_count(), 0U);
    }
}

TEST(SharedListener, SessionsThatStayOpenSpreadOverEveryLoop)
{
    if (!kernel_names_epoll_sleeps())
        GTEST_SKIP() << "this kernel does not say where a thread sleeps (/proc/<tid>/wchan), which the test needs to "
                        "find every loop idle";
    // Opened one after another (each loop idle when the next comes) and all at
    // once: either way no loop is left out and none is piled on.
    struct Case {
        const char* name;
        bool at_once;
    };
    constexpr std::size_t CLIENTS = 2 * LOOPS * (SharedListener::BUSY_SESSIONS + 1);
    for (const Case c : {Case{"one after another", false}, Case{"a burst", true}}) {
        SCOPED_TRACE(c.name);
        ListeningEngine engine(true);
        engine.keep_sessions_open = true;
        engine.start();
        ASSERT_TRUE(wait_until([&] { return engine.port != 0; }));
        ASSERT_TRUE(engine.loops_accept.load());

        std::vector<std::pair<int, int>> clients(CLIENTS, {-1, -1});
        if (c.at_once) {
            std::vector<std::thread> threads;
            for (auto& client : clients)
                threads.emplace_back([&engine, &client] { client = open_client_served_by(engine.port); });
            for (auto& thread : threads)
                thread.join();
        } else {
            for (auto& client : clients) {
                ASSERT_TRUE(engine.wait_until_loops_idle());
                client = open_client_served_by(engine.port);
            }
        }
        std::map<int, std::size_t> per_loop;
        for (const auto& [fd, loop] : clients)
            ++per_loop[loop];
        EXPECT_EQ(per_loop.count(-1), 0U) << "a client was not answered";
        EXPECT_EQ(per_loop.size(), LOOPS) << "a loop took no session";
        for (const auto& [loop, served] : per_loop)
            EXPECT_LE(served, CLIENTS / 2) << "loop " << loop << " took most sessions";

        // The stop ends the open sessions too.
        engine.stop();
        ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
        EXPECT_EQ(engine.accepting_left_after_close.load(), 0U);
        EXPECT_EQ(engine.task_count(), 0U);
        for (const auto& [fd, loop] : clients)
            if (fd >= 0)
                ::close(fd);
    }
}

TEST(SharedListener, ALoopThatIsBusyIsPassedOverWhileTheOthersServe)
{
    ListeningEngine engine(true);
    engine.start();
    ASSERT_TRUE(wait_until([&] { return engine.port != 0; }));
    ASSERT_TRUE(engine.loops_accept.load());

    // The first client's session takes its loop's thread and keeps it.
    engine.hold_next_session();
    std::future<int> held = std::async(std::launch::async, [&] { return client_served_by(engine.port); });
    ASSERT_TRUE(wait_until([&] { return engine.served_on().size() == 1; }));
    const int busy = engine.served_on().front();

    // Twice as many clients as loops: each is answered, none by the busy loop.
    std::vector<int> answers;
    for (std::size_t i = 0; i < 2 * LOOPS; ++i)
        answers.push_back(client_served_by(engine.port));
    engine.release_held_loop();
    EXPECT_EQ(held.get(), busy);
    for (const int loop : answers) {
        EXPECT_NE(loop, -1);
        EXPECT_NE(loop, busy);
    }

    engine.stop();
    ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
}

TEST(SharedListener, ALoopWokenWhileTheFirstIsBusyForAMomentLeavesItTheClientAndIsNoLongerWoken)
{
    ListeningEngine engine(true);
    // The woken loop waits long before it looks again, so only the first loop
    // can take the client here. The watch looks less often than it would: the
    // rounds and the pause below fit between two looks even on a busy machine,
    // so it neither sees the engine idle nor a client waiting through two looks.
    constexpr auto LONG_LOOK = std::chrono::milliseconds(200);
    constexpr auto WATCH = 3 * SharedListener::STUCK_CHECK;
    engine.listener().set_pace({LONG_LOOK, WATCH});
    engine.start();
    ASSERT_TRUE(wait_until([&] { return engine.port != 0; }));
    ASSERT_TRUE(engine.loops_accept.load());
    ASSERT_EQ(engine.listener().loops_waiting(), LOOPS);

    // The first loop is busy with a session while a client comes: the loop the
    // system wakes instead steps out of the queue, and the client is the first
    // loop's once it is free. Each round one more loop steps out.
    int first = -1;
    auto send_the_others_out = [&] {
        for (std::size_t round = 1; round < LOOPS; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            engine.hold_next_session();
            std::future<int> holding = std::async(std::launch::async, [&] { return client_served_by(engine.port); });
            ASSERT_TRUE(wait_until([&] { return engine.holding(); }));
            if (first < 0)
                first = engine.served_on().back();
            EXPECT_EQ(engine.served_on().back(), first);
            std::future<int> next = std::async(std::launch::async, [&] { return client_served_by(engine.port); });
            ASSERT_TRUE(wait_until([&] { return engine.listener().loops_waiting() == LOOPS - round; }));
            engine.release_held_loop();
            EXPECT_EQ(holding.get(), first);
            EXPECT_EQ(next.get(), first) << "the client went to the loop that was woken";
        }
    };
    ASSERT_NO_FATAL_FAILURE(send_the_others_out());

    // No client comes: within two looks of the watch every loop waits again
    // (and the watch rests).
    ASSERT_TRUE(wait_until([&] { return engine.listener().loops_waiting() == LOOPS; }, 3 * WATCH));
    ASSERT_NO_FATAL_FAILURE(send_the_others_out());

    // Every other loop is out (and past its look): the first loop stuck with a
    // session, a client now wakes nobody, until the watch sees it wait and
    // brings the loops back; one of them takes it once it has given the first
    // loop its moment.
    ASSERT_EQ(engine.listener().loops_waiting(), 1U);
    engine.listener().set_pace({std::chrono::milliseconds(1), SharedListener::STUCK_CHECK});
    std::this_thread::sleep_for(2 * LONG_LOOK);
    engine.hold_next_session();
    std::future<int> stuck = std::async(std::launch::async, [&] { return client_served_by(engine.port); });
    ASSERT_TRUE(wait_until([&] { return engine.holding(); }));
    const int served = client_served_by(engine.port);
    EXPECT_NE(served, -1) << "a client waited for a stuck loop";
    EXPECT_NE(served, first);
    engine.release_held_loop();
    EXPECT_EQ(stuck.get(), first);

    engine.stop();
    ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
    EXPECT_EQ(engine.accepting_left_after_close.load(), 0U);
    EXPECT_EQ(engine.task_count(), 0U);
}

}  // namespace
}  // namespace brinova
