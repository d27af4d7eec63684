#include "proxy_worker/multi_port_proxy_worker.h"
#include "proxy_worker/socks5_udp_header.h"
#include "pool_test_support.h"
#include "support/leak_probe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/fsuid.h>
#include <unistd.h>

namespace brinova {
namespace {

using test::PoolRecorder;
using test::ServerThread;
using test::SocksClient;

// The defaults describe a wired adapter: the grouping cases expect type 6 on the ethernet channel.
// An empty ip is enough where the pool is only constructed; tests that carry traffic pass
// 127.0.0.1.
SelectedNic nic(const std::string& name, int iftype = 6, const std::string& ip = {}, bool is_ppp = false)
{
    SelectedNic n;
    n.name = name;
    n.ip = ip;
    n.iftype = iftype;
    n.is_ppp = is_ppp;
    return n;
}

// Keeps the balancer's own order, so comparing the result with a list checks the order of the
// adapters as well as their membership.
std::vector<std::string> names_of(const Balancer& b)
{
    std::vector<std::string> out;
    for (const auto& n : b.nics())
        out.push_back(n.name);
    return out;
}

// Counts the entries of the process's descriptor table. The directory iterator holds a descriptor
// of its own during the walk, which adds the same amount to every result, so two results can be
// compared with each other but are not exact totals.
std::size_t open_descriptors()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Joins the recorded events, one per line in the form "kind: text", for use in a failure message
// when an expected event did not come.
std::string dump(const PoolRecorder& r)
{
    std::string out;
    for (const auto& [k, t] : r.events())
        out += "\n  " + k + ": " + t;
    return out;
}

MultiPortPoolOptions loopback_options(unsigned short dns_port)
{
    MultiPortPoolOptions o;
    // Only the test's own DNS server: no DNS over HTTPS, no system resolver.
    test::ask_only_own_resolvers(o, {"127.0.0.1"});
    o.use_tracker = false;
    o.dns_port = dns_port;
    o.udp_reply_timeout = std::chrono::milliseconds(1500);
    o.session_loops = test::suite_session_loops();
    return o;
}

// A pool over one loopback "adapter" whose DNS answers every name with 127.0.0.1.
class LoopbackPool : public ::testing::Test {
protected:
    // Brings the parts up in the order they depend on each other. A listening port of 0 leaves the
    // choice to the system, so tests read the real port from listen_ports afterwards. It returns
    // without waiting, so a test must wait for an event before it uses a channel.
    void start_pool(const std::string& dns_answer = "127.0.0.1", int eth = 0, int wifi = 0, int agg = 0)
    {
        // The DNS server has to run first because its port, picked by the system, goes into the
        // pool's options below. The answer is captured by value, so the callback does not depend
        // on this function's parameter.
        dns.emplace("", [dns_answer](asio::io_context& io) {
            return test::start_dns_responder(io, "127.0.0.1", 0, dns_answer);
        });
        pool = std::make_unique<MultiPortProxyWorker>(std::vector<SelectedNic>{nic("lo-a", 6, "127.0.0.1")},
                                                      "127.0.0.1", eth, wifi, agg, false, std::nullopt, nullptr,
                                                      loopback_options(dns->port()));
        // Attached between construction and start, so that events from the very beginning of the
        // run are recorded too.
        recorder = std::make_unique<PoolRecorder>(*pool);
        pool->start();
    }
    void TearDown() override
    {
        // The pool is null when a test was skipped before start_pool. A pool that has already
        // ended by itself, as after a failed preflight, is stopped a second time here, so stop has
        // to tolerate that.
        if (pool) {
            pool->stop();
            pool->wait(10000);
        }
    }
    // An unknown channel name throws from at() instead of yielding port 0. The value is the port
    // actually bound, so call this after the pool has opened its listeners.
    unsigned short port_of(const char* channel) { return static_cast<unsigned short>(pool->listen_ports().at(channel)); }

