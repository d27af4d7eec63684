// The proxy engine on a two-adapter namespace rig: the development runner runs
// inside the rig's "pc" namespace, curl talks to it there, and the test origin
// server runs on the "internet" side, where it sees which adapter a connection
// came through.
#include "platform/process.h"
#include "pool_test_support.h"
#include "proxy_test_support.h"
#include "support/netns_rig.h"
#include "support/session_loops.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

using namespace proxy_test;
using namespace std::chrono_literals;
using brinova::test::NetnsRig;

namespace {

std::string ip_tool() { return brinova::platform::find_system_tool("ip"); }

std::string runner_path() { return std::string(BRINOVA_BINARY_DIR) + "/bench/brinova_run"; }

std::string curl_tool() { return brinova::platform::find_system_tool("curl"); }

// brinova_run inside the pc namespace, with its output lines kept.
class RigRunner {
public:
    RigRunner(const NetnsRig& rig, std::vector<std::string> adapter_args, bool weighted = false,
              std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = {ip_tool(), "netns", "exec", rig.pc(),
                                         runner_path(), "--socks-port",
                                         "0", "--http-port", "0", "--session-loops",
                                         std::to_string(brinova::test::suite_session_loops())};
        for (const auto& a : adapter_args) {
            argv.push_back("--adapter");
            argv.push_back(a);
        }
        if (weighted)
            argv.push_back("--weighted");
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = std::make_unique<ChildProcess>(argv);
        static const std::regex ready(R"(started_ok: socks=127\.0\.0\.1:(\d+);http=127\.0\.0\.1:(\d+))");
        while (auto line = next(10s)) {
            std::smatch m;
            if (std::regex_search(*line, m, ready)) {
                socks_port = std::stoi(m[1]);
                http_port = std::stoi(m[2]);
                break;
            }
        }
    }
    ~RigRunner()
    {
        if (process)
            process->stop(SIGTERM);
    }

    std::optional<std::string> next(std::chrono::milliseconds timeout)
    {
        auto line = process->read_line(timeout);
        if (line)
            lines.push_back(*line);
        return line;
    }
    // Reads what the runner printed during `span`.
    void drain(std::chrono::milliseconds span)
    {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end)
            next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    }
    int count(const std::string& prefix) const
    {
        int n = 0;
        for (const auto& l : lines)
            n += l.rfind(prefix, 0) == 0;
        return n;
    }

    std::unique_ptr<ChildProcess> process;
    std::vector<std::string> lines;
    int socks_port = 0;
    int http_port = 0;
};

// Adapter i keeps its link and its gateway (which still answers ARP), but
// whatever it sends further, to the servers and DNS servers on the far side,
// is dropped without a word.
void block_everything_past_the_gateway(NetnsRig& rig, std::size_t i)
{
    for (const char* far_side : {"198.18.0.0/15", "10.78.0.0/16", "10.79.0.0/16"})
        rig.block_path(i, far_side);
}

// A far-side address that names resolve to: outside 198.18.0.0/15, which no
// answer through an adapter may give.
const std::string NAMED_SERVER = "10.79.0.1";

// curl inside the pc namespace: the body, and how long the whole request took.
struct Timed {
    std::string body;
    double seconds = 99.0;
};
Timed timed_curl_in_pc(const NetnsRig& rig, std::vector<std::string> args)
{
    std::vector<std::string> all = {"-s", "--max-time", "20", "-w", "\n%{time_total}"};
    all.insert(all.end(), args.begin(), args.end());
    brinova::platform::ProcessOptions options;
    options.timeout = 30s;
    const std::string out = rig.exec_in_pc(curl_tool(), all, options).out;
    Timed t;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos)
        return t;
    t.body = out.substr(0, nl);
    try {
        t.seconds = std::stod(out.substr(nl + 1));
    } catch (const std::exception&) {
    }
    return t;
}

// curl inside the pc namespace; returns its standard output.
std::string curl_in_pc(const NetnsRig& rig, std::vector<std::string> args)
{
    std::vector<std::string> all = {"-s", "--max-time", "20"};
    all.insert(all.end(), args.begin(), args.end());
    brinova::platform::ProcessOptions options;
    options.timeout = 30s;
    options.max_output_bytes = 64U << 20U;
    return rig.exec_in_pc(curl_tool(), all, options).out;
}

class ProxyWorkerRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        BRINOVA_REQUIRE_NETNS_RIG();
        if (!std::filesystem::exists(runner_path()))
            GTEST_SKIP() << "the development runner is not built (benchmarks and tools are off)";
        if (curl_tool().empty())
            GTEST_SKIP() << "curl is not installed";
        rig = std::make_unique<NetnsRig>(2);
        server = start_http_server("rig", server_port, NetnsRig::server_address(),
                                   {ip_tool(), "netns", "exec", rig->internet()});
        ASSERT_GT(server_port, 0);
        base = "http://" + NetnsRig::server_address() + ":" + std::to_string(server_port);
    }

    std::unique_ptr<NetnsRig> rig;
    std::unique_ptr<ChildProcess> server;
    int server_port = 0;
    std::string base;
};

}  // namespace

TEST_F(ProxyWorkerRig, CurlDownloadsThroughSocksHttpAndConnect)
{
    RigRunner runner(*rig, {rig->adapter(0).name, rig->adapter(1).address});
    ASSERT_GT(runner.socks_port, 0);
    const std::string socks = "socks5h://127.0.0.1:" + std::to_string(runner.socks_port);
    const std::string http = "http://127.0.0.1:" + std::to_string(runner.http_port);
    const std::string url = base + "/bytes/3000000";
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"SOCKS5", {"-x", socks, url}},
        {"HTTP", {"-x", http, url}},
        {"HTTP CONNECT", {"-p", "-x", http, url}},
    };
    for (const auto& c : cases) {
        const auto body = curl_in_pc(*rig, c.args);
        EXPECT_EQ(body.size(), 3000000U) << c.what;
        EXPECT_EQ(body.find_first_not_of('x'), std::string::npos) << c.what;
    }
}

TEST_F(ProxyWorkerRig, ConnectionsSpreadOverBothAdaptersAndFollowWeights)
{
    struct Case {
        bool weighted;
        std::vector<std::string> adapters;
        int requests;
        int expected_first;
    };
    const Case cases[] = {
        {false, {rig->adapter(0).name, rig->adapter(1).name}, 6, 3},
        {true, {rig->adapter(0).name + "=3", rig->adapter(1).name + "=1"}, 8, 6},
    };
    for (const auto& c : cases) {
        RigRunner runner(*rig, c.adapters, c.weighted);
        ASSERT_GT(runner.socks_port, 0);
        const std::string socks = "socks5h://127.0.0.1:" + std::to_string(runner.socks_port);
        std::map<std::string, int> seen;
        for (int i = 0; i < c.requests; ++i) {
            const auto body = curl_in_pc(*rig, {"-x", socks, base + "/who"});
            ++seen[body];
        }
        EXPECT_EQ(seen["rig " + rig->adapter(0).address + " /who"], c.expected_first) << c.weighted;
        EXPECT_EQ(seen["rig " + rig->adapter(1).address + " /who"], c.requests - c.expected_first) << c.weighted;
    }
}

TEST_F(ProxyWorkerRig, DeadAdapterIsFailedOverAndCooledDown)
{
    RigRunner runner(*rig, {rig->adapter(0).name, rig->adapter(1).name});
    ASSERT_GT(runner.socks_port, 0);
    rig->set_link_up(0, false);
    const std::string socks = "socks5h://127.0.0.1:" + std::to_string(runner.socks_port);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(curl_in_pc(*rig, {"-x", socks, base + "/who"}), "rig " + rig->adapter(1).address + " /who");
    runner.drain(500ms);
    // Only the first connection tried the dead adapter; the cool-down kept the others off it.
    // Whether that attempt fails at the pin or at the connect depends on how soon
    // the kernel reports the lost carrier.
    EXPECT_EQ(runner.count("log: [连接失败] 网卡: " + rig->adapter(0).name + " -> ")
                  + runner.count("log: [绑定失败] 网卡: " + rig->adapter(0).name + " -> "),
              1);
    EXPECT_EQ(runner.count("log: [故障切换] [" + rig->adapter(0).name + "]"), 1);
}

