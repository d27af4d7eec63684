// The outbound pool on the namespace rig: two wired adapters and one wireless
// one, each with a DNS server of its own on the far side that answers every
// name with its own address, so a test can tell which adapter's path resolved
// a name and which adapter carried the connection.

#include "proxy_worker/multi_port_proxy_worker.h"
#include "pool_test_support.h"
#include "platform/interface_state.h"
#include "support/leak_probe.h"

#include <gtest/gtest.h>

#include <set>

namespace brinova {
namespace {

using test::NetnsRig;
using test::PoolRecorder;
using test::ServerThread;
using test::SocksClient;

struct ConnectFailureReport {
    std::string nic_name, domain;
    int port = 0;
};

class PoolOnRig : public ::testing::Test, protected test::PoolRigServers {
protected:
    void SetUp() override
    {
        BRINOVA_REQUIRE_NETNS_RIG();
        start_rig({"lan0", "lan1", "wlan0"});
        udp_echo = std::make_unique<ServerThread>(rig->internet(),
                                                  [](asio::io_context& io) { return test::start_udp_where_echo(io, "0.0.0.0"); });

        const std::vector<SelectedNic> nics = rig_nics();
        MultiPortPoolOptions options;
        test::ask_only_own_resolvers(options);
        options.tracker_query = nullptr;
        options.report_connect_failure = [this](const std::string& nic_name, const std::string& domain, int port,
                                                const SelectedNic&, const std::vector<SelectedNic>& all, TaskSpawner&) {
            std::lock_guard lock(reports_mutex);
            reports.push_back({nic_name, domain, port});
            all_nics_in_report = all.size();
        };
        options.session_loops = test::suite_session_loops();
        pool = std::make_unique<MultiPortProxyWorker>(nics, "127.0.0.1", 0, 0, 0, false, std::nullopt, nullptr,
                                                      options);
        recorder = std::make_unique<PoolRecorder>(*pool);
        // The pool's thread inherits the namespace of the thread that starts it.
        rig->run_in_pc([this] { pool->start(); });
        ASSERT_TRUE(recorder->wait_for("started_ok")) << "the pool did not start";
    }

    void TearDown() override
    {
        if (pool) {
            pool->stop();
            pool->wait(10000);
        }
    }

    unsigned short port_of(const char* channel) { return static_cast<unsigned short>(pool->listen_ports().at(channel)); }

    // "<server address> <adapter address>" as the far side saw one CONNECT.
    std::string ask(const char* channel, bool by_name)
    {
        return rig->run_in_pc([&] {
            SocksClient client(port_of(channel));
            const auto reply = by_name ? client.connect_domain("site.test", where->port())
                                       : client.connect_ipv4(NetnsRig::server_address(), where->port());
            if (reply.reply.size() != 10 || reply.reply[1] != 0)
                return std::string("no connection");
            return client.read_all();
        });
    }

    std::string address_of(const std::string& name)
    {
        for (const auto& a : rig->adapters()) {
            if (a.name == name)
                return a.address;
        }
        return {};
    }

    std::unique_ptr<ServerThread> udp_echo;
    std::unique_ptr<MultiPortProxyWorker> pool;
    std::unique_ptr<PoolRecorder> recorder;
    std::mutex reports_mutex;
    std::vector<ConnectFailureReport> reports;
    std::size_t all_nics_in_report = 0;
};

TEST_F(PoolOnRig, EachChannelCarriesItsConnectionsOverItsOwnAdapters)
{
    struct Case {
        const char* channel;
        std::set<std::string> adapters;
    };
    const std::vector<Case> cases = {
        {"nic_ethernet", {"lan0", "lan1"}},
        {"nic_wifi", {"wlan0"}},
        {"aggregation", {"lan0", "lan1", "wlan0"}},
    };
    for (const auto& c : cases) {
        std::set<std::string> expected;
        for (const auto& name : c.adapters)
            expected.insert(NetnsRig::server_address() + " " + address_of(name) + "\n");
        std::set<std::string> seen;
        for (std::size_t i = 0; i < 2 * c.adapters.size(); ++i)
            seen.insert(ask(c.channel, false));
        EXPECT_EQ(seen, expected) << c.channel;
    }
}

TEST_F(PoolOnRig, CurlReachesTheRigServerThroughTheWirelessChannel)
{
    const auto result = rig->exec_in_pc("/usr/bin/curl",
                                        {"-s", "--max-time", "10", "--http0.9", "--socks5",
                                         "127.0.0.1:" + std::to_string(port_of("nic_wifi")),
                                         "http://" + NetnsRig::server_address() + ":" + std::to_string(where->port()) + "/"});
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.out, NetnsRig::server_address() + " " + address_of("wlan0") + "\n") << result.err;
    EXPECT_TRUE(recorder->wait_for("connectivity", "wlan0 -> " + NetnsRig::server_address()));
}

TEST_F(PoolOnRig, DomainIsResolvedThroughTheAdapterThatCarriesTheConnection)
{
    // Each adapter's DNS answers with its own address: the server address the
    // connection reached names the resolving path, the peer address the carrier.
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i)
        seen.insert(ask("nic_ethernet", true));
    std::set<std::string> expected;
    for (const auto& a : rig->adapters()) {
        if (a.name != "wlan0")
            expected.insert(a.dns_servers.at(0) + " " + a.address + "\n");
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(PoolOnRig, AFailedAdapterFailsOverOnceAndIsCooledDown)
{
    rig->set_link_up(0, false);  // lan0 loses its link after the start
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i)
        answers.push_back(ask("nic_ethernet", false));
    for (const auto& answer : answers)
        EXPECT_EQ(answer, NetnsRig::server_address() + " " + address_of("lan1") + "\n");

    const auto logs = recorder->of_kind("log");
    const auto count = [&](const std::string& part) {
        return std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count("[出站池-nic_ethernet][故障切换] [lan0] 建连失败，正在尝试另一张网卡"), 1);
    EXPECT_EQ(count("[出站池-nic_ethernet][故障切换成功] lan0 -> lan1 | " + NetnsRig::server_address() + ":"), 1);
    // The later connections skipped the cooling adapter instead of trying it again.
    EXPECT_EQ(count("失败] lan0 -> "), 1);
    // The cool-down belongs to the ethernet channel only.
    EXPECT_EQ(pool->channel_balancer(2).get_next_nic()->name, "lan0");

    // The kernel shows the lost carrier sooner or later: the one failed attempt
    // is refused at the pin (a lost link, no news for the tracker) or fails at
    // the connect, which the tracker hears of, with every adapter of the pool.
    const auto at_pin = count("[出站池-nic_ethernet][绑定失败] lan0 -> " + NetnsRig::server_address());
    const auto at_connect = count("[出站池-nic_ethernet][连通失败] lan0 -> " + NetnsRig::server_address());
    EXPECT_EQ(at_pin + at_connect, 1);
    std::lock_guard lock(reports_mutex);
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(at_connect));
    if (at_connect == 1) {
        EXPECT_EQ(reports[0].nic_name, "lan0");
        EXPECT_EQ(reports[0].domain, NetnsRig::server_address());
        EXPECT_EQ(reports[0].port, where->port());
        EXPECT_EQ(all_nics_in_report, 3u);
    }
}