    // Members are destroyed in reverse order: recorder, then pool, then DNS server. The recorder
    // refers to the pool and the pool queries the server, so this order of declaration matters.
    std::optional<ServerThread> dns;
    std::unique_ptr<MultiPortProxyWorker> pool;
    std::unique_ptr<PoolRecorder> recorder;
};

// Channel 0 is ethernet, 1 is wifi and 2 is aggregation. The pools here are not started: the
// grouping is complete once the constructor returns.
TEST(PoolChannels, AdaptersAreGroupedByInterfaceType)
{
    struct Case {
        const char* label;
        std::vector<SelectedNic> nics;
        std::vector<std::string> ethernet, wifi;
    };
    // The expected lists carry two rules. A group that would be empty takes all adapters, so two
    // wired ones appear on the wifi channel too. Otherwise the PPP flag outweighs a
    // wireless-looking name, type 71 is wireless whatever the name, and type 1 depends on the
    // name: "无线网络" goes to wifi while "tap0" stays with ethernet.
    const std::vector<Case> cases = {
        {"two wired, one wireless", {nic("eth0"), nic("wlan0", 71), nic("eth1")}, {"eth0", "eth1"}, {"wlan0"}},
        {"only wired: wifi channel takes all", {nic("eth0"), nic("eth1")}, {"eth0", "eth1"}, {"eth0", "eth1"}},
        {"only wireless: ethernet channel takes all", {nic("w1", 71), nic("Wi-Fi 2", 1)}, {"w1", "Wi-Fi 2"},
         {"w1", "Wi-Fi 2"}},
        {"PPP named wlan is wired, type 71 is wireless, keyword makes other types wireless",
         {nic("wlan-ppp", 23, {}, true), nic("radio", 71), nic("无线网络", 1), nic("tap0", 1)},
         {"wlan-ppp", "tap0"},
         {"radio", "无线网络"}},
    };
    for (const auto& c : cases) {
        MultiPortProxyWorker pool(c.nics, "127.0.0.1", 0, 0, 0, false, std::nullopt, nullptr, loopback_options(53));
        EXPECT_EQ(names_of(pool.channel_balancer(0)), c.ethernet) << c.label;
        EXPECT_EQ(names_of(pool.channel_balancer(1)), c.wifi) << c.label;
        // Aggregation is expected to hold the full input in its original order, wired and wireless
        // mixed.
        std::vector<std::string> all;
        for (const auto& n : c.nics)
            all.push_back(n.name);
        EXPECT_EQ(names_of(pool.channel_balancer(2)), all) << c.label;
    }
}

// The constructor itself must throw std::invalid_argument, before anything is started. The message
// tells which balancer was selected for the channels.
TEST(PoolChannels, EmptyAdapterListFailsWithTheChosenBalancersMessage)
{
    struct Case {
        bool weighted;
        std::optional<ScheduleWeights> weights;
        std::string message;
    };
    // The weighted balancer needs both the flag and a non-empty weight table. With the flag set
    // but ScheduleWeights{} given, the round-robin message is expected, just as without the flag.
    const std::vector<Case> cases = {
        {false, std::nullopt, "RoundRobinBalancer 至少需要 1 张网卡，selected_nics 为空"},
        {true, ScheduleWeights{}, "RoundRobinBalancer 至少需要 1 张网卡，selected_nics 为空"},
        {true, ScheduleWeights{{"eth0", 3}}, "WeightedBalancer 至少需要 1 张网卡"},
    };
    for (const auto& c : cases) {
        try {
            MultiPortProxyWorker pool({}, "127.0.0.1", 0, 0, 0, c.weighted, c.weights, nullptr, loopback_options(53));
            // Reached only if the constructor did not throw; without it such a case would pass
            // without having checked anything.
            ADD_FAILURE() << "constructed without adapters";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Each channel owns a balancer with its own state even where the same adapter belongs to several
// of them, while active_connections adds the balancers' counts up by adapter name.
TEST(PoolChannels, ChannelsKeepSeparateCooldownsAndCountsMergeForTheMonitor)
{
    MultiPortProxyWorker pool({nic("eth0"), nic("eth1"), nic("wlan0", 71)}, "127.0.0.1", 0, 0, 0, false, std::nullopt,
                              nullptr, loopback_options(53));
    pool.channel_balancer(0).mark_temporarily_unavailable("eth0");
    // The aggregation channel still hands eth0 out first; the ethernet channel skips it.
    EXPECT_EQ(pool.channel_balancer(2).get_next_nic()->name, "eth0");
    // Round robin would begin with eth0 here as well; the cooldown set on this channel moves the
    // choice on to eth1.
    EXPECT_EQ(pool.channel_balancer(0).get_next_nic()->name, "eth1");

    pool.channel_balancer(0).on_connect("eth1");
    pool.channel_balancer(2).on_connect("eth1");
    pool.channel_balancer(1).on_connect("wlan0");
    // eth1 was counted once on ethernet and once on aggregation, giving 2. wlan0 was counted on
    // wifi alone, giving 1.
    const auto counts = pool.active_connections();
    EXPECT_EQ(counts.at("eth1"), 2);
    EXPECT_EQ(counts.at("wlan0"), 1);
}

// A preferred port that is taken must not stop the pool from starting: that one channel moves to
// another port, and the ports reported in the signal and in listen_ports are the ones really in
// use.
TEST_F(LoopbackPool, BusyPreferredPortFallsBackToASystemPickedPort)
{
    asio::io_context io;
    // This constructor opens, binds and listens at once, so the port is held for the whole test
    // although the io_context is never run.
    asio::ip::tcp::acceptor busy(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const int busy_port = busy.local_endpoint().port();

    start_pool("127.0.0.1", busy_port, 0, 0);
    const auto started = recorder->wait_for("started_ok");
    ASSERT_TRUE(started) << "no started_ok" << dump(*recorder);
    const auto ports = pool->listen_ports();
    const int actual = ports.at("nic_ethernet");
    EXPECT_NE(actual, busy_port);
    EXPECT_GT(actual, 0);
    // The signal's text is a fixed format, channel=port joined by semicolons in the order
    // ethernet, wifi, aggregation, built here from the actual ports.
    EXPECT_EQ(*started, "ethernet=" + std::to_string(actual) + ";wifi=" + std::to_string(ports.at("nic_wifi"))
                            + ";aggregation=" + std::to_string(ports.at("aggregation")));
    EXPECT_TRUE(recorder->any("log", "[出站池] 本地端口 " + std::to_string(busy_port) + " 不可用（"));
    EXPECT_TRUE(recorder->any("log", "nic_ethernet 已自动改用 " + std::to_string(actual)));
    // Only the busy channel fell back; the fallback port serves SOCKS5.
    EXPECT_FALSE(recorder->any("log", "nic_wifi 已自动改用"));
    SocksClient client(static_cast<unsigned short>(actual));
    // Command 0x02 is BIND, which the pool refuses, so nothing is contacted on port 9. The
    // completed greeting is what shows that a SOCKS5 server sits behind the fallback port.
    const auto reply = client.connect_ipv4("127.0.0.1", 9, 0x02);
    EXPECT_TRUE(reply.greeted);

    // The caller's copy is its own.
    auto copy = pool->listen_ports();
    // Overwrites the entry in the returned map and then asks the pool again; the pool's own record
    // must still hold the bound port.
    copy["nic_ethernet"] = 1;
    EXPECT_EQ(pool->listen_ports().at("nic_ethernet"), actual);
}

// 70000 is above 65535 and cannot be a port, so the wifi listener fails after ethernet has opened.
// Unlike a busy port, this gets no automatic replacement and ends the whole start.
TEST(PoolLifecycle, ListenerFailureWithoutFallbackClosesWhatWasOpened)
{
    MultiPortProxyWorker pool({nic("lo-a", 6, "127.0.0.1")}, "127.0.0.1", 0, 70000, 0, false, std::nullopt, nullptr,
                              loopback_options(53));
    PoolRecorder recorder(pool);
    pool.start();
    // No stop was called: a failed start has to end the worker by itself, or this wait runs into
    // its limit.
    ASSERT_TRUE(pool.wait(10000));
    const auto errors = recorder.of_kind("error");
    // One failure gives one error signal. The missing preflight lines below show that the start
    // broke off before any DNS check.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("多端口出站池监听失败: ", 0), 0u) << errors[0];
    EXPECT_TRUE(recorder.of_kind("started_ok").empty());
    EXPECT_FALSE(recorder.any("log", "[出站池][DNS预检]"));
    EXPECT_FALSE(recorder.any("log", "已自动改用"));
    // The ethernet listener, opened first, was closed again.
    const int first = pool.listen_ports().at("nic_ethernet");
    ASSERT_GT(first, 0);
    asio::io_context io;
    asio::ip::tcp::acceptor again(io);
    std::error_code ec;
    again.open(asio::ip::tcp::v4());
    // The acceptor is opened without the reuse-address option, so the bind would fail with
    // "address in use" if the pool's listener were still there.
    again.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(first)), ec);
    EXPECT_FALSE(ec) << ec.message();
}

// The listeners are open before the DNS check runs, so a failed check has to close all three again
// and report an error instead of "started_ok".
TEST_F(LoopbackPool, FailingPreflightAbortsTheStartAndReleasesThePorts)
{
    start_pool("");  // the DNS server never answers
    const auto error = recorder->wait_for("error");
    ASSERT_TRUE(error) << "no error_signal";
    EXPECT_EQ(*error, "多端口出站池 DNS 预检失败：至少一张已选网卡无法完成域名解析，已取消 TUN 接管");
    // Waiting for "stopped" comes before the port probes below, because the error signal alone
    // does not show that the listeners are already closed.
    ASSERT_TRUE(recorder->wait_for("stopped"));
    EXPECT_TRUE(recorder->of_kind("started_ok").empty());
    EXPECT_TRUE(recorder->any("log", "[出站池][DNS预检] lo-a: "));
    // The listeners are gone: their ports can be bound again.
    asio::io_context io;
    for (const char* channel : MultiPortProxyWorker::CHANNELS) {
        asio::ip::tcp::acceptor again(io);
        std::error_code ec;
        again.open(asio::ip::tcp::v4());
        again.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_of(channel)), ec);
        EXPECT_FALSE(ec) << channel << ": " << ec.message();
    }
}

// Runs a table of SOCKS5 requests through the aggregation channel and compares the exact reply
// bytes, the relaying and the log line of each one.
TEST_F(LoopbackPool, ConnectRequestsAreAnsweredAsTheTargetAllows)
{
    ServerThread echo("", [](asio::io_context& io) { return test::start_tcp_echo(io, "127.0.0.1"); });
    start_pool();
    ASSERT_TRUE(recorder->wait_for("started_ok"));
    // A port nobody listens on: bind one and let it go.
    unsigned short closed_port = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        // Reads the port while the acceptor still holds it; the end of the block closes the
        // acceptor, and a later connect to that port is refused.
        closed_port = a.local_endpoint().port();
    }
    // A reply is ten bytes: version 5, a result code, a reserved zero, address type 1, then four
    // address bytes and two port bytes, all zero here. The code alone differs between these four:
    // 0 success, 5 refused, 7 command not supported, 4 host unreachable.
    const std::vector<std::uint8_t> ok = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const std::vector<std::uint8_t> refused = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    const std::vector<std::uint8_t> unsupported = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
    const std::vector<std::uint8_t> host_unreachable = {5, 4, 0, 1, 0, 0, 0, 0, 0, 0};

