// One listening socket served by several session loops: each client is served
// on the loop that accepted it, every loop takes its turn, a loop that is busy
// is passed over, the control loop is never woken by a client, and closing
// the listener ends every loop's accepting and frees the port.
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
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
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

// A connected client that got the session's one byte; -1 when it did not come.
int client_served_by(int port)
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
        return -1;
    }
    ::close(fd);
    return static_cast<unsigned char>(byte);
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

long sleeps_of(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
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
    std::promise<void> release_held_loop;

    // Loops that served, in order.
    std::vector<int> served_on() const
    {
        std::lock_guard lock(_mutex);
        return _served;
    }
    // The next session holds its loop until release_held_loop is set.
    void hold_next_session() { _hold_next = true; }

protected:
    asio::awaitable<void> _serve() override
    {
        control_tid = ::gettid();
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
            std::lock_guard lock(_mutex);
            _served.push_back(loop);
        }
        if (_hold_next.exchange(false)) {
            // Busy: the loop's thread is taken until the test lets it go.
            release_held_loop.get_future().wait();
        }
        const char byte = static_cast<char>(loop);
        co_await asio::async_write(client, asio::buffer(&byte, 1), asio::use_awaitable);
    }

    SharedListener _listener;
    std::atomic<bool> _hold_next{false};
    mutable std::mutex _mutex;
    std::vector<int> _served;
};

TEST(SharedListener, ClientsAreServedOnSessionLoopsInTurnAndTheStopEndsEveryLoopsAccepting)
{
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

        // Clients one after the other until every session loop has served
        // some (idle loops take them in turn; on a loaded machine a loop that
        // is not waiting at that moment is passed over).
        const long control_sleeps_before = sleeps_of(engine.control_tid);
        std::set<int> loops_used;
        int clients = 0, unanswered = 0;
        while ((loops_used.size() < LOOPS || clients < 24) && clients < 2000) {
            const int loop = client_served_by(engine.port);
            unanswered += loop < 0;
            loops_used.insert(loop);
            ++clients;
        }
        const long control_wakes = sleeps_of(engine.control_tid) - control_sleeps_before;

        // Every client served, each on a session loop (never the control
        // loop), and every session loop took clients.
        EXPECT_EQ(unanswered, 0);
        EXPECT_EQ(loops_used, (std::set<int>{1, 2, 3, 4}));
        EXPECT_EQ(engine.served_on().size(), static_cast<std::size_t>(clients));
        if (c.loops_accept) {
            // No client crossed the control loop.
            EXPECT_LE(control_wakes, 2) << "the control loop was woken by clients";
        } else {
            EXPECT_GT(control_wakes, 2) << "the control loop accepts each client";
        }

        engine.stop();
        ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
        EXPECT_EQ(engine.accepting_left_after_close.load(), 0U);
        EXPECT_TRUE(engine.port_free_after_close.load()) << "every loop's copy of the listener is closed";
        EXPECT_EQ(engine.task_count(), 0U);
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
    engine.release_held_loop.set_value();
    EXPECT_EQ(held.get(), busy);
    for (const int loop : answers) {
        EXPECT_NE(loop, -1);
        EXPECT_NE(loop, busy);
    }

    engine.stop();
    ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
}

}  // namespace
}  // namespace brinova