TEST_F(PoolOnRig, NamedConnectionsFailOverWhenTheChosenAdaptersLinkIsGone)
{
    rig->set_link_up(0, false);  // lan0 loses its link after the start
    // The system shows a lost carrier a moment later; until then the adapter
    // just swallows what is sent, which is a time-out, not a lost link.
    const unsigned lan0_index = rig->adapters().at(0).if_index;
    ASSERT_TRUE(test::wait_until([&] {
        return rig->run_in_pc([lan0_index] {
            asio::io_context io;
            asio::ip::udp::socket probe(io, asio::ip::udp::v4());
            return platform::interface_running(probe.native_handle(), lan0_index) == false;
        });
    }));
    struct Case {
        const char* channel;
        std::set<std::string> survivors;
    };
    for (const Case& c : {Case{"nic_ethernet", {"lan1"}}, Case{"aggregation", {"lan1", "wlan0"}}}) {
        // Each answer names the DNS path that resolved and the adapter that carried:
        // the two must be the same surviving adapter.
        std::set<std::string> allowed;
        for (const auto& a : rig->adapters()) {
            if (c.survivors.count(a.name) != 0)
                allowed.insert(a.dns_servers.at(0) + " " + a.address + "\n");
        }
        int failed = 0;
        for (int i = 0; i < 50; ++i) {
            const std::string answer = ask(c.channel, true);
            if (allowed.count(answer) == 0)
                ++failed;
        }
        const auto logs = recorder->of_kind("log");
        std::string dns_lines;
        for (const auto& l : logs)
            if (l.find("DNS失败") != std::string::npos && dns_lines.size() < 2000)
                dns_lines += l + "\n";
        EXPECT_EQ(failed, 0) << c.channel << "\n" << dns_lines;

        const auto count = [&](const std::string& part) {
            return std::count_if(logs.begin(), logs.end(),
                                 [&](const std::string& l) { return l.find(part) != std::string::npos; });
        };
        const std::string tag = std::string("[出站池-") + c.channel + "]";
        EXPECT_GE(count(tag + "[DNS失败] lan0 -> site.test"), 1) << c.channel;
        EXPECT_GE(count(tag + "[故障切换] [lan0] 建连失败，正在尝试另一张网卡"), 1) << c.channel;
        EXPECT_GE(count(tag + "[故障切换成功] lan0 -> "), 1) << c.channel;
        // The adapter cooled down at its first failure: later sessions did not pick it.
        EXPECT_LE(count(tag + "[DNS失败] lan0 -> site.test"), 2) << c.channel;
    }
}

TEST_F(PoolOnRig, UdpAssociateGoesOutThroughThePickedAdapter)
{
    struct Case {
        const char* channel;
        std::vector<std::string> adapters;  // in the order of two consecutive datagrams
    };
    const std::vector<Case> cases = {
        {"nic_wifi", {"wlan0", "wlan0"}},
        {"nic_ethernet", {"lan0", "lan1"}},
    };
    for (const auto& c : cases) {
        const auto replies = rig->run_in_pc([&] {
            std::vector<std::string> out;
            SocksClient control(port_of(c.channel));
            const auto answer = control.connect_ipv4("0.0.0.0", 0, 0x03);
            if (answer.reply.size() != 10)
                return out;
            const asio::ip::udp::endpoint relay(asio::ip::make_address_v4("127.0.0.1"),
                                                static_cast<unsigned short>((answer.reply[8] << 8) | answer.reply[9]));
            asio::io_context io;
            asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
            for (std::size_t i = 0; i < c.adapters.size(); ++i) {
                client.send_to(asio::buffer(test::udp_datagram_ipv4(NetnsRig::server_address(), udp_echo->port(), "hi")),
                               relay);
                const auto reply = test::receive_one(client, std::chrono::seconds(5));
                out.push_back(reply && reply->size() > 10 ? reply->substr(10) : "nothing");
            }
            return out;
        });
        std::vector<std::string> expected;
        for (const auto& name : c.adapters)
            expected.push_back(address_of(name) + "|hi");
        EXPECT_EQ(replies, expected) << c.channel;
    }
}

}  // namespace
}  // namespace brinova