    struct Case {
        const char* label;
        std::function<test::SocksReply(SocksClient&)> ask;
        std::vector<std::uint8_t> reply;
        bool relays;
        std::string log_part;  // a line the case must produce ("" none)
    };
    // Must be built after "started_ok", since port_of("nic_wifi") is evaluated while the table is
    // filled. The lambdas capture by reference, so echo and closed_port have to outlive the loop.
    // An empty reply list means the greeting succeeds and the connection then closes without an
    // answer, as in the IPv6 case.
    const std::vector<Case> cases = {
        {"IPv4 target", [&](SocksClient& c) { return c.connect_ipv4("127.0.0.1", echo.port()); }, ok, true,
         "[出站池-aggregation][TCP] lo-a -> 127.0.0.1:" + std::to_string(echo.port()) + " (127.0.0.1)"},
        {"domain resolved through the adapter",
         [&](SocksClient& c) { return c.connect_domain("Echo.Test.", echo.port()); }, ok, true,
         "[TCP] lo-a -> Echo.Test.:" + std::to_string(echo.port()) + " (127.0.0.1)"},
        {"BIND is not supported", [&](SocksClient& c) { return c.connect_ipv4("127.0.0.1", echo.port(), 0x02); },
         unsupported, false, ""},
        {"IPv6 address type closes without reply",
         [&](SocksClient& c) { return c.request(0x01, 0x04, std::vector<std::uint8_t>(16, 0), echo.port()); }, {},
         false, ""},
        // A name that cannot be resolved is answered "host unreachable", not just closed.
        {"empty domain never becomes a connect", [&](SocksClient& c) { return c.connect_domain("", echo.port()); },
         host_unreachable, false, "[出站池-aggregation][DNS失败] lo-a -> : "},
        {"name of dots only is not resolved",
         [&](SocksClient& c) { return c.connect_domain(std::string(255, '.'), echo.port()); }, host_unreachable, false,
         "[出站池-aggregation][DNS失败] lo-a -> ...."},
        {"name with a control character is not resolved",
         [&](SocksClient& c) { return c.connect_domain("echo\x01.test", echo.port()); }, host_unreachable, false,
         "[出站池-aggregation][DNS失败] lo-a -> echo?.test: "},
        {"0.0.0.0 is no target", [&](SocksClient& c) { return c.connect_ipv4("0.0.0.0", echo.port()); }, refused,
         false, "[出站池-aggregation][连通失败] 0.0.0.0:" + std::to_string(echo.port()) + " (0.0.0.0) | target 0.0.0.0"},
        {"another channel of the pool is no target",
         [&](SocksClient& c) { return c.connect_ipv4("127.0.0.1", port_of("nic_wifi")); }, refused, false,
         "[出站池-aggregation][连通失败] 127.0.0.1:" + std::to_string(port_of("nic_wifi"))
             + " (127.0.0.1) | target is a listening address of this program"},
        {"refused target", [&](SocksClient& c) { return c.connect_ipv4("127.0.0.1", closed_port); }, refused, false,
         "[出站池-aggregation][连通失败] lo-a -> 127.0.0.1:" + std::to_string(closed_port)},
    };
    for (const auto& c : cases) {
        // A fresh connection for each case, since one SOCKS5 control connection carries a single
        // request.
        SocksClient client(port_of("aggregation"));
        const auto answer = c.ask(client);
        EXPECT_TRUE(answer.greeted) << c.label;
        EXPECT_EQ(answer.reply, c.reply) << c.label;
        if (c.relays) {
            // Half-close passes through: the echo answers after our end and then ends too.
            client.send(std::string("ping"));
            client.shutdown_send();
            // read_all returns once the peer closes, so this also proves that the end of sending
            // reached the echo server and its own end came back. If half-close were not passed on,
            // the read would not get its end of stream.
            EXPECT_EQ(client.read_all(), "ping") << c.label;
        }
        if (!c.log_part.empty()) {
            // The log line is written on the pool's side and may arrive after the client has its
            // reply, hence a wait of up to five seconds instead of an immediate look.
            EXPECT_TRUE(recorder->wait_for("log", c.log_part, std::chrono::seconds(5))) << c.label;
        }
    }
    // The empty domain produced no connect line.
    EXPECT_FALSE(recorder->any("log", "lo-a ->  ("));
    const auto connectivity = recorder->wait_for("connectivity");
    ASSERT_TRUE(connectivity);
    // The expected text is that of the table's first case, the first request to get through to a
    // target.
    EXPECT_EQ(*connectivity, "lo-a -> 127.0.0.1:" + std::to_string(echo.port()));
    // Every session has ended and given its adapter back.
    for (int i = 0; i < 200 && pool->active_connections()["lo-a"] != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Sessions wind down on the pool's side after the client has gone, so the loop above polls for
    // up to 200 x 10 ms = 2 s. A name missing from the map reads as 0 through operator[].
    EXPECT_EQ(pool->active_connections()["lo-a"], 0);
}

// A UDP association has to serve the client that asked for it and drop datagrams from other
// senders. Negative checks come down to a bounded wait of 700 ms without an answer.
TEST_F(LoopbackPool, UdpAssociateRelaysForItsClientOnly)
{
    ServerThread echo("", [](asio::io_context& io) { return test::start_udp_where_echo(io, "127.0.0.1"); });
    start_pool();
    ASSERT_TRUE(recorder->wait_for("started_ok"));

    SocksClient control(port_of("nic_wifi"));
    const auto answer = control.connect_ipv4("0.0.0.0", 0, 0x03);
    ASSERT_EQ(answer.reply.size(), 10u);
    EXPECT_EQ(std::vector<std::uint8_t>(answer.reply.begin(), answer.reply.begin() + 8),
              (std::vector<std::uint8_t>{5, 0, 0, 1, 127, 0, 0, 1}));
    // The last two reply bytes are the relay's port, high byte first: 0x1F and 0x90 would give
    // 0x1F90 = 8080.
    const unsigned short relay_port = static_cast<unsigned short>((answer.reply[8] << 8) | answer.reply[9]);
    const asio::ip::udp::endpoint relay(asio::ip::make_address_v4("127.0.0.1"), relay_port);

    asio::io_context io;
    // From another local address: dropped, nothing comes back.
    asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0));
    stranger.send_to(asio::buffer(test::udp_datagram_ipv4("127.0.0.1", echo.port(), "intruder")), relay);
    EXPECT_FALSE(test::receive_one(stranger, std::chrono::milliseconds(700)));