TEST_F(ProxyWorkerRig, TrafficReportShowsTheBytesOfEachAdapter)
{
    RigRunner runner(*rig, {rig->adapter(0).name, rig->adapter(1).name});
    ASSERT_GT(runner.socks_port, 0);
    const std::string socks = "socks5h://127.0.0.1:" + std::to_string(runner.socks_port);
    // Round robin: the first download goes through adapter 0, the second through adapter 1.
    EXPECT_EQ(curl_in_pc(*rig, {"-x", socks, base + "/bytes/40000000"}).size(), 40000000U);
    EXPECT_EQ(curl_in_pc(*rig, {"-x", socks, base + "/bytes/10000000"}).size(), 10000000U);
    runner.drain(2500ms);
    std::map<std::string, double> down;
    int reports = 0;
    for (const auto& line : runner.lines) {
        if (line.rfind("traffic: ", 0) != 0)
            continue;
        const auto j = nlohmann::ordered_json::parse(line.substr(9));
        ++reports;
        for (const auto& [name, entry] : j.items())
            down[name] += entry.at("down_mbps").get<double>();
    }
    ASSERT_GE(reports, 2);
    const double first = down[rig->adapter(0).name];
    const double second = down[rig->adapter(1).name];
    // 40 MB and 10 MB are 38.1 and 9.5 MiB; headers and rounding add or take a little.
    EXPECT_NEAR(first, 38.1, 2.0);
    EXPECT_NEAR(second, 9.5, 1.0);
    EXPECT_NEAR(down["_total"], first + second, 0.5);
}

TEST_F(ProxyWorkerRig, NamesGoThroughAHealthyAdapterWhenTheDefaultRoutesUpstreamIsDead)
{
    // Each adapter's DNS server answers every name with the named server's address.
    rig->ip(rig->internet(), {"addr", "add", NAMED_SERVER + "/32", "dev", "lo"});
    int named_port = 0;
    auto named = start_http_server("rig", named_port, NAMED_SERVER, {ip_tool(), "netns", "exec", rig->internet()});
    ASSERT_GT(named_port, 0);
    std::vector<std::unique_ptr<brinova::test::ServerThread>> dns;
    for (const auto& a : rig->adapters()) {
        const std::string at = a.dns_servers.at(0);
        dns.push_back(std::make_unique<brinova::test::ServerThread>(rig->internet(), [at](asio::io_context& io) {
            return brinova::test::start_dns_responder(io, at, 53, NAMED_SERVER);
        }));
    }
    // The system resolver asks adapter 0's server and leaves by the default
    // route (adapter 0), whose upstream now drops everything: the Wi-Fi that is
    // connected but gets nowhere. Only adapter 1 is selected.
    rig->set_pc_resolver(rig->adapter(0).dns_servers);
    block_everything_past_the_gateway(*rig, 0);
    RigRunner runner(*rig, {rig->adapter(1).name}, false,
                     {"--adapter-dns", rig->adapter(1).dns_servers.at(0), "--no-public-dns"});
    ASSERT_GT(runner.socks_port, 0);
    const std::string socks = "socks5h://127.0.0.1:" + std::to_string(runner.socks_port);
    const std::string http = "http://127.0.0.1:" + std::to_string(runner.http_port);
    const std::string expected = "rig " + rig->adapter(1).address + " /who";
    for (int i = 0; i < 40; ++i) {
        const std::string url = "http://site-" + std::to_string(i) + ".rig.test:" + std::to_string(named_port) + "/who";
        const Timed t = timed_curl_in_pc(*rig, {"-x", i % 2 == 0 ? socks : http, url});
        EXPECT_EQ(t.body, expected) << url << (i % 2 == 0 ? " by SOCKS5" : " by HTTP");
        EXPECT_LE(t.seconds, 2.0) << url;
    }
    runner.drain(300ms);
    EXPECT_EQ(runner.count("log: [DNS故障切换] "), 1);
    EXPECT_EQ(runner.count("log: [DNS失败]"), 0);
}

