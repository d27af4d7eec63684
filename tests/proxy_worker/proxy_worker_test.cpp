#include "proxy_worker/dns_test_servers.h"
#include "proxy_worker_fixture.h"

#include "platform/system_resolver.h"

#include <netdb.h>

#include <algorithm>
#include <filesystem>

using namespace proxy_test;
using brinova::SelectedNic;

namespace {

// The explicit length of 10 is needed because the replies hold zero bytes: built from the bare
// literal, the string would end after two characters. The layout is that of a SOCKS5 reply:
// version, reply code (5 refused, 0 succeeded, 4 host unreachable), a reserved byte, address type
// 1 for IPv4, then a zero address and port.
const std::string SOCKS_REFUSED("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string SOCKS_SUCCESS("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string SOCKS_HOST_UNREACHABLE("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10);

// A loopback port with nothing listening on it.
int closed_port()
{
    // Binds without naming a port, so the kernel picks a free one, and reads the choice back
    // before closing. The socket never listens, so a connect to that port is refused at once
    // instead of timing out.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Goes in as the size of the buffer and comes out as the size of the address, so it has to be
    // set before the getsockname call.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // Converted to host order because callers print the number into request text or split it into
    // request bytes themselves.
    return ntohs(addr.sin_port);
}

// Gives each test an origin server of its own on loopback. A failed assertion in SetUp makes
// GoogleTest skip the test body, so the bodies can use server_port without checking it again.
class ProxyWorkerLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = start_http_server("alpha", server_port);
        ASSERT_GT(server_port, 0);
    }
    // Filled in by start_http_server through a reference; zero means that the server did not come
    // up.
    int server_port = 0;
    std::unique_ptr<ChildProcess> server;
};

}  // namespace