    struct Case {
        const char* label;
        std::vector<std::uint8_t> datagram;
        std::string answered_payload;  // "" when nothing may come back
    };
    auto with_frag = test::udp_datagram_ipv4("127.0.0.1", echo.port(), "frag");
    // Byte 2 of the header is the fragment number; anything but 0 marks a piece of a larger
    // datagram, and those are expected to be dropped.
    with_frag[2] = 1;
    // Two reserved bytes, fragment 0, address type 3 for a domain, then the length 9 of
    // "echo.test". The name, the port with its high byte first and the payload follow.
    std::vector<std::uint8_t> by_name = {0, 0, 0, 3, 9};
    for (char ch : std::string("echo.test"))
        by_name.push_back(static_cast<std::uint8_t>(ch));
    by_name.push_back(static_cast<std::uint8_t>(echo.port() >> 8));
    by_name.push_back(static_cast<std::uint8_t>(echo.port() & 0xFF));
    for (char ch : std::string("named"))
        by_name.push_back(static_cast<std::uint8_t>(ch));
    const std::vector<Case> cases = {
        {"fragment dropped", with_frag, ""},
        {"empty payload dropped", test::udp_datagram_ipv4("127.0.0.1", echo.port(), ""), ""},
        {"IPv4 destination", test::udp_datagram_ipv4("127.0.0.1", echo.port(), "hello"), "hello"},
        {"domain destination resolved through the adapter", by_name, "named"},
    };
    // One socket for all cases, because the association is tied to the port of its first accepted
    // datagram. A new socket per case would be dropped.
    asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    for (const auto& c : cases) {
        client.send_to(asio::buffer(c.datagram), relay);
        const bool answered = !c.answered_payload.empty();
        // An expected answer gets up to 5 s, while silence is accepted after 700 ms. This keeps
        // the dropped cases short without making the answered ones sensitive to a slow machine.
        const auto reply = test::receive_one(client, std::chrono::milliseconds(answered ? 5000 : 700));
        ASSERT_EQ(reply.has_value(), answered) << c.label;
        if (!reply)
            continue;
        const auto b = asio::ip::make_address_v4("127.0.0.1").to_bytes();
        // The reply header carries the echo server's address and port even when the request named
        // a domain. Building the string from a list of chars keeps its zero bytes, and the casts
        // are needed because narrowing is not allowed inside the braces.
        std::string header = {0, 0, 0, 1, static_cast<char>(b[0]), static_cast<char>(b[1]), static_cast<char>(b[2]),
                              static_cast<char>(b[3]), static_cast<char>(echo.port() >> 8),
                              static_cast<char>(echo.port() & 0xFF)};
        EXPECT_EQ(*reply, header + "127.0.0.1|" + c.answered_payload) << c.label;
    }