TEST_F(ProxyWorkerRig, ASilentAdapterCoolsDownSoNewConnectionsToOneTargetStopWaiting)
{
    // Adapter 0 keeps its link, but nothing it sends gets past its gateway.
    block_everything_past_the_gateway(*rig, 0);
    RigRunner runner(*rig, {rig->adapter(0).name, rig->adapter(1).name});
    ASSERT_GT(runner.socks_port, 0);
    const std::string socks = "socks5://127.0.0.1:" + std::to_string(runner.socks_port);
    // One site, asked again and again: a time-out through adapter 0 that adapter
    // 1 then gets past shows adapter 0 at fault, and it cools down at once.
    int slow = 0;
    for (int i = 0; i < 30; ++i) {
        const Timed t = timed_curl_in_pc(*rig, {"-x", socks, base + "/who"});
        EXPECT_EQ(t.body, "rig " + rig->adapter(1).address + " /who") << "request " << i;
        slow += t.seconds > 2.0;
    }
    EXPECT_LE(slow, 4) << "requests that waited for the silent adapter";
    runner.drain(300ms);
    EXPECT_GE(runner.count("log: [故障切换] [" + rig->adapter(0).name + "] 建连超时，另一网卡却连通了同一目标 "), 1);
}

TEST_F(ProxyWorkerRig, NamesFailOverToTheNextAdapterWhenThePickedOneIsSilent)
{
    // Each adapter knows its own DNS server, which answers every name with the named server's address.
    rig->ip(rig->internet(), {"addr", "add", NAMED_SERVER + "/32", "dev", "lo"});
    int named_port = 0;
    auto named = start_http_server("rig", named_port, NAMED_SERVER, {ip_tool(), "netns", "exec", rig->internet()});
    ASSERT_GT(named_port, 0);
    std::vector<std::unique_ptr<brinova::test::ServerThread>> dns;
    std::vector<std::string> adapters;
    for (const auto& a : rig->adapters()) {
        const std::string at = a.dns_servers.at(0);
        dns.push_back(std::make_unique<brinova::test::ServerThread>(rig->internet(), [at](asio::io_context& io) {
            return brinova::test::start_dns_responder(io, at, 53, NAMED_SERVER);
        }));
        adapters.insert(adapters.end(), {"--adapter", a.name, "--adapter-dns", at});
    }
    adapters.push_back("--no-public-dns");
    // The system resolver is dead (it leaves by adapter 0), and so is
    // everything adapter 0 sends past its gateway, its DNS server included.
    rig->set_pc_resolver(rig->adapter(0).dns_servers);
    block_everything_past_the_gateway(*rig, 0);
    const std::string expected = "rig " + rig->adapter(1).address + " /who";
    // A fresh engine per front end: the first name of each goes to the silent adapter.
    for (const bool by_socks : {true, false}) {
        RigRunner runner(*rig, {}, false, adapters);
        ASSERT_GT(runner.socks_port, 0);
        const std::string proxy = by_socks ? "socks5h://127.0.0.1:" + std::to_string(runner.socks_port)
                                           : "http://127.0.0.1:" + std::to_string(runner.http_port);
        const char* front = by_socks ? " by SOCKS5" : " by HTTP";
        for (int i = 0; i < 15; ++i) {
            const std::string url =
                "http://name-" + std::to_string(i) + ".rig.test:" + std::to_string(named_port) + "/who";
            const Timed t = timed_curl_in_pc(*rig, {"-x", proxy, url});
            EXPECT_EQ(t.body, expected) << url << front;
            EXPECT_LT(t.seconds, 4.0) << url << front;
        }
        runner.drain(300ms);
        EXPECT_GE(runner.count("log: [故障切换] [" + rig->adapter(0).name + "] 域名解析超时"), 1) << front;
    }
}

namespace {

// A SOCKS5 client in the pc namespace that downloads from `server:port`
// through the proxy. Its thread waits for `go_on` to read on and leave.
struct Download {
    asio::io_context io;
    asio::ip::tcp::socket sock{io};

