// Clients that reset, speak another protocol or flood: the engines answer them
// and go on serving, and the test process keeps the default SIGPIPE action, as
// a program that forgot to ignore it would.
#include "pool_test_support.h"
#include "proxy_worker/multi_port_proxy_worker.h"
#include "proxy_worker/client_timeouts.h"
#include "proxy_worker_fixture.h"
#include "support/leak_probe.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace {

using namespace proxy_test;
using brinova::MultiPortProxyWorker;
using brinova::test::ServerThread;

// Writes without pause to every connection until the peer goes away.
asio::awaitable<void> flood_connection(asio::ip::tcp::socket s)
{
    // The chunk lives in the coroutine frame, so the buffer stays valid while a write is
    // suspended.
    const std::string chunk(64 * 1024, 'f');
    for (;;) {
        // The completion token hands the error back as a value. A reset by the client is the
        // expected end here, and it leaves the loop without an exception.
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), brinova::test::as_tuple_awaitable);
        if (ec)
            co_return;
    }
}

// Taking the shared pointer by value keeps the acceptor alive in the coroutine frame after
// start_flood_server has returned. Each connection runs in a detached coroutine that owns its
// socket, so a peer that stops reading does not hold up the next accept.
asio::awaitable<void> flood_accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor)
{
    for (;;) {
        auto [ec, s] = co_await acceptor->async_accept(brinova::test::as_tuple_awaitable);
        if (ec)
            co_return;
        asio::co_spawn(acceptor->get_executor(), flood_connection(std::move(s)), asio::detached);
    }
}

// Binds to port 0 and reads the chosen port back, so parallel test runs do not collide. The accept
// loop is only queued here and runs once the io_context does. The signature is the one
// ServerThread takes for its start function.
unsigned short start_flood_server(asio::io_context& io)
{
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    asio::co_spawn(io, flood_accept(acceptor), asio::detached);
    return acceptor->local_endpoint().port();
}