    // The client's first datagram tied the association to its port: another
    // process on the same address cannot send through it, the client still can.
    asio::ip::udp::socket neighbour(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    neighbour.send_to(asio::buffer(test::udp_datagram_ipv4("127.0.0.1", echo.port(), "neighbour")), relay);
    EXPECT_FALSE(test::receive_one(neighbour, std::chrono::milliseconds(700)));
    // Sent after the neighbour's attempt, to show that the foreign datagram neither took over the
    // association nor ended it.
    client.send_to(asio::buffer(test::udp_datagram_ipv4("127.0.0.1", echo.port(), "again")), relay);
    const auto again = test::receive_one(client, std::chrono::milliseconds(5000));
    ASSERT_TRUE(again.has_value());
    // Skips the ten header bytes: four fixed ones, four of the IPv4 address and two of the port.
    EXPECT_EQ(again->substr(10), "127.0.0.1|again");
}

// A UDP socket on 127.0.0.1 that belongs to user `uid` (sockets take their
// owner from the creating thread's file-system user id).
asio::ip::udp::socket udp_socket_of(asio::io_context& io, uid_t uid)
{
    // setfsuid returns the previous id and reports no error, so the old value is saved from the
    // call itself. It has to be put back right after the socket is made, as later file and socket
    // operations of this thread would otherwise run under the other user.
    const auto previous = static_cast<uid_t>(::setfsuid(uid));
    asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    ::setfsuid(previous);
    return sock;
}

TEST_F(LoopbackPool, UdpAssociationIsTheRequestersAndNoOtherLocalUsers)
{
    // Switching to another user's id needs privileges. The check stands before start_pool, so a
    // skipped test leaves the fixture's pool null.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a socket of another user";
    ServerThread echo("", [](asio::io_context& io) { return test::start_udp_where_echo(io, "127.0.0.1"); });
    start_pool();
    ASSERT_TRUE(recorder->wait_for("started_ok"));

    struct Case {
        const char* label;
        const char* address;  // in the request; "" with the client's own port
        std::uint16_t port;
    };
    // The three forms a request's address can take: unspecified, exactly the client's own
    // endpoint, or something unrelated to the sender. The relay must serve the same client in all
    // three, so the third address must not be used as a filter.
    const Case cases[] = {
        {"no address in the request", "0.0.0.0", 0},
        {"the request names the client's port", "", 0},
        {"the request names a target, as some clients do", "127.0.0.2", 53},
    };
    for (const Case& c : cases) {
        asio::io_context io;
        asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        // Another local user who watched the socket table and sends first.
        asio::ip::udp::socket other_user = udp_socket_of(io, 65534);
        // Stays in scope until the end of the case, because a SOCKS5 association ends together
        // with its control connection.
        SocksClient control(port_of("aggregation"));
        const auto answer = *c.address ? control.connect_ipv4(c.address, c.port, 0x03)
                                       : control.connect_ipv4("127.0.0.1", client.local_endpoint().port(), 0x03);
        ASSERT_EQ(answer.reply.size(), 10u) << c.label;
        const asio::ip::udp::endpoint relay(asio::ip::make_address_v4("127.0.0.1"),
                                            static_cast<unsigned short>((answer.reply[8] << 8) | answer.reply[9]));

        // The other user deliberately sends first. A rule that simply tied the association to the
        // first sender would pick this socket and then drop the client's "mine".
        other_user.send_to(asio::buffer(test::udp_datagram_ipv4("127.0.0.1", echo.port(), "taken")), relay);
        EXPECT_FALSE(test::receive_one(other_user, std::chrono::milliseconds(700))) << c.label;
        client.send_to(asio::buffer(test::udp_datagram_ipv4("127.0.0.1", echo.port(), "mine")), relay);
        const auto reply = test::receive_one(client, std::chrono::milliseconds(5000));
        // A missing reply is replaced by ten dashes, so it passes here and shows up as "dropped"
        // in the comparison below, and the remaining cases still run. A reply that is present but
        // shorter than ten bytes stops the test, as substr(10) would throw on it.
        ASSERT_GE(reply.value_or(std::string(10, '-')).size(), 10u) << c.label;
        EXPECT_EQ(reply.value_or(std::string(10, '-') + "dropped").substr(10), "127.0.0.1|mine") << c.label;
    }
}

// Compares the descriptor count before and after a pool that is stopped while connections are
// open. Both servers start before the first count, so their own sockets appear in both numbers.
TEST(PoolLifecycle, TeardownLeavesNoSocketBehind)
{
    ServerThread dns("", [](asio::io_context& io) { return test::start_dns_responder(io, "127.0.0.1", 0, "127.0.0.1"); });
    ServerThread echo("", [](asio::io_context& io) { return test::start_tcp_echo(io, "127.0.0.1"); });
    {
        // A first run sets up what the process keeps for good (Qt's thread data, ...).
        MultiPortProxyWorker warm_up({nic("lo-a", 6, "127.0.0.1")}, "127.0.0.1", 0, 0, 0, false, std::nullopt, nullptr,
                                     loopback_options(dns.port()));
        PoolRecorder recorder(warm_up);
        warm_up.start();
        ASSERT_TRUE(recorder.wait_for("started_ok"));
        warm_up.stop();
        ASSERT_TRUE(warm_up.wait(10000));
    }
    // Taken after the warm-up pool has been destroyed; taken earlier, descriptors that stay open
    // after a first run would look like a leak.
    const std::size_t before = open_descriptors();
    {
        MultiPortProxyWorker pool({nic("lo-a", 6, "127.0.0.1")}, "127.0.0.1", 0, 0, 0, false, std::nullopt, nullptr,
                                  loopback_options(dns.port()));
        PoolRecorder recorder(pool);
        pool.start();
        ASSERT_TRUE(recorder.wait_for("started_ok"));
        {
            // An open relayed session and an open association at the moment of the stop.
            SocksClient session(static_cast<unsigned short>(pool.listen_ports().at("nic_ethernet")));
            ASSERT_EQ(session.connect_ipv4("127.0.0.1", echo.port()).reply.size(), 10u);
            session.send(std::string("x"));
            // Reading the echoed byte proves that the relay works in both directions at this
            // moment, so the stop really cuts a live session and not one still connecting.
            ASSERT_EQ(session.read_up_to(1).size(), 1u);
            SocksClient association(static_cast<unsigned short>(pool.listen_ports().at("aggregation")));
            ASSERT_EQ(association.connect_ipv4("0.0.0.0", 0, 0x03).reply.size(), 10u);

            pool.stop();
            ASSERT_TRUE(pool.wait(10000));
            EXPECT_TRUE(recorder.any("log", "[出站池] 收到停止指令，已关闭三通道并清理在途连接"));
            // Comparing the whole list also checks that the signal came exactly once.
            EXPECT_EQ(recorder.of_kind("stopped"), std::vector<std::string>{"多端口出站池已停止"});
            // Both clients see their connection end.
            EXPECT_EQ(session.read_all(), "");
            EXPECT_EQ(association.read_all(), "");
            EXPECT_EQ(pool.task_count(), 0u);
        }
    }
    // The test's own echo server closes its side of the cut connection on its own thread.
    for (int i = 0; i < 200 && open_descriptors() != before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop before this allows up to 200 x 10 ms = 2 s for the echo side to close. Equality is
    // required, not just an upper limit, so a count that drops too far fails as well.
    EXPECT_EQ(open_descriptors(), before);
}

// Answers A queries for names without "hang" in them with 127.0.0.1; the others
// never get a reply.
asio::awaitable<void> selective_dns_loop(std::shared_ptr<asio::ip::udp::socket> sock)
{
    // The shared pointer is a coroutine parameter and lives in the coroutine's frame, which keeps
    // the socket open for as long as the loop runs.
    std::array<std::uint8_t, 512> buf{};
    asio::ip::udp::endpoint from;
    while (true) {
        auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, test::as_tuple_awaitable);
        // A cancelled receive means the socket is being closed, so the loop must end; other errors
        // only skip the round.
        if (ec == asio::error::operation_aborted)
            co_return;
        // A DNS header has 12 bytes. The header writes below rely on at least that many being
        // there.
        if (ec || n < 12)
            continue;
        // A DNS label is stored as plain bytes after its length, so "hang" from a name like
        // "hang-7.test" can be found in the raw packet without parsing it.
        const std::string text(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (text.find("hang") != std::string::npos)
            continue;
        std::vector<std::uint8_t> reply(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        // The reply is the query with its header changed: 0x81 0x80 marks a response without error
        // and with recursion available, byte 7 sets one answer, and the authority and additional
        // counts become zero. The copied id lets the resolver match it.
        reply[2] = 0x81;
        reply[3] = 0x80;
        reply[7] = 1;
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        const std::uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        reply.insert(reply.end(), std::begin(rr), std::end(rr));
        co_await sock->async_send_to(asio::buffer(reply), from, test::as_tuple_awaitable);
    }
}

// Takes TCP connections and never says a word; counts them and sees them end.
struct StallServer {
    // The counters are atomic because the server's thread raises them while the test's thread
    // polls them.
    std::atomic<int> accepted{0};
    std::atomic<int> ended{0};
    // Belongs to the server's thread: it is created, set to listen and reset there, since asio
    // sockets must not be used from two threads at once.
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;

    // Takes the socket by value, so the connection stays open until this coroutine finishes. The
    // server object is held by reference and has to outlive all of its coroutines.
    static asio::awaitable<void> hold(asio::ip::tcp::socket s, StallServer& self)
    {
        std::array<char, 4096> sink{};
        while (true) {
            // Incoming bytes are read and thrown away. A read has to be pending for the peer's
            // close to be noticed, and that is what raises the ended counter.
            auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), test::as_tuple_awaitable);
            if (ec)
                break;
        }
        ++self.ended;
    }
    static asio::awaitable<void> accept(StallServer& self)
    {
        while (true) {
            auto [ec, s] = co_await self.acceptor->async_accept(test::as_tuple_awaitable);
            // Resetting the acceptor at the end of the test cancels the pending accept. The
            // pointer is null by then, so the loop has to leave here without using it again.
            if (ec == asio::error::operation_aborted)
                co_return;
            if (ec)
                continue;
            ++self.accepted;
            // Each connection is held by its own coroutine, so a stalled one does not keep the
            // next from being accepted.
            asio::co_spawn(self.acceptor->get_executor(), hold(std::move(s), self), asio::detached);
        }
    }
};

// Checks that stop finishes within a fixed time while many name lookups wait for answers that will
// not come, and that it leaves no connection or thread behind.
TEST(PoolLifecycle, StopIsBoundedWhileLookupsAndDohExchangesHang)
{
    test::settle_qt_threads();
    ServerThread dns("", [](asio::io_context& io) {
        auto sock = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
        asio::co_spawn(io, selective_dns_loop(sock), asio::detached);
        return sock->local_endpoint().port();
    });
    // The DoH endpoint refuses connections until the pool has started (so the
    // start-up check goes on to port 53), then takes them and stalls every handshake.
    StallServer doh;
    std::promise<void> opened;
    // Opened and bound but not yet listening, which reserves the port while connects to it are
    // still refused. The server object is declared before its thread, so it outlives the loop that
    // uses it.
    ServerThread doh_thread("", [&doh](asio::io_context& io) {
        doh.acceptor = std::make_shared<asio::ip::tcp::acceptor>(io);
        doh.acceptor->open(asio::ip::tcp::v4());
        doh.acceptor->bind({asio::ip::address_v4::loopback(), 0});
        return doh.acceptor->local_endpoint().port();
    });
    // Taken once both helper servers are running, so that threads beyond this number belong to the
    // pool.
    const std::size_t threads_before = static_cast<std::size_t>(test::thread_count());

    auto options = loopback_options(dns.port());
    options.doh_port = doh_thread.port();
    options.doh_endpoints = std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "stall.test"}};
    constexpr int lookups = 200;
    {
        MultiPortProxyWorker pool({nic("lo-a", 6, "127.0.0.1")}, "127.0.0.1", 0, 0, 0, false, std::nullopt, nullptr,
                                  options);
        PoolRecorder recorder(pool);
        pool.start();
        ASSERT_TRUE(recorder.wait_for("started_ok", {}, std::chrono::seconds(20))) << dump(recorder);
        // Listening is switched on from the acceptor's own thread. The promise holds the test back
        // until that has happened; otherwise the first lookups could still be refused and take the
        // other path.
        asio::post(doh.acceptor->get_executor(), [&doh, &opened] {
            doh.acceptor->listen();
            asio::co_spawn(doh.acceptor->get_executor(), StallServer::accept(doh), asio::detached);
            opened.set_value();
        });
        opened.get_future().wait();

        // Greeting and CONNECT to a distinct name each, sent at once; nobody reads.
        asio::io_context client_io;
        std::vector<asio::ip::tcp::socket> clients;
        const auto port = static_cast<unsigned short>(pool.listen_ports().at("aggregation"));
        for (int i = 0; i < lookups; ++i) {
            clients.emplace_back(client_io);
            clients.back().connect({asio::ip::address_v4::loopback(), port});
            const std::string name = "hang-" + std::to_string(i) + ".test";
            // The first three bytes are the greeting (version 5, one method, no authentication).
            // The request follows: CONNECT, reserved zero, domain type and the name's length,
            // which is 11 for "hang-7.test". The two bytes after the name are 0x01BB = 443.
            std::vector<std::uint8_t> bytes = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03,
                                               static_cast<std::uint8_t>(name.size())};
            bytes.insert(bytes.end(), name.begin(), name.end());
            bytes.push_back(0x01);
            bytes.push_back(0xBB);
            asio::write(clients.back(), asio::buffer(bytes));
        }
        // Lookups are stuck in their DoH handshakes (as many as the engine lets
        // run at once: all of them on the loop, fewer where a pool holds them).
        ASSERT_TRUE(test::wait_until([&] { return doh.accepted.load() >= 8; }, std::chrono::seconds(20)))
            << doh.accepted.load();
        // The result is ignored on purpose: reaching all 200 depends on how many lookups run at
        // once, and 8 is what the test requires. The extra wait only loads the pool as far as it
        // will go before the stop.
        test::wait_until([&] { return doh.accepted.load() >= lookups; }, std::chrono::seconds(3));

        pool.stop();
        // The teardown's own waits plus the runtime's drain, and a second of slack.
        const auto bound = MultiPortProxyWorker::STOP_TASK_TIMEOUT + 3 * MultiPortProxyWorker::SERVER_CLOSE_TIMEOUT
            + EngineRuntime::SHUTDOWN_DRAIN_TIMEOUT + std::chrono::milliseconds(1000);
        // wait returns false when the time runs out, so this assertion is the actual check of the
        // limit.
        ASSERT_TRUE(pool.wait(static_cast<unsigned long>(bound.count())));
        EXPECT_EQ(recorder.of_kind("stopped"), std::vector<std::string>{"多端口出站池已停止"});
        EXPECT_EQ(pool.blocking_threads_alive(), 0U);

        // Every exchange and every client connection was closed.
        EXPECT_TRUE(test::wait_until([&] { return doh.ended.load() == doh.accepted.load(); }))
            << doh.ended.load() << " of " << doh.accepted.load();
        for (auto& c : clients) {
            std::array<std::uint8_t, 16> buf{};
            std::error_code ec;
            // First drains what the pool had sent, such as the greeting's answer, then runs into
            // the end. A reset is accepted beside a normal end because closing a socket with
            // unread data makes TCP send one.
            while (!ec)
                c.read_some(asio::buffer(buf), ec);
            EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
        }
    }
    // Threads of earlier tests may still be leaving, so fewer than before is fine.
    EXPECT_TRUE(test::wait_until([&] { return static_cast<std::size_t>(test::thread_count()) <= threads_before; }))
        << test::thread_count() << " threads, " << threads_before << " before";
    // The listener goes on its own thread, before that thread's loop does.
    std::promise<void> closed;
    // Must run while the server's loop is alive: the acceptor is registered with that loop, and
    // the server object would otherwise release it only after the thread is gone. The promise
    // keeps the test from leaving scope before this is done.
    asio::post(doh.acceptor->get_executor(), [&doh, &closed] {
        doh.acceptor.reset();
        closed.set_value();
    });
    closed.get_future().wait();
}