// Checks the exact text of the start and stop signals. Comparing whole lists also proves that each
// signal came once, not merely that it came.
TEST_F(ProxyWorkerLoopback, StartLineAndReadySignalNameBothListeners)
{
    RunningProxy proxy({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(proxy.start());
    const QString socks = QString("127.0.0.1:%1").arg(proxy.socks_port());
    const QString http = QString("127.0.0.1:%1").arg(proxy.http_port());
    EXPECT_EQ(proxy.of("started"), QStringList{"socks=" + socks + ";http=" + http});
    EXPECT_EQ(proxy.logs_with("[Brinova] SOCKS5+HTTP"),
              QStringList{"[Brinova] SOCKS5+HTTP 分发引擎已启动 | SOCKS " + socks + " | HTTP " + http
                          + " | 参与分流网卡: lo"});
    // The stop is only a request, so the test waits for the worker to finish before it looks at
    // the "stopped" signal and at the port. Checked earlier, both would depend on how far the
    // worker had got.
    proxy.worker->stop();
    ASSERT_TRUE(proxy.worker->wait(QDeadlineTimer(10000)));
    EXPECT_EQ(proxy.of("stopped"), QStringList{"代理已停止"});
    EXPECT_FALSE(proxy.logs_with("[Brinova] 收到停止指令").isEmpty());
    // Nothing listens any more.
    EXPECT_LT(connect_tcp(proxy.socks_port()), 0);
}

// Takes a SOCKS port with one proxy and points a second worker at it. The second must report the
// error, then say that it stopped, and never say that it started.
TEST_F(ProxyWorkerLoopback, BusySocksPortIsReportedAndNothingStarts)
{
    RunningProxy first({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(first.start());
    brinova::ProxyWorkerOptions options;
    options.if_index_lookup = [] { return std::map<std::string, unsigned>{}; };
    options.tracker = brinova::BlockedDomainHooks{};
    options.session_loops = brinova::test::suite_session_loops();
    auto second = std::make_unique<brinova::ProxyWorker>(
        std::vector<SelectedNic>{loopback_nic("lo", "127.0.0.1")}, "127.0.0.1", first.socks_port(), 0, false,
        std::nullopt, nullptr, options);
    // Collects the three signals in one list, each with a tag in front, so that the order between
    // different signals can be checked as well as their texts.
    QStringList events;
    std::mutex m;
    // A direct connection runs the lambda in the thread that emits the signal. A queued one would
    // need an event loop in this thread, which is blocked in wait() below. That is also why the
    // list is guarded by a mutex.
    QObject::connect(second.get(), &brinova::EngineRuntime::error_signal, second.get(),
                     [&](const QString& t) { std::lock_guard l(m); events << "error|" + t; }, Qt::DirectConnection);
    QObject::connect(second.get(), &brinova::EngineRuntime::started_ok, second.get(),
                     [&](const QString& t) { std::lock_guard l(m); events << "started|" + t; }, Qt::DirectConnection);
    QObject::connect(second.get(), &brinova::EngineRuntime::stopped, second.get(),
                     [&](const QString& t) { std::lock_guard l(m); events << "stopped|" + t; }, Qt::DirectConnection);
    second->start();
    ASSERT_TRUE(second->wait(QDeadlineTimer(10000)));
    // Exactly two events leaves no room for a "started" one. Being an assertion, it also keeps the
    // two index accesses below within the list.
    ASSERT_EQ(events.size(), 2) << events.join("\n").toStdString();
    // The text shows the ports as they were asked for, so the HTTP port reads 0: no real port had
    // been given to it when the start failed.
    EXPECT_TRUE(events[0].startsWith(QString("error|无法监听 127.0.0.1:%1 / 0 -- ").arg(first.socks_port())))
        << events[0].toStdString();
    EXPECT_EQ(events[1], "stopped|代理已停止");
}

// Sends one request after another to a single proxy and checks three things for each: the bytes
// the client gets, the log line, and what the tracker was told.
TEST_F(ProxyWorkerLoopback, SocksRepliesAndLogLinesOfEveryPath)
{
    RunningProxy proxy({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(proxy.start());
    const int dead = closed_port();
    // These three lines are kept in named strings because the table stores only their c_str()
    // pointers. A temporary in the table would be gone before the loop reads it.
    const std::string zero_line = "[连接失败] 0.0.0.0:" + std::to_string(server_port) + ": target 0.0.0.0";
    const std::string self_line = "[连接失败] 127.0.0.1:" + std::to_string(proxy.socks_port()) + ": target is this";
    const std::string sibling_line = "[连接失败] 127.0.0.1:" + std::to_string(proxy.http_port())
        + ": target is a listening address of this program";
    struct Case {
        const char* what;
        std::string request;
        std::string reply;        // exact bytes the client gets before the close
        const char* log_prefix;   // "" = no log line expected for this case
        std::string report;       // expected tracker report, "" = none
    };
    // An empty reply means that the proxy closes without any SOCKS5 answer after the request. The
    // odd names are built with care: "localhost", a zero byte and ".example" make 18 bytes, and
    // 255 dots are the longest name that the one-byte length field can announce. Zero bytes and
    // line breaks are expected as \x00, \x0d and \x0a in the log, so a name that carries a line of
    // its own cannot start a new log line.
    const std::vector<Case> cases = {
        {"BIND is not served", std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10), "", "", ""},
        {"UDP ASSOCIATE is not served", std::string("\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50", 10), "", "", ""},
        {"IPv6 targets are not served", std::string("\x05\x01\x00\x04", 4) + std::string(18, '\x01'), "", "", ""},
        {"unknown address type", std::string("\x05\x01\x00\x07\x00\x00", 6), "", "", ""},
        // A name that cannot be resolved is answered "host unreachable", not just closed.
        {"empty name never reaches the resolver", socks5_connect_request("", server_port, true),
         SOCKS_HOST_UNREACHABLE, "[DNS失败] 无法解析域名 : ", ""},
        {"name with a NUL byte never reaches the resolver",
         socks5_connect_request(std::string("localhost\0.example", 18), server_port, true), SOCKS_HOST_UNREACHABLE,
         "[DNS失败] 无法解析域名 localhost\\x00.example: ", ""},
        {"name of dots only never reaches the resolver", socks5_connect_request(std::string(255, '.'), server_port, true),
         SOCKS_HOST_UNREACHABLE, "[DNS失败] 无法解析域名 ....", ""},
        {"name with a line break never reaches the resolver",
         socks5_connect_request("localhost\r\n[调度分配] forged", server_port, true), SOCKS_HOST_UNREACHABLE,
         "[DNS失败] 无法解析域名 localhost\\x0d\\x0a[调度分配] forged: ", ""},
        {"name that is not UTF-8", socks5_connect_request("caf\xe9.test", server_port, true), "",
         "[连接异常] ", ""},
        {"refused upstream", socks5_connect_request("127.0.0.1", dead, false), SOCKS_REFUSED,
         "[连接失败] 网卡: lo -> 127.0.0.1: ", "lo 127.0.0.1:" + std::to_string(dead)},
        {"refused upstream by name", socks5_connect_request("localhost", dead, true), SOCKS_REFUSED,
         "[连接失败] 网卡: lo -> localhost: ", "lo localhost:" + std::to_string(dead)},
        {"0.0.0.0 is no target", socks5_connect_request("0.0.0.0", server_port, false), SOCKS_REFUSED,
         zero_line.c_str(), ""},
        {"the proxy itself is no target", socks5_connect_request("127.0.0.1", proxy.socks_port(), false),
         SOCKS_REFUSED, self_line.c_str(), ""},
        {"nor is its HTTP port", socks5_connect_request("127.0.0.1", proxy.http_port(), false), SOCKS_REFUSED,
         sibling_line.c_str(), ""},
        {"connected", socks5_connect_request("localhost", server_port, true), SOCKS_SUCCESS,
         "[调度分配] 新连接 -> [lo] | 目标: localhost:", ""},
    };
    for (const auto& c : cases) {
        // Snapshots for the cases that expect silence: those compare totals before and after,
        // since earlier cases have already left lines and reports.
        const auto logs_before = proxy.of("log").size();
        const auto reports_before = proxy.tracker.reported().size();
        std::string reply;
        const int fd = socks5_open(proxy.socks_port(), c.request, reply);
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_EQ(reply, c.reply) << c.what;
        // After a refusal nothing more may follow the reply but the close. After a success the
        // same socket must work as a tunnel, so a request is sent through it and the origin has to
        // answer.
        if (c.reply != SOCKS_SUCCESS) {
            EXPECT_EQ(read_until_close(fd), "") << c.what;
        } else {
            send_text(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(read_http_response(fd).second, "alpha 127.0.0.1 /hello") << c.what;
        }
        ::close(fd);
        if (std::string(c.log_prefix).empty()) {
            // A line that must not appear cannot be waited for, so the check gives a late one 50
            // ms to show up.
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(proxy.of("log").size(), logs_before) << c.what;
        } else {
            const auto lines = proxy.logs_with(QString::fromStdString(c.log_prefix));
            // The search is not limited to the lines of this case, so a prefix has to match
            // exactly one line of the run so far. Two cases with the same prefix would make the
            // later one fail with 2.
            EXPECT_EQ(lines.size(), 1) << c.what;
        }
        const auto reports = proxy.tracker.reported();
        if (c.report.empty())
            EXPECT_EQ(reports.size(), reports_before) << c.what;
        else
            EXPECT_EQ(reports.back(), c.report) << c.what;
    }
}

// The HTTP counterpart of the SOCKS5 table: one proxy, one new connection for each case, and the
// whole answer up to the close compared byte for byte.
TEST_F(ProxyWorkerLoopback, HttpAnswersAndLogLinesOfEveryPath)
{
    RunningProxy proxy({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(proxy.start());
    const std::string dead = std::to_string(closed_port());
    const std::string live = std::to_string(server_port);
    const std::string a400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    const std::string a431 = "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n";
    const std::string a502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* what;
        std::string request;
        std::string answer;      // the whole answer up to the close ("=200" checks the tunnel)
        std::string log_prefix;  // "" = none
    };
    const std::vector<Case> cases = {
        {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", a431, ""},
        // Refused as soon as the first bare line feed arrives, not once the head is too large.
        {"bare line feeds", "GET / HTTP/1.1\nX: " + std::string(70000, 'a') + "\n\n", a400, ""},
        {"request line of two parts", "GET /\r\n\r\n", a400, ""},
        {"origin form without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", a400, ""},
        {"CONNECT without a port number", "CONNECT localhost:x HTTP/1.1\r\n\r\n", a400, ""},
        {"CONNECT to port 0", "CONNECT localhost:0 HTTP/1.1\r\n\r\n", a400, ""},
        {"CONNECT to a bracketed host", "CONNECT [::1]:80 HTTP/1.1\r\n\r\n", a400, ""},
        {"absolute target with a bad port", "GET http://localhost:8x/ HTTP/1.1\r\n\r\n", "",
         "[HTTP 连接异常] "},
        {"refused upstream", "CONNECT 127.0.0.1:" + dead + " HTTP/1.1\r\n\r\n", a502,
         "[HTTP 连通失败] 127.0.0.1:"},
        {"port above 65535 never wraps", "CONNECT localhost:" + std::to_string(65536 + server_port) + " HTTP/1.1\r\n\r\n",
         a502, "[HTTP 连通失败] localhost:" + std::to_string(65536 + server_port) + " -- "},
        {"Host port above 65535", "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(131072 + server_port) + "\r\n\r\n",
         a502, "[HTTP 连通失败] localhost:" + std::to_string(131072 + server_port) + " -- "},
        {"Host with a NUL byte", std::string("GET / HTTP/1.1\r\nHost: local\0host:", 33) + live + "\r\n\r\n", a400, ""},
        {"CONNECT target with a NUL byte", std::string("CONNECT local\0host:", 19) + live + " HTTP/1.1\r\n\r\n", a400,
         ""},
        {"white space before a colon", "POST / HTTP/1.1\r\nHost: localhost:" + live
             + "\r\nTransfer-Encoding : chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", a400, ""},
        {"two different lengths", "POST / HTTP/1.1\r\nHost: localhost:" + live
             + "\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\nabcd", a400, ""},
        {"absolute target with port 0", "GET http://localhost:0/ HTTP/1.1\r\n\r\n", "",
         "[HTTP 连接异常] invalid_target: port out of range 1-65535: 0"},
        {"CONNECT to 0.0.0.0", "CONNECT 0.0.0.0:" + live + " HTTP/1.1\r\n\r\n", a502,
         "[HTTP 连通失败] 0.0.0.0:" + live + " -- target 0.0.0.0 is not a usable address"},
        {"request for the proxy itself",
         "GET http://127.0.0.1:" + std::to_string(proxy.http_port()) + "/loop HTTP/1.1\r\n\r\n", a502,
         "[HTTP 连通失败] 127.0.0.1:" + std::to_string(proxy.http_port()) + " -- target is this proxy's own"},
        {"tunnel to the SOCKS port of the same proxy",
         "CONNECT 127.0.0.1:" + std::to_string(proxy.socks_port()) + " HTTP/1.1\r\n\r\n", a502,
         "[HTTP 连通失败] 127.0.0.1:" + std::to_string(proxy.socks_port())
             + " -- target is a listening address of this program"},
        {"tunnel", "CONNECT localhost:" + live + " HTTP/1.1\r\n\r\n", "=200", "[HTTP 调度分配] 新连接 -> [lo] | 目标: localhost(127.0.0.1):"},
    };
    for (const auto& c : cases) {
        const auto logs_before = proxy.of("log").size();
        const int fd = connect_tcp(proxy.http_port());
        ASSERT_GE(fd, 0);
        send_text(fd, c.request);
        if (c.answer == "=200") {
            // The answer is 61 bytes: 37 for the status line, 22 for the Proxy-Agent line and 2
            // for the empty line. Reading exactly that many leaves the socket at the first byte of
            // the tunnel.
            EXPECT_EQ(read_exactly(fd, 61), "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Brinova\r\n\r\n");
            send_text(fd, "GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(read_http_response(fd).second, "alpha 127.0.0.1 /t");
        } else {
            EXPECT_EQ(read_until_close(fd), c.answer) << c.what;
        }
        ::close(fd);
        if (c.log_prefix.empty()) {
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(proxy.of("log").size(), logs_before) << c.what;
        } else {
            EXPECT_EQ(proxy.logs_with(QString::fromStdString(c.log_prefix)).size(), 1) << c.what;
        }
    }
    // The refused CONNECT was reported to the tracker; the out-of-range port never reached a connect.
    const auto reports = proxy.tracker.reported();
    // An assertion, so that the index below is never used on an empty list. Exactly one report
    // also shows that the targets refused as the proxy's own were not reported.
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0], "lo 127.0.0.1:" + dead);
}

// The origin's /echo path returns the request head it received as the body of its answer, so the
// test can compare what the proxy sent on, byte for byte, with what the client wrote.
TEST_F(ProxyWorkerLoopback, AbsoluteFormHeadReachesTheServerRewrittenByteForByte)
{
    RunningProxy proxy({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(proxy.start());
    const std::string port = std::to_string(server_port);
    struct Case {
        std::string sent;
        std::string arrived;
    };
    // In the first case the user name, the password and the fragment disappear from the target,
    // while the capitals of LOCALHOST, the tab, the bytes outside ASCII and the trailing spaces of
    // X-Raw come through untouched. A proxy that tidied up header values would fail on that field.
    const std::vector<Case> cases = {
        // Host comes from the target; the proxy's own and the hop-by-hop fields stay behind.
        {"GET http://user:pw@LOCALHOST:" + port + "/echo?a=1&b=%20#frag HTTP/1.1\r\n"
         "Host: evil.example\r\nProxy-Connection: keep-alive\r\nPROXY-AUTHORIZATION: Basic eDp5\r\n"
         "X-Raw:\t\xe9\xff  \r\nConnection: keep-alive\r\n\r\n",
         "GET /echo?a=1&b=%20 HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\nX-Raw:\t\xe9\xff  \r\n\r\n"},
        // Framed as chunked, so the Content-Length stays behind and the connection ends after.
        {"POST /echo HTTP/1.1\r\nHost: localhost:" + port + "\r\nContent-Length: 5\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "POST /echo HTTP/1.1\r\nHost: localhost:" + port + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
        // Origin form goes on as received but for the hop-by-hop fields.
        {"GET /echo HTTP/1.1\r\nHost: localhost:" + port + "\r\nProxy-Connection: keep-alive\r\nX-A: 1\r\n\r\n",
         "GET /echo HTTP/1.1\r\nHost: localhost:" + port + "\r\nX-A: 1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        const int fd = connect_tcp(proxy.http_port());
        send_text(fd, c.sent);
        const auto [head, body] = read_http_response(fd);
        EXPECT_EQ(body, c.arrived);
        ::close(fd);
    }
}

// Sends requests for two origins over one client connection. A proxy that tied the connection to
// the first host would send "/two" to alpha, and the server name at the start of the body would
// give it away.
TEST_F(ProxyWorkerLoopback, SecondRequestOnKeptAliveConnectionGoesToItsOwnHost)
{
    int beta_port = 0;
    auto beta = start_http_server("beta", beta_port);
    ASSERT_GT(beta_port, 0);
    RunningProxy proxy({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(proxy.start());
    const std::string a = std::to_string(server_port);
    const std::string b = std::to_string(beta_port);
    const int fd = connect_tcp(proxy.http_port());
    // Absolute form, origin form, a body, and back: each answer comes from the request's own server.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"GET http://127.0.0.1:" + a + "/one HTTP/1.1\r\nHost: 127.0.0.1:" + a + "\r\nCookie: for-alpha\r\n\r\n",
         "alpha 127.0.0.1 /one"},
        {"GET http://127.0.0.1:" + b + "/two HTTP/1.1\r\nHost: 127.0.0.1:" + b + "\r\n\r\n", "beta 127.0.0.1 /two"},
        {"POST /three HTTP/1.1\r\nHost: 127.0.0.1:" + a + "\r\nContent-Length: 5\r\n\r\nhello", "alpha 127.0.0.1 /three"},
        {"GET /four HTTP/1.1\r\nHost: localhost:" + b + "\r\n\r\n", "beta 127.0.0.1 /four"},
    };
    // A failed send ends the test at once, because it means that the proxy closed a connection it
    // should have kept alive, and the later steps need the same socket.
    for (const auto& [request, expected] : steps) {
        ASSERT_TRUE(send_text(fd, request));
        EXPECT_EQ(read_http_response(fd).second, expected) << request;
    }
    // Two requests sent at once (pipelined) are answered in order, each by its own server.
    send_text(fd, "GET http://127.0.0.1:" + b + "/five HTTP/1.1\r\n\r\nGET http://127.0.0.1:" + a
                      + "/six HTTP/1.1\r\n\r\n");
    // Both requests went out in one write, so the second may reach the proxy together with the
    // first. It has to be kept until the first is answered and then go to a different server.
    EXPECT_EQ(read_http_response(fd).second, "beta 127.0.0.1 /five");
    EXPECT_EQ(read_http_response(fd).second, "alpha 127.0.0.1 /six");
    ::close(fd);
}

// The two adapters are two loopback addresses, so the origin can tell them apart by the source
// address of each connection.
TEST_F(ProxyWorkerLoopback, ConnectionsSpreadOverAdaptersAndFollowTheWeights)
{
    struct Case {
        bool weighted;
        brinova::ScheduleWeights weights;
        int connections;
        int expected_a;  // connections seen from 127.0.0.1
    };
    // Without weights 6 connections split evenly, 3 and 3. With weights 3 to 1 the first adapter
    // gets three of every four, so 8 connections give 8 * 3 / 4 = 6 and leave 2 for the other. The
    // totals are whole multiples of a cycle, which makes exact counts possible.
    const Case cases[] = {
        {false, {}, 6, 3},
        {true, {{"lo-a", 3}, {"lo-b", 1}}, 8, 6},
    };
    for (const auto& c : cases) {
        RunningProxy proxy({loopback_nic("lo-a", "127.0.0.1"), loopback_nic("lo-b", "127.0.0.2")}, c.weighted,
                           c.weights);
        ASSERT_TRUE(proxy.start());
        int from_a = 0;
        int from_b = 0;
        for (int i = 0; i < c.connections; ++i) {
            std::string reply;
            const int fd = socks5_open(proxy.socks_port(), socks5_connect_request("127.0.0.1", server_port, false),
                                       reply);
            ASSERT_EQ(reply, SOCKS_SUCCESS);
            send_text(fd, "GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
            const auto body = read_http_response(fd).second;
            // Each comparison adds 1 or 0. A body that matches neither address is counted nowhere,
            // so the two sums fall short and the checks below fail.
            from_a += body == "alpha 127.0.0.1 /who";
            from_b += body == "alpha 127.0.0.2 /who";
            ::close(fd);
        }
        EXPECT_EQ(from_a, c.expected_a) << c.weighted;
        EXPECT_EQ(from_b, c.connections - c.expected_a) << c.weighted;
    }
}

// An adapter whose socket cannot be pinned must cost the client nothing: the connection goes on
// through the other adapter, and the failure shows only in the log.
TEST_F(ProxyWorkerLoopback, AdapterThatCannotBePinnedFailsOverToTheOther)
{
    // "gone" names an interface index that does not exist: its socket cannot be pinned.
    brinova::ProxyWorkerOptions options;
    options.if_index_lookup = [] { return std::map<std::string, unsigned>{{"127.0.0.3", 999999U}}; };
    RunningProxy proxy({loopback_nic("gone", "127.0.0.3"), loopback_nic("lo", "127.0.0.1")}, false, {}, options);
    ASSERT_TRUE(proxy.start());
    // With two connections to hand out in turn between two adapters, "gone" is picked at least
    // once.
    for (int i = 0; i < 2; ++i) {
        std::string reply;
        const int fd = socks5_open(proxy.socks_port(), socks5_connect_request("127.0.0.1", server_port, false), reply);
        EXPECT_EQ(reply, SOCKS_SUCCESS);
        send_text(fd, "GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(read_http_response(fd).second, "alpha 127.0.0.1 /f");
        ::close(fd);
    }
    // Each time "gone" was tried it failed at the bind stage (never reported), and "lo" took over.
    const auto bind_failures = proxy.logs_with("[绑定失败] 网卡: gone -> 127.0.0.1: ").size();
    EXPECT_GE(bind_failures, 1);
    // Tied to the number of bind failures and not to a fixed count: each failed attempt must be
    // followed by exactly one move to the other adapter.
    EXPECT_EQ(proxy.logs_with("[故障切换] [gone] 建连失败，正在尝试另一张网卡: 127.0.0.1:").size(), bind_failures);
    EXPECT_TRUE(proxy.tracker.reported().empty());
    // A failed attempt has to give its place in the count back, otherwise the balancer would go on
    // seeing load on an adapter that carries nothing.
    EXPECT_EQ(proxy.worker->balancer().active_connections()["gone"], 0);
}

// Adds up the reported rates over all ticks and compares the sum with the amount that was moved.
// This works because reports come once a second, so a rate per second summed over the ticks gives
// an amount.
TEST_F(ProxyWorkerLoopback, TrafficReportCountsTheAdaptersBytesAndConnections)
{
    RunningProxy proxy({loopback_nic("lo", "127.0.0.1"), loopback_nic("not-an-adapter", "127.0.0.2")});
    ASSERT_TRUE(proxy.start());
    std::string reply;
    const int fd = socks5_open(proxy.socks_port(), socks5_connect_request("127.0.0.1", server_port, false), reply);
    ASSERT_EQ(reply, SOCKS_SUCCESS);
    // Keep the connection open and move 64 MiB through it over a few ticks.
    for (int i = 0; i < 4; ++i) {
        // 16777216 bytes are 16 MiB, so four rounds move 64 MiB. The pause after each one spreads
        // them over several reports.
        send_text(fd, "GET /bytes/16777216 HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(read_http_response(fd).second.size(), 16777216U);
        std::this_thread::sleep_for(300ms);
    }
    // Two more ticks, so the last bytes are in a report too.
    const auto seen = proxy.traffic_reports().size();
    ASSERT_TRUE(RunningProxy::wait_for([&] { return proxy.traffic_reports().size() >= seen + 2; }, 5s));
    double lo_down = 0;
    int max_connections = 0;
    for (const auto& p : proxy.traffic_reports()) {
        // Checked first because both entries are used by index below. The second adapter names no
        // real interface, so its rate has to stay exactly zero even though loopback is busy.
        ASSERT_EQ(p.adapters.size(), 2U);
        EXPECT_EQ(p.adapters[0].name, "lo");
        EXPECT_EQ(p.adapters[1].down_mbps, 0.0);
        lo_down += p.adapters[0].down_mbps;
        max_connections = std::max(max_connections, p.total_connections);
    }
    // Loopback counts every byte twice over (both ends); at least the 64 MiB relayed once.
    EXPECT_GE(lo_down, 60.0);
    EXPECT_EQ(max_connections, 1);
    ::close(fd);
}

// Uses the same curl program under two file names, so the name of the calling program is the only
// thing that differs between a client that is served and one that is not.
TEST_F(ProxyWorkerLoopback, PassthroughServesOnlySteamAndConnectsDirectly)
{
    const auto curl = std::string("/usr/bin/curl");
    if (!std::filesystem::exists(curl))
        GTEST_SKIP() << "curl is not installed";
    // The process id in the directory name keeps test runs that overlap from overwriting or
    // deleting each other's copy.
    const auto dir = std::filesystem::temp_directory_path() / ("brinova-steam-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(curl, dir / "Steam.exe", std::filesystem::copy_options::overwrite_existing);

    RunningProxy proxy({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(proxy.start());
    // Switched on while the proxy is already running, so this also checks that the mode takes
    // effect without a restart. It must be announced by exactly one line.
    proxy.worker->set_passthrough_mode(true);
    EXPECT_EQ(proxy.logs_with("[Steam] ").size(), 1);
    const std::string url = "http://127.0.0.1:" + std::to_string(server_port) + "/steam";
    auto fetch = [&](const std::string& program, const std::string& proxy_url) {
        ChildProcess p({program, "-s", "--max-time", "10", "-x", proxy_url, url});
        std::string out;
        // The 12 s wait is longer than curl's own limit of 10 s, so a request that hangs is ended
        // by curl, and the result is an empty string.
        while (auto line = p.read_line(12s))
            out += *line;
        return out;
    };
    const std::string socks = "socks5h://127.0.0.1:" + std::to_string(proxy.socks_port());
    const std::string http = "http://127.0.0.1:" + std::to_string(proxy.http_port());
    EXPECT_EQ(fetch((dir / "Steam.exe").string(), socks), "alpha 127.0.0.1 /steam");
    EXPECT_EQ(fetch((dir / "Steam.exe").string(), http), "alpha 127.0.0.1 /steam");
    // The plain program gets no output at all on either port, neither a body from the origin nor
    // an error page from the proxy.
    EXPECT_EQ(fetch(curl, socks), "");
    EXPECT_EQ(fetch(curl, http), "");
    // Direct connections are neither counted nor logged as dispatched.
    EXPECT_TRUE(proxy.logs_with("[调度分配]", 1).isEmpty());
    EXPECT_EQ(proxy.worker->balancer().active_connections()["lo"], 0);
    std::filesystem::remove_all(dir);
}

// Stops the engine while connections are open in two different states, five finished SOCKS5
// tunnels and one HTTP request still incomplete. All must be closed, and the balancer must end at
// zero.
TEST_F(ProxyWorkerLoopback, StopDropsOpenConnectionsAndGivesTheirCountsBack)
{
    RunningProxy proxy({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(proxy.start());
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
        std::string reply;
        fds.push_back(socks5_open(proxy.socks_port(), socks5_connect_request("127.0.0.1", server_port, false), reply));
        ASSERT_EQ(reply, SOCKS_SUCCESS);
    }
    // One HTTP client half-way through its head.
    const int http = connect_tcp(proxy.http_port());
    send_text(http, "GET / HTTP/1.1\r\nHost: local");
    // The success reply can reach the client before the count is visible here, so the test waits
    // for it. It is 5 and not 6 because the HTTP client has not sent a complete head, and so no
    // adapter has been chosen for it.
    ASSERT_TRUE(RunningProxy::wait_for([&] { return proxy.worker->balancer().active_connections()["lo"] == 5; }));
    proxy.worker->stop();
    ASSERT_TRUE(proxy.worker->wait(QDeadlineTimer(10000)));
    for (int fd : fds) {
        // An empty result means that the engine closed the connection without sending anything
        // more to the client.
        EXPECT_EQ(read_until_close(fd), "");
        ::close(fd);
    }
    EXPECT_EQ(read_until_close(http), "");
    ::close(http);
    EXPECT_EQ(proxy.worker->balancer().active_connections()["lo"], 0);
    EXPECT_TRUE(proxy.logs_with("[停止] ", 1).isEmpty());
}

// Replaces the system resolver by a function and the adapters' resolver by a local UDP server,
// then checks which failures of the first lead to the second. A temporary failure or a missed
// deadline does; the answer that a name does not exist is final.
TEST_F(ProxyWorkerLoopback, NamesTheSystemResolverCannotAnswerGoThroughTheAdapterThatCarriesThem)
{
    using dns_test::UdpDnsServer;
    // Each adapter's own resolver (here one for both): it answers every name with the origin's address.
    UdpDnsServer adapter_dns("127.0.0.1", 0, [](const dns_test::DnsBytes& q) {
        return std::vector<UdpDnsServer::Reply>{{0, dns_test::a_reply(q, "127.0.0.1")}};
    });
    struct Case {
        const char* what;
        // What the system resolver does (a stand-in at its OS interface).
        std::function<std::vector<std::string>(const std::string&)> system;
        // Whether the client's tunnel is expected to open.
        bool served;
        // Whether the adapters' resolver takes over. It decides the expected counts for the four
        // names: 4 adapter queries and 1 system call if so, 0 and 4 if not.
        bool fails_over;
    };
    const Case cases[] = {
        {"upstream of the default route dead: no answer in time",
         [](const std::string&) -> std::vector<std::string> {
             // Far longer than the 400 ms deadline set below, so the engine has to give up on the
             // call while it is still running.
             std::this_thread::sleep_for(3s);
             throw std::system_error(EAI_AGAIN, brinova::platform::resolver_error_category());
         },
         true, true},
        {"no server reachable: fails at once",
         [](const std::string&) -> std::vector<std::string> {
             throw std::system_error(EAI_AGAIN, brinova::platform::resolver_error_category());
         },
         true, true},
        {"the name does not exist: that answer is final",
         [](const std::string&) -> std::vector<std::string> {
             throw std::system_error(EAI_NONAME, brinova::platform::resolver_error_category());
         },
         false, false},
        {"the system answers: no adapter is asked", [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; },
         true, false},
    };
    for (const auto& c : cases) {
        // The counter is shared and the lookup function copied, so a call that is still asleep
        // holds all it needs by itself. It counts before it looks up, so a call that later throws
        // or comes too late is counted as well.
        auto system_calls = std::make_shared<std::atomic<int>>(0);
        brinova::ProxyWorkerOptions options;
        options.system_lookup = [calls = system_calls, lookup = c.system](const std::string& host) {
            ++*calls;
            return lookup(host);
        };
        options.system_lookup_deadline = 400ms;
        options.builtin_dns_servers = std::vector<std::string>{"127.0.0.1"};
        options.dns_port = adapter_dns.port();
        RunningProxy proxy({loopback_nic("lo-a", "127.0.0.1"), loopback_nic("lo-b", "127.0.0.2")}, false, {}, options);
        ASSERT_TRUE(proxy.start()) << c.what;
        // One DNS server serves all four cases, so each case has to subtract the queries left by
        // those before it.
        const std::size_t queries_before = adapter_dns.peers().size();

        // By SOCKS5 and by HTTP CONNECT: each name is connected through the
        // adapter whose resolver answered it.
        for (int i = 0; i < 4; ++i) {
            const std::string name = "site-" + std::to_string(i) + ".test";
            const auto started = std::chrono::steady_clock::now();
            const int fd = i % 2 == 0 ? connect_tcp(proxy.socks_port()) : connect_tcp(proxy.http_port());
            ASSERT_GE(fd, 0);
            bool opened = false;
            if (i % 2 == 0) {
                std::string reply;
                ::close(fd);
                // This opens a connection of its own, so the one made above is closed first and
                // only the HTTP branch goes on using it.
                const int sfd = socks5_open(proxy.socks_port(), socks5_connect_request(name, server_port, true), reply);
                opened = reply == SOCKS_SUCCESS;
                if (!c.served) {
                    EXPECT_EQ(reply, SOCKS_HOST_UNREACHABLE) << c.what;
                }
                if (opened) {
                    send_text(sfd, "GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
                    const auto body = read_http_response(sfd).second;
                    const auto resolved_by = adapter_dns.peers().entries();
                    if (c.fails_over && !resolved_by.empty()) {
                        EXPECT_EQ(body, "alpha " + resolved_by.back() + " /who") << c.what << " " << name;
                    }
                }
                ::close(sfd);
            } else {
                send_text(fd, "CONNECT " + name + ":" + std::to_string(server_port) + " HTTP/1.1\r\n\r\n");
                // These 12 bytes are just enough to read the status code; the rest of the answer
                // is dropped with the connection.
                opened = read_exactly(fd, 12) == "HTTP/1.1 200";
                ::close(fd);
            }
            EXPECT_EQ(opened, c.served) << c.what << " " << name;
            // Only the first name waits for the system resolver's time limit.
            EXPECT_LT(std::chrono::steady_clock::now() - started, i == 0 ? 1500ms : 600ms) << c.what << " " << name;
        }
        const std::size_t adapter_queries = adapter_dns.peers().size() - queries_before;
        // Exactly 4 means one query for each name: none was repeated or sent through both
        // adapters.
        EXPECT_EQ(adapter_queries, c.fails_over ? 4U : 0U) << c.what;
        // Once it failed to answer, the system resolver is passed over for a while.
        EXPECT_EQ(system_calls->load(), c.fails_over ? 1 : 4) << c.what;
        EXPECT_EQ(proxy.logs_with("[DNS故障切换] ", c.fails_over ? 1 : 0).size(), c.fails_over ? 1 : 0) << c.what;
    }
}

// Separates two outcomes of a lookup through an adapter. Silence moves the name on to the next
// adapter, while an answer that the name does not exist ends the search.
TEST_F(ProxyWorkerLoopback, ANameGoesOnThroughTheNextAdapterUnlessItDoesNotExist)
{
    using dns_test::UdpDnsServer;
    // The adapters' resolver: nothing comes back to adapter lo-a's address
    // (its upstream is silent); "gone-" names do not exist.
    UdpDnsServer adapter_dns("127.0.0.1", 0, [](const dns_test::DnsBytes& q, const std::string& peer) {
        // Tested before the sender's address, so that such a name is answered even through lo-a.
        // In the other order lo-a would get silence, the name would move on to lo-b, and the query
        // count at the end would be too high. The flags 0x8183 mark a DNS response with code 3, no
        // such name.
        if (dns_test::query_domain(q).rfind("gone-", 0) == 0)
            return std::vector<UdpDnsServer::Reply>{{0, dns_test::a_reply(q, std::vector<std::string>{}, 0x8183)}};
        if (peer == "127.0.0.1")
            return std::vector<UdpDnsServer::Reply>{};
        return std::vector<UdpDnsServer::Reply>{{0, dns_test::a_reply(q, "127.0.0.1")}};
    });
    brinova::ProxyWorkerOptions options;
    // Fails at once for each name with a temporary error, so the result rests on the adapters'
    // resolver alone.
    options.system_lookup = [](const std::string&) -> std::vector<std::string> {
        throw std::system_error(EAI_AGAIN, brinova::platform::resolver_error_category());
    };
    options.builtin_dns_servers = std::vector<std::string>{"127.0.0.1"};
    options.dns_port = adapter_dns.port();
    options.doh_endpoints = std::vector<std::pair<std::string, std::string>>{};
    RunningProxy proxy({loopback_nic("lo-a", "127.0.0.1"), loopback_nic("lo-b", "127.0.0.2")}, false, {}, options);
    ASSERT_TRUE(proxy.start());

    // By SOCKS5 and by HTTP CONNECT; true when the tunnel opened.
    auto open = [&](const std::string& name, bool by_socks) {
        if (by_socks) {
            std::string reply;
            const int fd = socks5_open(proxy.socks_port(), socks5_connect_request(name, server_port, true), reply);
            ::close(fd);
            return reply == SOCKS_SUCCESS;
        }
        const int fd = connect_tcp(proxy.http_port());
        send_text(fd, "CONNECT " + name + ":" + std::to_string(server_port) + " HTTP/1.1\r\n\r\n");
        const bool opened = read_exactly(fd, 12) == "HTTP/1.1 200";
        ::close(fd);
        return opened;
    };
    // Round robin: names 0 and 2, one per front end, are given to lo-a first.
    for (int i = 0; i < 4; ++i) {
        const std::string name = "site-" + std::to_string(i) + ".test";
        EXPECT_TRUE(open(name, i < 2)) << name << (i < 2 ? " by SOCKS5" : " by HTTP");
    }
    // The names above have already left queries behind, and those given to lo-a first may have
    // left several, so only the difference from here on is compared.
    const auto asked_before = adapter_dns.queries().size();
    for (int i = 0; i < 2; ++i) {
        const std::string name = "gone-" + std::to_string(i) + ".test";
        // One name for each front end, both refused. Two names and two queries in all prove that
        // neither was asked again through the other adapter.
        EXPECT_FALSE(open(name, i % 2 == 0)) << name;
    }
    // Each name that does not exist was asked through one adapter only.
    EXPECT_EQ(adapter_dns.queries().size() - asked_before, 2U);
}