// Ends the connection with a reset (RST) instead of an orderly close.
void reset_close(int fd)
{
    // Linger switched on with a time of zero makes close discard unsent data and send the reset at
    // once.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

// A null new action makes sigaction report the present one without changing it.
bool sigpipe_is_default()
{
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

brinova::MultiPortPoolOptions pool_options(unsigned short dns_port)
{
    brinova::MultiPortPoolOptions o;
    brinova::test::ask_only_own_resolvers(o, {"127.0.0.1"});
    o.use_tracker = false;
    o.dns_port = dns_port;
    o.session_loops = brinova::test::suite_session_loops();
    return o;
}

// The three-channel pool over loopback, started and stopped with the object.
struct RunningPool {
    // The default reply time-out suits tests without UDP. The flood test passes 20000 ms so that
    // its exchanges stay open while they are counted.
    explicit RunningPool(std::chrono::milliseconds udp_timeout = std::chrono::milliseconds(1500))
    {
        auto options = pool_options(dns.port());
        options.udp_reply_timeout = udp_timeout;
        brinova::SelectedNic lo;
        lo.name = "lo-a";
        lo.ip = "127.0.0.1";
        lo.iftype = 6;
        pool = std::make_unique<MultiPortProxyWorker>(std::vector<brinova::SelectedNic>{lo}, "127.0.0.1", 0, 0, 0,
                                                      false, std::nullopt, nullptr, std::move(options));
        // Attached before start, so that a started_ok sent early is not missed by the tests that
        // wait for it.
        recorder = std::make_unique<brinova::test::PoolRecorder>(*pool);
        pool->start();
    }
    ~RunningPool()
    {
        // The pool has to come to rest before the members are destroyed, since it may still be
        // using the DNS responder. The wait is bounded so that a hung pool cannot block the test
        // run for good.
        pool->stop();
        pool->wait(10000);
    }
    // The pool was given 0 as its ports, so the number has to be asked for. The tests do this
    // after they have seen started_ok.
    int port() const { return pool->listen_ports().at("aggregation"); }

    // The declaration order carries meaning. The responder is built first, so its port is known in
    // the constructor body, and destroyed last. The recorder refers to the pool and therefore goes
    // before it.
    ServerThread dns{"", [](asio::io_context& io) {
                         return brinova::test::start_dns_responder(io, "127.0.0.1", 0, "127.0.0.1");
                     }};
    std::unique_ptr<MultiPortProxyWorker> pool;
    std::unique_ptr<brinova::test::PoolRecorder> recorder;
};

}  // namespace

TEST(HostileClients, ResetsWhileDataFlowsNeverEndTheProcess)
{
    // By default a write to a reset connection raises SIGPIPE and ends the process, so surviving
    // the rounds is itself the proof. Were the signal ignored, the test would pass without showing
    // anything.
    ASSERT_TRUE(sigpipe_is_default()) << "the test must run where SIGPIPE still ends a process";
    ServerThread flood("", start_flood_server);
    RunningProxy proxy({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(proxy.start());
    RunningPool pool;
    ASSERT_TRUE(pool.recorder->wait_for("started_ok"));

    const std::string target = "127.0.0.1:" + std::to_string(flood.port());
    struct Path {
        const char* what;
        std::function<int()> open;  // a connection through which the flood arrives
    };
    const auto socks_through = [&](int port) {
        std::string reply;
        const int fd = socks5_open(port, socks5_connect_request("127.0.0.1", flood.port(), false), reply);
        return reply == std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) ? fd : -1;
    };
    const Path paths[] = {
        {"SOCKS5", [&] { return socks_through(proxy.socks_port()); }},
        {"HTTP CONNECT",
         [&] {
             const int fd = connect_tcp(proxy.http_port());
             send_text(fd, "CONNECT " + target + " HTTP/1.1\r\n\r\n");
             // The 61 bytes are the whole reply head: 37 for the status line, 22 for the
             // Proxy-Agent line and 2 for the empty line. Reading exactly that many leaves the
             // flood as the next thing to read.
             return read_exactly(fd, 61).rfind("HTTP/1.1 200 ", 0) == 0 ? fd : -1;
         }},
        {"pool SOCKS5", [&] { return socks_through(pool.port()); }},
    };
    for (const auto& path : paths) {
        for (int round = 0; round < 150; ++round) {
            const int fd = path.open();
            ASSERT_GE(fd, 0) << path.what << " round " << round;
            // Both directions are busy when the client resets: it takes the flood
            // as fast as it comes and sends as well.
            ASSERT_EQ(read_exactly(fd, 1024).size(), 1024U) << path.what;
            // The busy phase lasts 2 to 6 ms depending on the round, so the resets hit the engines
            // at different points of their reads and writes.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 + round % 5);
            char buf[65536];
            // Neither call blocks, so the loop keeps to its time even when one direction is stuck.
            // MSG_NOSIGNAL covers the test's own send, so that a fatal SIGPIPE cannot come from
            // here.
            while (std::chrono::steady_clock::now() < until) {
                (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                (void)::send(fd, buf, 512, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            reset_close(fd);
        }
    }
    // Still alive and still serving on every path.
    for (const auto& path : paths) {
        const int fd = path.open();
        ASSERT_GE(fd, 0) << path.what;
        EXPECT_EQ(read_exactly(fd, 100).size(), 100U) << path.what;
        ::close(fd);
    }
}

TEST(HostileClients, GreetingsOfAnotherProtocolAreClosedUnanswered)
{
    RunningProxy proxy({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(proxy.start());
    RunningPool pool;
    ASSERT_TRUE(pool.recorder->wait_for("started_ok"));
    const std::string socks4_connect("\x04\x01\x00\x50\x7f\x00\x00\x01user\x00", 13);
    for (const int port : {proxy.socks_port(), pool.port()}) {
        // The first bytes are 4, 0 and 'G', none of them 5. The second greeting would be a valid
        // one with version 5 in front, so there the version alone decides.
        for (const std::string& greeting : {socks4_connect, std::string("\x00\x01\x00", 3), std::string("GET / HTTP/1.1\r\n\r\n")}) {
            const int fd = connect_tcp(port);
            ASSERT_GE(fd, 0);
            send_text(fd, greeting);
            EXPECT_EQ(read_until_close(fd), "") << "port " << port << " greeting byte " << int(greeting[0]);
            ::close(fd);
        }
    }
}

TEST(HostileClients, AGreetingThatOffersNoMethodIsRefused)
{
    RunningProxy proxy({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(proxy.start());
    RunningPool pool;
    ASSERT_TRUE(pool.recorder->wait_for("started_ok"));
    for (const int port : {proxy.socks_port(), pool.port()}) {
        const int fd = connect_tcp(port);
        ASSERT_GE(fd, 0);
        // Version 5, no method at all, then what a request would look like.
        send_text(fd, std::string("\x05\x00", 2) + socks5_connect_request("127.0.0.1", 80, false));
        // 05 ff is the SOCKS5 answer for "no acceptable method". Reading up to the close shows
        // that the request sent along with the greeting got no reply of its own.
        EXPECT_EQ(read_until_close(fd), std::string("\x05\xff", 2)) << "port " << port;
        ::close(fd);
    }
}

TEST(HostileClients, ClientsThatNeverFinishTheirRequestAreClosedAfterTheHandshakeLimit)
{
    RunningProxy proxy({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(proxy.start());
    RunningPool pool;
    ASSERT_TRUE(pool.recorder->wait_for("started_ok"));
    struct Client {
        const char* what;
        int port;
        std::string sends;
        std::string answer;  // what comes back before the close
    };
    const std::string method("\x05\x00", 2);
    const std::vector<Client> clients = {
        {"proxy: connects and says nothing", proxy.socks_port(), "", ""},
        {"proxy: half a greeting", proxy.socks_port(), std::string("\x05", 1), ""},
        {"proxy: greeting, half a request", proxy.socks_port(), std::string("\x05\x01\x00\x05\x01\x00\x03\x09exa", 11),
         method},
        {"pool: connects and says nothing", pool.port(), "", ""},
        {"pool: greeting, half a request", pool.port(), std::string("\x05\x01\x00\x05\x01", 5), method},
    };
    // All clients connect before the first is read, so their limits run side by side and the test
    // lasts about one handshake limit instead of five.
    std::vector<int> fds;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& c : clients) {
        fds.push_back(connect_tcp(c.port));
        ASSERT_GE(fds.back(), 0) << c.what;
        if (!c.sends.empty())
            send_text(fds.back(), c.sends);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(read_until_close(fds[i]), clients[i].answer) << clients[i].what;
        const auto held = std::chrono::steady_clock::now() - start;
        // The clock started before the first connect, so the time held covers each client's whole
        // wait. The 200 ms below and 3 s above leave room for timer and scheduling differences.
        EXPECT_GE(held, brinova::SOCKS5_REQUEST_TIMEOUT - std::chrono::milliseconds(200)) << clients[i].what;
        EXPECT_LT(held, brinova::SOCKS5_REQUEST_TIMEOUT + std::chrono::seconds(3)) << clients[i].what;
        ::close(fds[i]);
    }
    // Closed without a word in the log (only the start line is there).
    EXPECT_EQ(proxy.of("log").size(), 1) << proxy.of("log").join("\n").toStdString();
}

TEST(HostileClients, RequestsOfAnotherVersionGetNoReplyBeyondTheMethod)
{
    RunningProxy proxy({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(proxy.start());
    RunningPool pool;
    ASSERT_TRUE(pool.recorder->wait_for("started_ok"));
    const std::string method_reply("\x05\x00", 2);
    for (const int port : {proxy.socks_port(), pool.port()}) {
        for (const char version : {'\x04', '\x00', '\x06'}) {
            // A CONNECT to 127.0.0.1:80 whose request carries a version other than 5.
            const std::string request = std::string("\x05\x01\x00", 3) + version
                + std::string("\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 9);
            const int fd = connect_tcp(port);
            ASSERT_GE(fd, 0);
            send_text(fd, request);
            EXPECT_EQ(read_until_close(fd), method_reply) << "port " << port << " version " << int(version);
            ::close(fd);
        }
    }
}

TEST(HostileClients, UdpAssociateFloodHoldsABoundedNumberOfExchanges)
{
    // Replies never come, so every exchange waits its whole time-out.
    asio::io_context io;
    // The socket is bound but does not answer. Without it the datagrams would meet a closed port,
    // and the resulting ICMP error could end an exchange early.
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto silent_port = silent.local_endpoint().port();

    // The time-out must outlast the sending and the counting below, or exchanges would expire and
    // make room for further ones.
    RunningPool pool(std::chrono::milliseconds(20000));
    ASSERT_TRUE(pool.recorder->wait_for("started_ok"));
    // In SOCKS5 a UDP association ends with its TCP connection, so this client has to stay in
    // scope until the counts are taken.
    brinova::test::SocksClient control(static_cast<unsigned short>(pool.port()));
    const auto answer = control.connect_ipv4("0.0.0.0", 0, 0x03);
    ASSERT_EQ(answer.reply.size(), 10U);
    // The last two bytes of the ten-byte IPv4 reply are the relay's port, high byte first: 0x13
    // and 0x38 give 4920.
    const auto relay_port = static_cast<unsigned short>((answer.reply[8] << 8) | answer.reply[9]);
    const asio::ip::udp::endpoint relay(asio::ip::make_address_v4("127.0.0.1"), relay_port);

    // Taken after the association is set up and before the client socket opens, so the difference
    // later is the exchanges' sockets plus that one.
    const std::size_t before = brinova::test::open_udp_socket_count();
    // Four times the bound means that at least three quarters of the datagrams must be dropped.
    const std::size_t flood = 4 * brinova::MAX_UDP_EXCHANGES_PER_ASSOCIATION;
    asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto datagram = brinova::test::udp_datagram_ipv4("127.0.0.1", silent_port, "x");
    for (std::size_t i = 0; i < flood; ++i) {
        client.send_to(asio::buffer(datagram), relay);
        if (i % 64 == 63)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the relay keep up
    }
    // Wait until the relay has taken what it will; then count what it holds.
    std::size_t forwarded = 0;
    // With an empty queue receive_from now returns an error at once instead of blocking, and the
    // loop counts that as an idle turn.
    silent.non_blocking(true);
    std::array<char, 64> sink{};
    // Ends after 40 empty turns in a row, 25 ms apart, which is about one second of silence. Each
    // datagram that arrives starts the count again.
    for (int idle = 0; idle < 40;) {
        std::error_code ec;
        asio::ip::udp::endpoint from;
        if (silent.receive_from(asio::buffer(sink), from, 0, ec) > 0 && !ec) {
            ++forwarded;
            idle = 0;
        } else {
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    const std::size_t held = brinova::test::open_udp_socket_count() - before - 1;  // less the client's own socket
    EXPECT_LE(held, brinova::MAX_UDP_EXCHANGES_PER_ASSOCIATION);
    EXPECT_LE(forwarded, brinova::MAX_UDP_EXCHANGES_PER_ASSOCIATION);
    EXPECT_GE(forwarded, brinova::MAX_UDP_EXCHANGES_PER_ASSOCIATION / 2);  // the bound drops, not the relay
}