// Watches the periodic traffic signal for two properties: none comes before "started_ok", and an
// adapter's connection count adds up the channels it is used on.
TEST(PoolLifecycle, TrafficReportsFollowStartedOkAndSumTheChannels)
{
    ServerThread dns("", [](asio::io_context& io) { return test::start_dns_responder(io, "127.0.0.1", 0, "127.0.0.1"); });
    ServerThread echo("", [](asio::io_context& io) { return test::start_tcp_echo(io, "127.0.0.1"); });
    auto options = loopback_options(dns.port());
    options.counter_reader = [](platform::InterfaceCounterTable& table) {
        table["lo-a"] = {1048576, 0};  // no change between ticks: no rate
        return std::error_code();
    };
    MultiPortProxyWorker pool({nic("lo-a", 6, "127.0.0.1")}, "127.0.0.1", 0, 0, 0, false, std::nullopt, nullptr,
                              options);
    PoolRecorder recorder(pool);
    std::mutex mutex;
    std::vector<std::pair<bool, int>> reports;  // (started_ok seen before it, lo-a connections)
    // Connected without a receiver object, so the lambda runs directly on the thread that emits
    // the signal. That is why the reports are guarded by a mutex. The recorder was connected
    // earlier and is asked before the lock is taken.
    QObject::connect(&pool, &MultiPortProxyWorker::traffic_signal, [&](const TrafficPayload& p) {
        const bool after_start = !recorder.of_kind("started_ok").empty();
        std::lock_guard lock(mutex);
        reports.emplace_back(after_start, p.adapters.at(0).connections);
    });
    pool.start();
    ASSERT_TRUE(recorder.wait_for("started_ok"));
    // One relayed session on the ethernet channel and one on aggregation: the
    // same adapter counts both.
    SocksClient first(static_cast<unsigned short>(pool.listen_ports().at("nic_ethernet")));
    SocksClient second(static_cast<unsigned short>(pool.listen_ports().at("aggregation")));
    ASSERT_EQ(first.connect_ipv4("127.0.0.1", echo.port()).reply.size(), 10u);
    ASSERT_EQ(second.connect_ipv4("127.0.0.1", echo.port()).reply.size(), 10u);
    bool saw_both = false;
    for (int i = 0; i < 60 && !saw_both; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(mutex);
        // Looks at the latest report, since earlier ones may show 0 or 1 while the sessions are
        // still being set up. The loop allows 60 x 100 ms = 6 s for a report with both.
        saw_both = !reports.empty() && reports.back().second == 2;
    }
    EXPECT_TRUE(saw_both);
    pool.stop();
    ASSERT_TRUE(pool.wait(10000));
    std::lock_guard lock(mutex);
    ASSERT_FALSE(reports.empty());
    // If the first report came after the start signal, the later ones did too.
    EXPECT_TRUE(reports.front().first) << "a traffic report came before started_ok";
}