    void start(int socks_port, const std::string& server, int port)
    {
        sock.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(socks_port)});
        const auto target = asio::ip::make_address_v4(server).to_bytes();
        std::vector<unsigned char> hello = {5,
                                            1,
                                            0,
                                            5,
                                            1,
                                            0,
                                            1,
                                            target[0],
                                            target[1],
                                            target[2],
                                            target[3],
                                            static_cast<unsigned char>(port >> 8),
                                            static_cast<unsigned char>(port & 0xFF)};
        asio::write(sock, asio::buffer(hello));
        std::array<unsigned char, 12> replies{};
        asio::read(sock, asio::buffer(replies));
        if (replies[3] != 0)
            throw std::runtime_error("SOCKS5 reply " + std::to_string(replies[3]));
        const std::string get = "GET /bytes/4000000000 HTTP/1.1\r\nHost: rig\r\n\r\n";
        asio::write(sock, asio::buffer(get));
    }
    // Reads until `wanted` bytes came or nothing has come for `quiet`; the bytes read.
    std::size_t read_until(std::size_t wanted, std::chrono::milliseconds quiet)
    {
        sock.non_blocking(true);
        std::vector<char> buffer(1 << 16);
        std::size_t total = 0;
        auto last = std::chrono::steady_clock::now();
        while (total < wanted && std::chrono::steady_clock::now() - last < quiet) {
            std::error_code ec;
            const std::size_t n = sock.read_some(asio::buffer(buffer), ec);
            if (n > 0) {
                total += n;
                last = std::chrono::steady_clock::now();
            } else if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(20ms);
            } else {
                break;
            }
        }
        return total;
    }
};

// The engine's connection count on `adapter` in a traffic report line, if it is one.
std::optional<int> connections_in(const std::string& line, const std::string& adapter)
{
    if (line.rfind("traffic: ", 0) != 0)
        return std::nullopt;
    return nlohmann::json::parse(line.substr(9)).at(adapter).at("connections").get<int>();
}

}  // namespace

TEST_F(ProxyWorkerRig, APulledCableEndsItsSessionOnceTheClientLeaves)
{
    // Each limit alone ends it; both are short here so that the test is quick.
    struct Case {
        const char* what;
        const char* idle_ms;        // a half-closed session moving nothing
        const char* unacked_ms;     // unacknowledged upstream data (the client's end, passed on)
        std::size_t adapter;        // a cable of its own, pulled in the case
    };
    const Case cases[] = {
        {"half-closed and idle", "3000", "60000", 0},
        {"unacknowledged upstream", "60000", "3000", 1},
    };
    for (const auto& c : cases) {
        const std::string& adapter = rig->adapter(c.adapter).name;
        RigRunner runner(*rig, {adapter}, false,
                         {"--idle-ms", c.idle_ms, "--upstream-unacked-ms", c.unacked_ms});
        ASSERT_GT(runner.socks_port, 0) << c.what;
        Download client;
        rig->run_in_pc([&] { client.start(runner.socks_port, NetnsRig::server_address(), server_port); });
        ASSERT_GE(rig->run_in_pc([&] { return client.read_until(1U << 20U, 3s); }), 1U << 20U) << c.what;
        // The cable is pulled under the transfer; the client takes what reached
        // it and gives up, closing its end cleanly.
        rig->set_link_up(c.adapter, false);
        rig->run_in_pc([&] { client.read_until(SIZE_MAX, 1500ms); });
        client.sock.shutdown(asio::ip::tcp::socket::shutdown_send);
        client.sock.close();
        const auto left = std::chrono::steady_clock::now();
        // The session ends within the 3 s limit (a report comes once a second, the
        // system retries on its own timer, the machine may be busy); its count goes with it.
        std::optional<double> ended_after;
        while (!ended_after && std::chrono::steady_clock::now() - left < 10s) {
            const auto line = runner.next(500ms);
            const auto connections = line ? connections_in(*line, adapter) : std::nullopt;
            if (connections && *connections == 0)
                ended_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
        }
        ASSERT_TRUE(ended_after) << c.what << ": the session outlived the client by 10 s";
        EXPECT_LE(*ended_after, 6.5) << c.what;
    }
}
