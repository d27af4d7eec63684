// The HTTP front end against request and response desync: every request or
// answer that two HTTP parsers could read differently is checked at a logging
// origin for exactly the bytes that arrive there, and at the client for
// exactly what it gets and whether its connection ends.
#include "logging_origin.h"
#include "proxy_worker_fixture.h"
#include "support/leak_probe.h"


using namespace proxy_test;
using namespace std::string_literals;

namespace {

const std::string ANSWER_OK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// A plain answer with a length, on a connection that stays open, reaches the client byte for byte
// as the origin sent it.
const std::string CLIENT_OK = ANSWER_OK;
// The proxy puts its own Connection: close behind the origin's fields when the client connection
// is about to end. Comparisons are exact, so the position of the field counts too.
const std::string CLIENT_OK_CLOSE = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
// The error replies carry no Content-Length. The close marks their end, which is why the cases
// that expect them also expect a closed connection.
const std::string CLIENT_400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
const std::string CLIENT_431 = "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n";
const std::string CLIENT_502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
const std::string CLIENT_408 = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n";
const std::string CLIENT_501 = "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n";
const std::string SWITCHING_TO_WEBSOCKET =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
// The proxy writes this reply to a CONNECT itself. What follows the empty line already belongs to
// the tunnel.
const std::string TUNNEL_UP = "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Brinova\r\n\r\n";

// An orderly close and a reset both set closed, since the reader treats an end of stream and a
// receive error alike.
struct ClientView {
    std::string received;
    bool closed = false;
};

// Sends `request` (a peer that stops reading may cut it short) and reads the
// answer: until the proxy closes, or until `expected` bytes have come and
// nothing follows for a moment (the connection is then open).
ClientView exchange(int fd, const std::string& request, std::size_t expected)
{
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ClientView view;
    // An upper bound for the whole exchange, so a proxy that neither answers nor closes cannot
    // hang the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // While bytes are still missing, poll waits in steps of a second until the deadline. Once
        // enough have come, 300 ms of silence is taken as proof that the connection stays open.
        // Tests with short idle limits must count these 300 ms in.
        const int wait_ms = view.received.size() >= expected ? 300 : 1000;
        if (::poll(&p, 1, wait_ms) == 0) {
            if (view.received.size() >= expected)
                return view;
            continue;
        }
        char buf[65536];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            view.closed = true;
            return view;
        }
        // Bytes beyond the expected number are kept as well, so a surplus answer shows up as a
        // difference in the caller's comparison.
        view.received.append(buf, static_cast<std::size_t>(n));
    }
    // Reached when the deadline passes. The view then holds what came so far, with closed still
    // false.
    return view;
}

// The origin is declared before the proxy and so destroyed after it, which lets the proxy end its
// upstream connections while the origin still exists.
class HttpProxyDesync : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs against a
    // proxy that did not start.
    void SetUp() override { ASSERT_TRUE(proxy.start()); }

    LoggingOrigin origin;
    RunningProxy proxy{{loopback_nic("lo", "127.0.0.1")}};
};

}  // namespace