// A stop requested before start must not be lost: start then ends at once, and repeating the stop
// changes nothing.
TEST(PoolLifecycle, StopBeforeStartOpensNothing)
{
    MultiPortProxyWorker pool({nic("lo-a", 6, "127.0.0.1")}, "127.0.0.1", 0, 0, 0, false, std::nullopt, nullptr,
                              loopback_options(53));
    PoolRecorder recorder(pool);
    pool.stop();
    pool.stop();
    pool.start();
    ASSERT_TRUE(pool.wait(10000));
    // Comparing the full event list also rules out log lines, errors and a second "stopped". The
    // ports are all still 0 because no listener was opened.
    EXPECT_EQ(recorder.events(), (std::vector<std::pair<std::string, std::string>>{{"stopped", "多端口出站池已停止"}}));
    EXPECT_EQ(pool.listen_ports(), (ChannelPorts{{"nic_ethernet", 0}, {"nic_wifi", 0}, {"aggregation", 0}}));
}

// Checks the UDP header functions without any socket: which datagrams yield a host, port and
// payload, and which are dropped as a whole.
TEST(Socks5UdpHeader, DatagramsAreParsedOrDropped)
{
    struct Case {
        const char* label;
        std::vector<std::uint8_t> datagram;
        std::optional<std::string> host;
        std::uint16_t port = 0;
        std::string payload;
    };
    // Ports are read high byte first: 1, 0 gives 256 and 0x1F, 0x90 gives 8080. A full ten-byte
    // IPv4 header without payload is dropped just like one that is too short. A domain length of
    // 40 with only a few bytes left must be rejected before the name is read.
    const std::vector<Case> cases = {
        {"IPv4 with payload", {0, 0, 0, 1, 10, 0, 0, 7, 0, 53, 'x'}, "10.0.0.7", 53, "x"},
        {"RSV ignored", {9, 9, 0, 1, 10, 0, 0, 7, 1, 0, 'a', 'b'}, "10.0.0.7", 256, "ab"},
        {"nine bytes", {0, 0, 0, 1, 10, 0, 0, 7, 0}, std::nullopt, 0, {}},
        {"ten bytes: empty payload", {0, 0, 0, 1, 10, 0, 0, 7, 0, 53}, std::nullopt, 0, {}},
        {"fragment", {0, 0, 1, 1, 10, 0, 0, 7, 0, 53, 'x'}, std::nullopt, 0, {}},
        {"IPv6", {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 53, 'x'}, std::nullopt, 0, {}},
        {"domain", {0, 0, 0, 3, 3, 'a', '.', 'b', 0x1F, 0x90, 'p'}, "a.b", 8080, "p"},
        {"domain length past the end", {0, 0, 0, 3, 40, 'a', '.', 'b', 0, 53, 'x'}, std::nullopt, 0, {}},
        {"domain with non-ASCII bytes", {0, 0, 0, 3, 2, 0xC3, 0xA9, 0, 53, 'x', 'y'}, std::nullopt, 0, {}},
        {"empty domain", {0, 0, 0, 3, 0, 0, 53, 'x', 'y', 'z'}, std::nullopt, 0, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_socks5_udp_request(c.datagram);
        // An empty host in the table means the datagram must be dropped. Stopping on a mismatch
        // keeps the comparisons below from dereferencing an empty optional.
        ASSERT_EQ(parsed.has_value(), c.host.has_value()) << c.label;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->host, *c.host) << c.label;
        EXPECT_EQ(parsed->port, c.port) << c.label;
        EXPECT_EQ(std::string(parsed->payload.begin(), parsed->payload.end()), c.payload) << c.label;
    }
    const std::uint8_t payload[] = {0x78};
    EXPECT_EQ(pack_socks5_udp_ipv4_reply(asio::ip::make_address_v4("192.0.2.1"), 53, payload),
              (std::vector<std::uint8_t>{0, 0, 0, 1, 0xC0, 0, 2, 1, 0, 0x35, 0x78}));
}

}  // namespace
}  // namespace brinova