TEST_F(HttpProxyDesync, AmbiguousRequestsAndAnswersNeverReachTheOtherSide)
{
    // Requests without an absolute target are routed by their Host field, so the address with the
    // origin's port has to appear there.
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    // The prefix stops after the Host line. Each case adds its own fields and the empty line that
    // ends the head.
    const std::string post = "POST / HTTP/1.1\r\nHost: " + host + "\r\n";
    const std::string get = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        // An empty list means that nothing may reach the origin. Where the fault sits in the body,
        // the head has already gone out when it is found, so those cases list the bare head and
        // still expect a 400.
        std::vector<std::string> arrived;  // at the origin, one item per connection
        std::string client_gets;
        bool client_closed;
        // Set to empty where the origin must stay silent, so that the reply the client sees can
        // only be the proxy's own.
        std::string answer = ANSWER_OK;  // the origin's; empty: none
        bool origin_closes = false;
        bool origin_resets = false;  // instead of answering
    };
    const std::string chunked_post = post + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string upgrade_get = get + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    // The proxy does not pass the client's Connection field through but writes its own, so
    // "Upgrade" goes in and "upgrade" comes out.
    const std::string upgrade_get_sent = get + "Upgrade: websocket\r\nConnection: upgrade\r\n\r\n";
    // In CL.TE, a length of 6 would cover "0\r\n\r\n" and the G, while chunked framing ends after
    // 5 bytes. The G must neither reach the origin nor start a new request. In TE.CL, a length of
    // 3 would end the body after "8\r\n" and leave SMUGGLED to be read as the next request.
    // Choosing one framing, dropping the other field and closing afterwards removes both readings.
    const std::vector<Case> cases = {
        // ---- Framing conflicts: Transfer-Encoding wins, the length stays behind, the connection ends.
        {"CL.TE", post + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nG",
         {post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n"}, CLIENT_OK_CLOSE, true},
        {"TE.CL", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n8\r\nSMUGGLED\r\n0\r\n\r\n",
         {post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n8\r\nSMUGGLED\r\n0\r\n\r\n"}, CLIENT_OK_CLOSE,
         true},
        {"TE with a tab before its value", post + "Transfer-Encoding:\tchunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
         {post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n"}, CLIENT_OK_CLOSE, true},
        // ---- Transfer codings go upstream in one spelling, or not at all.
        {"TE ,chunked", post + "Transfer-Encoding: ,chunked\r\n\r\n0\r\n\r\n", {}, CLIENT_400, true},
        {"TE chunked,", post + "Transfer-Encoding: chunked,\r\n\r\n0\r\n\r\n", {}, CLIENT_400, true},
        {"TE identity, chunked", post + "Transfer-Encoding: identity, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         {chunked_post + "3\r\nabc\r\n0\r\n\r\n"}, CLIENT_OK, false},
        {"TE CHUNKED", post + "Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n", {chunked_post + "0\r\n\r\n"},
         CLIENT_OK, false},
        {"TE foo, chunked", post + "Transfer-Encoding: foo, chunked\r\n\r\n0\r\n\r\n", {}, CLIENT_501, true},
        {"TE gzip, chunked", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {},
         CLIENT_501, true},
        // ---- Names that differ from a framing or routing field only by '_' stay behind.
        {"Transfer_Encoding beside Content-Length",
         post + "Transfer_Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         {post + "Content-Length: 5\r\n\r\n0\r\n\r\n"}, CLIENT_OK, false},
        {"Content_Length", get + "Content_Length: 5\r\nX: 1\r\n\r\n", {get + "X: 1\r\n\r\n"}, CLIENT_OK, false},
        {"Host_ and _host", get + "Host_: evil.example\r\n_host: evil.example\r\n\r\n", {get + "\r\n"}, CLIENT_OK,
         false},
        // ---- Chunk size lines travel in their plain form, or are refused.
        {"chunk size with leading zeros and an extension",
         chunked_post + "03;name=\"v;\\\"\" ; n2=t\r\nabc\r\n0\r\n\r\n", {chunked_post + "3\r\nabc\r\n0\r\n\r\n"},
         CLIENT_OK, false},
        {"chunk size '3 '", chunked_post + "3 \r\nabc\r\n0\r\n\r\n", {chunked_post}, CLIENT_400, true, ""},
        {"chunk size '3\\t'", chunked_post + "3\t\r\nabc\r\n0\r\n\r\n", {chunked_post}, CLIENT_400, true, ""},
        {"chunk size '3;'", chunked_post + "3;\r\nabc\r\n0\r\n\r\n", {chunked_post}, CLIENT_400, true, ""},
        {"chunk size with an unclosed quote", chunked_post + "3;a=\"\r\nabc\r\n0\r\n\r\n", {chunked_post},
         CLIENT_400, true, ""},
        // ---- Obfuscated Transfer-Encoding.
        {"TE xchunked", post + "Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n\r\nabc", {}, CLIENT_400, true},
        {"TE chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", {}, CLIENT_400, true},
        {"TE chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {},
         CLIENT_400, true},
        {"TE with a blank before the colon", post + "Transfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\nabc", {},
         CLIENT_400, true},
        {"TE on a folded line", post + "X: a\r\n Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", {},
         CLIENT_400, true},
        {"TE in HTTP/1.0", "POST / HTTP/1.0\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {},
         CLIENT_400, true},
        // ---- Obsolete line folding.
        {"obs-fold", post + "X: a\r\n\tb\r\nContent-Length: 0\r\n\r\n", {}, CLIENT_400, true},
        // ---- Bad Content-Length forms.
        {"CL -1", post + "Content-Length: -1\r\n\r\n", {}, CLIENT_400, true},
        {"CL +3", post + "Content-Length: +3\r\n\r\nabc", {}, CLIENT_400, true},
        {"CL 0x3", post + "Content-Length: 0x3\r\n\r\nabc", {}, CLIENT_400, true},
        {"CL 3 3", post + "Content-Length: 3 3\r\n\r\nabc", {}, CLIENT_400, true},
        {"CL empty", post + "Content-Length:\r\n\r\n", {}, CLIENT_400, true},
        {"two different lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", {}, CLIENT_400, true},
        // ---- Heads too large.
        {"a 64 KiB line", get + "X: " + std::string(70000, 'a') + "\r\n\r\n", {}, CLIENT_431, true},
        {"20,000 headers", [&] {
             // Each added line has 6 bytes, so the head grows to about 120,000 bytes although no
             // single line is long. The case before it reaches the limit with one long line
             // instead.
             std::string r = get;
             for (int i = 0; i < 20000; ++i)
                 r += "X: y\r\n";
             return r + "\r\n";
         }(),
         {}, CLIENT_431, true},
        // ---- Other white space before the colon.
        {"VT before the colon", post + "Transfer-Encoding\x0b: chunked\r\nContent-Length: 3\r\n\r\nabc", {}, CLIENT_400,
         true},
        {"FF before the colon", post + "Transfer-Encoding\x0c: chunked\r\nContent-Length: 3\r\n\r\nabc", {}, CLIENT_400,
         true},
        {"CR before the colon", post + "Transfer-Encoding\r: chunked\r\nContent-Length: 3\r\n\r\nabc", {}, CLIENT_400,
         true},
        {"a second length behind VT", post + "Content-Length\x0b: 44\r\nContent-Length: 3\r\n\r\nabc", {}, CLIENT_400,
         true},
        // ---- Bare CR, bare LF, NUL.
        {"bare LF in a line", get + "X: 1\nContent-Length: 5\r\n\r\nhello", {}, CLIENT_400, true},
        {"bare CR in a line", get + "X: 1\rContent-Length: 5\r\n\r\nhello", {}, CLIENT_400, true},
        {"NUL in a name", get + "X\0Y: 1\r\n\r\n"s, {}, CLIENT_400, true},
        {"NUL in a value", get + "X: a\0b\r\n\r\n"s, {}, CLIENT_400, true},
        {"NUL in the target", "GET /a\0b HTTP/1.1\r\nHost: "s + host + "\r\n\r\n", {}, CLIENT_400, true},
        // ---- Content-Length lists and trailers.
        {"CL 3, 3", post + "Content-Length: 3, 3\r\n\r\nabc", {post + "Content-Length: 3\r\n\r\nabc"}, CLIENT_OK, false},
        {"CL 3, 4", post + "Content-Length: 3, 4\r\n\r\nabcd", {}, CLIENT_400, true},
        {"framing and routing trailers",
         post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n"
                "Host: evil.example\r\nX-Trailer: kept\r\n\r\n",
         {post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: kept\r\n\r\n"}, CLIENT_OK, false},
        {"a trailer line without a colon",
         post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nNoColon\r\n\r\n",
         {post + "Transfer-Encoding: chunked\r\n\r\n"}, CLIENT_400, true, ""},
        {"a bare LF in a chunk size line", post + "Transfer-Encoding: chunked\r\n\r\n3;x\ny\r\nabc\r\n0\r\n\r\n",
         {post + "Transfer-Encoding: chunked\r\n\r\n"}, CLIENT_400, true, ""},
        // ---- Connection options.
        {"Connection: close", get + "Connection: close\r\n\r\n", {get + "Connection: close\r\n\r\n"}, CLIENT_OK_CLOSE,
         true},
        {"HTTP/1.0 without keep-alive", "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n",
         {"GET / HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"}, CLIENT_OK_CLOSE, true},
        {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nHost: " + host + "\r\nProxy-Connection: keep-alive\r\n\r\n",
         {"GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n"},
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok", false},
        {"hop-by-hop fields",
         get + "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=9\r\nProxy-Connection: keep-alive\r\n"
               "Proxy-Authorization: Basic eDp5\r\nX-End: 1\r\n\r\n",
         {get + "X-End: 1\r\n\r\n"}, CLIENT_OK, false},
        {"Connection naming Content-Length", post + "Connection: Content-Length\r\nContent-Length: 3\r\n\r\nabc", {},
         CLIENT_400, true},
        {"Connection naming Transfer-Encoding", post + "Connection: Transfer-Encoding\r\nContent-Length: 3\r\n\r\nabc",
         {}, CLIENT_400, true},
        // ---- Host.
        {"absolute form with the client's own Host",
         "GET http://" + host + "/p HTTP/1.1\r\nHost: evil.example\r\nX: 1\r\n\r\n",
         {"GET /p HTTP/1.1\r\nHost: " + host + "\r\nX: 1\r\n\r\n"}, CLIENT_OK, false},
        {"absolute form without Host", "GET http://" + host + "/p HTTP/1.1\r\n\r\n",
         {"GET /p HTTP/1.1\r\nHost: " + host + "\r\n\r\n"}, CLIENT_OK, false},
        {"two Host fields", get + "Host: evil.example\r\n\r\n", {}, CLIENT_400, true},
        {"a Host port with a sign", "GET / HTTP/1.1\r\nHost: 127.0.0.1:+" + std::to_string(origin.port()) + "\r\n\r\n",
         {}, CLIENT_400, true},
        {"a Host with a blank", "GET / HTTP/1.1\r\nHost: 127.0.0.1 :" + std::to_string(origin.port()) + "\r\n\r\n",
         {}, CLIENT_400, true},
        {"absolute form with a Host port that has a sign",
         "GET http://" + host + "/ HTTP/1.1\r\nHost: 127.0.0.1:+" + std::to_string(origin.port()) + "\r\n\r\n", {},
         CLIENT_400, true},
        {"a target with a blank", "GET /a b HTTP/1.1\r\nHost: " + host + "\r\n\r\n", {}, CLIENT_400, true},
        // ---- Answers framed by the same rules.
        {"an answer with both framings", get + "\r\n", {get + "\r\n"},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n", true,
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"an answer with a bare LF", get + "\r\n", {get + "\r\n"}, CLIENT_502, true,
         "HTTP/1.1 200 OK\r\nX: 1\nContent-Length: 3\r\n\r\nabc"},
        {"an answer with bare LF line ends", get + "\r\n", {get + "\r\n"}, CLIENT_502, true,
         "HTTP/1.1 200 OK\nContent-Length: 2\n\nok"},
        {"an answer with two lengths", get + "\r\n", {get + "\r\n"}, CLIENT_502, true,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"},
        {"an answer with a blank before a colon", get + "\r\n", {get + "\r\n"}, CLIENT_502, true,
         "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok"},
        {"an answer with a repeated length", get + "\r\n", {get + "\r\n"}, CLIENT_OK, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok"},
        {"an answer's hop-by-hop fields", get + "\r\n", {get + "\r\n"}, CLIENT_OK, false,
         "HTTP/1.1 200 OK\r\nConnection: X-Secret\r\nX-Secret: 1\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nok"},
        {"an answer without a length", get + "\r\n", {get + "\r\n"},
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", true, "HTTP/1.1 200 OK\r\n\r\nuntil the end", true},
        {"an upstream reset before the answer", get + "\r\n", {get + "\r\n"}, CLIENT_502, true, "", false, true},
        // ---- A 101 only for an upgrade that was asked for; the client's next request never follows it.
        {"a 101 nobody asked for",
         get + "\r\nGET /next HTTP/1.1\r\nHost: other.example\r\nCookie: secret\r\n\r\n", {get + "\r\n"}, CLIENT_502,
         true, SWITCHING_TO_WEBSOCKET},
        {"a 101 to an Upgrade without Connection: upgrade", get + "Upgrade: websocket\r\n\r\n",
         {get + "Upgrade: websocket\r\n\r\n"}, CLIENT_502, true, SWITCHING_TO_WEBSOCKET},
        {"a 101 to another protocol", upgrade_get, {upgrade_get_sent}, CLIENT_502, true,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n"},
        {"a 101 without Upgrade", upgrade_get, {upgrade_get_sent}, CLIENT_502, true,
         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n"},
        {"a 101 that was asked for", upgrade_get, {upgrade_get_sent}, SWITCHING_TO_WEBSOCKET, false,
         SWITCHING_TO_WEBSOCKET},
    };
    for (const auto& c : cases) {
        // The origin has to know its behaviour before the client connects, because the request may
        // arrive there right after it is sent.
        if (c.origin_resets)
            origin.reset_at_head();
        else
            origin.expect(c.answer, c.origin_closes);
        // Each case uses a fresh client connection but the same proxy, so a refused request must
        // not spoil service for the cases that follow.
        const int fd = connect_tcp(proxy.http_port());
        ASSERT_GE(fd, 0);
        // The size of the expected answer tells exchange when to start judging whether the
        // connection stays open.
        const auto view = exchange(fd, c.request, c.client_gets.size());
        ::close(fd);
        // Non-fatal checks let the table run on after a failure, and the case name in the message
        // tells which row it was.
        EXPECT_EQ(view.received, c.client_gets) << c.what;
        EXPECT_EQ(view.closed, c.client_closed) << c.what;
        // The whole list is compared, so an extra connection or a single surplus byte fails just
        // as missing ones do.
        EXPECT_EQ(origin.arrived(c.arrived.size()), c.arrived) << c.what;
    }
}

TEST_F(HttpProxyDesync, PipelinedRequestsAfterAClosingOneNeverGoOut)
{
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    origin.expect(ANSWER_OK);
    const int fd = connect_tcp(proxy.http_port());
    const std::string first = "GET /1 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    // Both requests leave in one send, so the second can already be in the proxy's buffer while
    // the first is handled. It must be dropped there, not sent on.
    const auto view = exchange(fd, first + "GET /2 HTTP/1.1\r\nHost: " + host + "\r\n\r\n", CLIENT_OK_CLOSE.size());
    ::close(fd);
    EXPECT_EQ(view.received, CLIENT_OK_CLOSE);
    EXPECT_TRUE(view.closed);
    // One item holding exactly the first request rules out both a second upstream connection and
    // leftover bytes on the first.
    EXPECT_EQ(origin.arrived(1), std::vector<std::string>{first});
}

namespace {

// The same origin and proxy pair, but with client limits short enough to wait for. The tests
// compute their pauses from the two constants or are tuned to them, so changing a limit means
// checking the pauses as well.
class HttpProxyTimeouts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(proxy.start());
        host = "127.0.0.1:" + std::to_string(origin.port());
    }

    // Static, because it runs in the initialiser of the proxy member, before the fixture is fully
    // built.
    static brinova::ProxyWorkerOptions short_timeouts()
    {
        brinova::ProxyWorkerOptions options;
        options.client_timeouts = brinova::ClientTimeouts{HANDSHAKE, IDLE};
        return options;
    }

    // Reads until the proxy closes; false if it has not within `limit`.
    static bool closed_within(int fd, std::chrono::milliseconds limit, std::string& received)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Waiting in slices of 50 ms keeps the overrun past the limit small when nothing
            // arrives.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 0)
                continue;
            char buf[4096];
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            // A reset counts as closed too. Data received earlier has already been added to the
            // caller's string, so a reply sent just before the close can be checked.
            if (n <= 0)
                return true;
            received.append(buf, static_cast<std::size_t>(n));
        }
        return false;
    }

    // The trickling case depends on this value: its pieces come every 150 ms, well within 500 ms,
    // while all eight take about 1200 ms.
    static constexpr std::chrono::milliseconds HANDSHAKE{500};
    // Must stay above the 750 ms pause between two kept-alive requests, which is made of the 300
    // ms of silence in exchange and a sleep of half this value.
    static constexpr std::chrono::milliseconds IDLE{900};
    LoggingOrigin origin;
    RunningProxy proxy{{loopback_nic("lo", "127.0.0.1")}, false, {}, short_timeouts()};
    std::string host;
};

}  // namespace

TEST_F(HttpProxyTimeouts, ClientsThatSayTooLittleAreClosed)
{
    origin.expect(ANSWER_OK);
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // sent 150 ms apart
        std::string answer;
    };
    // A client that has sent part of a head gets a 408. One that has sent nothing, or just empty
    // lines, has not begun a request and is closed without a reply.
    const std::vector<Case> cases = {
        {"silent client", {}, ""},
        {"half a head", {"GET / HTTP/1.1\r\nHost: "}, CLIENT_408},
        // The limit holds for the whole head, however steadily it trickles in.
        {"a head that trickles in",
         {"GET / HTTP/1.1\r\n", "Host: a\r\n", "X-1: 1\r\n", "X-2: 2\r\n", "X-3: 3\r\n", "X-4: 4\r\n", "X-5: 5\r\n",
          "X-6: 6\r\n"},
         CLIENT_408},
        {"only empty lines", {"\r\n", "\r\n", "\r\n", "\r\n", "\r\n", "\r\n", "\r\n", "\r\n"}, ""},
    };
    for (const auto& c : cases) {
        const int fd = connect_tcp(proxy.http_port());
        std::string received;
        // The result of the send is not checked, because the proxy may close while pieces are
        // still going out. With the limit at 500 ms that happens after about the fourth. Were the
        // limit restarted by each piece, it would not run out during the sending.
        for (const auto& piece : c.pieces) {
            send_text(fd, piece);
            std::this_thread::sleep_for(150ms);
        }
        EXPECT_TRUE(closed_within(fd, 5s, received)) << c.what;
        EXPECT_EQ(received, c.answer) << c.what;
        ::close(fd);
    }
    // An incomplete head must not cause an upstream connection, so the origin has seen nothing
    // from the whole table.
    EXPECT_TRUE(origin.arrived(0).empty());
}

TEST_F(HttpProxyTimeouts, KeptAliveClientsAreClosedOnceIdleButNotWhileTheyAsk)
{
    origin.expect(ANSWER_OK, false, true);
    const int fd = connect_tcp(proxy.http_port());
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    // Requests within the idle time keep the connection, each for another idle time.
    for (int i = 0; i < 3; ++i) {
        // Each round takes at least 750 ms: 300 ms of silence inside exchange and the 450 ms sleep
        // below. A single gap is thus under the 900 ms limit, while the three rounds together
        // exceed it, which shows that a request starts the idle time anew.
        const auto view = exchange(fd, request, CLIENT_OK.size());
        ASSERT_EQ(view.received, CLIENT_OK) << i;
        ASSERT_FALSE(view.closed) << i;
        std::this_thread::sleep_for(IDLE / 2);
    }
    std::string received;
    EXPECT_TRUE(closed_within(fd, 5s, received));
    // An idle client between requests is closed without a 408, since it has no request under way
    // that could be answered.
    EXPECT_EQ(received, "");
    ::close(fd);
    // A single item means that the three requests shared one upstream connection, one behind the
    // other.
    EXPECT_EQ(origin.arrived(1), std::vector<std::string>{request + request + request});
}

TEST_F(HttpProxyTimeouts, BodiesThatMoveAndTunnelsHaveNoTimeLimit)
{
    // A body whose bytes keep coming goes through whole, however long it takes in all.
    origin.expect(ANSWER_OK);
    const int fd = connect_tcp(proxy.http_port());
    const std::string head = "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 5\r\n\r\n";
    // The origin answers as soon as it has the head, so the reply passes through before the first
    // body byte is sent. The proxy must go on forwarding the body after that.
    EXPECT_EQ(exchange(fd, head, CLIENT_OK.size()).received, CLIENT_OK);
    std::string received;
    // The five bytes take about 2250 ms in all, beyond both limits, but each gap is below the idle
    // limit. The first gap is the longest, 750 ms, as it includes the silence at the end of
    // exchange.
    for (const char* piece : {"h", "e", "l", "l", "o"}) {
        std::this_thread::sleep_for(IDLE / 2);
        ASSERT_TRUE(send_text(fd, piece));
    }
    // With the fifth byte the body is complete, and the client connection stays open for another
    // request.
    EXPECT_FALSE(closed_within(fd, 100ms, received));
    ::close(fd);
    EXPECT_EQ(origin.arrived(1), std::vector<std::string>{head + "hello"});

    // A tunnel idles as long as it likes.
    origin.expect("");
    const int tunnel = connect_tcp(proxy.http_port());
    send_text(tunnel, "CONNECT " + host + " HTTP/1.1\r\n\r\n");
    // Reading exactly the reply's length leaves the tunnel's stream untouched for the checks that
    // follow.
    EXPECT_EQ(read_exactly(tunnel, TUNNEL_UP.size()), TUNNEL_UP);
    // 1400 ms is longer than either limit and than the two run one after the other.
    std::this_thread::sleep_for(HANDSHAKE + IDLE);
    EXPECT_FALSE(closed_within(tunnel, 100ms, received));
    ASSERT_TRUE(send_text(tunnel, "through the tunnel"));
    // Gives the text time to cross the proxy before the client closes the tunnel.
    std::this_thread::sleep_for(100ms);
    ::close(tunnel);
    // The origin sees the tunnelled bytes alone. The CONNECT request is consumed by the proxy and
    // not passed on.
    EXPECT_EQ(origin.arrived(1), std::vector<std::string>{"through the tunnel"});
}

namespace {

// The engine's own descriptors of HTTP sessions in this process: the client
// connections it accepted and its connections to the origin.
int engine_session_descriptors(int http_port, int origin_port)
{
    int count = 0;
    for (const int fd : brinova::test::open_fds()) {
        // The peer check leaves out the listening socket, which has the proxy's port but no peer.
        // The test's own client sockets have that port on the far side, and the origin's accepted
        // sockets have the origin's port on the near side, so neither is counted although all live
        // in this process.
        const int peer = brinova::test::socket_port(fd, true);
        // The condition adds 0 or 1. A healthy forwarded session therefore counts twice, once for
        // each side.
        count += (peer >= 0 && brinova::test::socket_port(fd, false) == http_port) || peer == origin_port;
    }
    return count;
}

}  // namespace

TEST_F(HttpProxyTimeouts, StalledBodiesEndWithinTheIdleLimitAndFreeTheirDescriptors)
{
    // Many clients send half a body and stop: before any answer (they get 408)
    // and after one (they are closed).
    struct Case {
        const char* what;
        std::string answer;  // the origin's, as soon as the head arrives
        std::string client_gets;
    };
    const std::vector<Case> cases = {
        {"no answer yet", "", CLIENT_408},
        {"answered", ANSWER_OK, CLIENT_OK},
    };
    constexpr int CLIENTS = 40;
    // The head promises 10 bytes and "half." supplies 5, so the proxy is left waiting for the
    // rest.
    const std::string request = "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 10\r\n\r\nhalf.";
    for (const auto& c : cases) {
        origin.expect(c.answer);
        std::vector<int> clients;
        for (int i = 0; i < CLIENTS; ++i) {
            clients.push_back(connect_tcp(proxy.http_port()));
            ASSERT_TRUE(send_text(clients.back(), request)) << c.what;
        }
        // With 40 clients the count must first reach 80, and within 450 ms, before the idle limit
        // can close anything. Without this check a later count of zero could also mean that no
        // session was ever opened.
        EXPECT_TRUE(RunningProxy::wait_for(
            [&] { return engine_session_descriptors(proxy.http_port(), origin.port()) == 2 * CLIENTS; }, IDLE / 2))
            << c.what;
        // The clients still hold their ends: whatever closes is the engine's doing.
        const bool freed = RunningProxy::wait_for(
            [&] { return engine_session_descriptors(proxy.http_port(), origin.port()) == 0; }, IDLE + 3s);
        EXPECT_TRUE(freed) << c.what << ": " << engine_session_descriptors(proxy.http_port(), origin.port()) << " left";
        for (const int fd : clients) {
            std::string received;
            // The short circuit saves up to a second of waiting for each of the 40 clients when
            // the descriptors were not freed and the case has failed already.
            EXPECT_TRUE(freed && closed_within(fd, 1s, received)) << c.what;
            EXPECT_EQ(received, c.client_gets) << c.what;
            ::close(fd);
        }
        // The half bodies were forwarded as they came, so each of the 40 origin connections holds
        // the full head and the 5 bytes. The items are identical, so the order of the connections
        // does not matter.
        EXPECT_EQ(origin.arrived(CLIENTS), std::vector<std::string>(CLIENTS, request)) << c.what;
    }
}
