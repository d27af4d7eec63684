#include "proxy_worker/http_message_framing.h"
#include "proxy_worker/http_request_head.h"

#include <gtest/gtest.h>

#include <string>

using namespace brinova;

TEST(HttpHeadScan, TerminatorMayBeginAtTheLimitButNotBeyond)
{
    struct Case {
        std::size_t filler;  // bytes before "\r\n\r\n"
        bool with_terminator;
        HeadScan expected;
    };
    const Case cases[] = {
        {30, true, HeadScan::complete},
        {65536, true, HeadScan::complete},      // 65,540 bytes in all
        {65537, true, HeadScan::too_large},
        {65539, false, HeadScan::incomplete},   // a terminator could still begin at 65,536
        {65540, false, HeadScan::too_large},
        {100, false, HeadScan::incomplete},
    };
    for (const auto& c : cases) {
        std::string buf = "GET / HTTP/1.1\r\nX: " + std::string(c.filler - 19, 'a');
        ASSERT_EQ(buf.size(), c.filler);
        if (c.with_terminator)
            buf += "\r\n\r\nBODY";
        const auto r = scan_request_head(buf);
        EXPECT_EQ(r.state, c.expected) << c.filler;
        if (r.state == HeadScan::complete)
            EXPECT_EQ(r.length, c.filler + 4);
    }
}

TEST(HttpHeadScan, BareLineFeedsNeverEndAHeadAndSplitTerminatorsAreFound)
{
    EXPECT_EQ(scan_request_head("GET / HTTP/1.1\nHost: a\n\n").state, HeadScan::incomplete);
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    // A growing buffer searched in steps still finds a terminator split across reads.
    std::size_t searched = 0;
    HeadScanResult r;
    for (std::size_t n = 1; n <= head.size(); ++n) {
        r = scan_request_head(std::string_view(head).substr(0, n), searched);
        searched = n;
        if (r.state != HeadScan::incomplete)
            break;
    }
    EXPECT_EQ(r.state, HeadScan::complete);
    EXPECT_EQ(r.length, head.size());
}

TEST(HttpHeadText, SplitHostPort)
{
    struct Case {
        const char* value;
        int default_port;
        const char* host;
        std::int64_t port;
    };
    const Case cases[] = {
        {"example.com:8443", 443, "example.com", 8443},
        {"example.com", 443, "example.com", 443},
        {"  example.com : 81 ", 80, "example.com", 81},
        {"example.com:", 80, "", 0},
        {"example.com:abc", 80, "", 0},
        {"example.com:0", 80, "example.com", 0},
        {"[::1]:443", 443, "", 0},
        {"", 80, "", 0},
        {"   ", 80, "", 0},
        {"a:b:8080", 80, "a:b", 8080},
        // Out-of-range ports are kept, never wrapped: the session refuses them.
        {"example.com:65536", 80, "example.com", 65536},
        {"example.com:131152", 80, "example.com", 131152},
        {"example.com:99999999999999999999", 80, "example.com", 99999999},
        {"example.com:-1", 80, "example.com", -1},
    };
    for (const auto& c : cases) {
        const auto hp = split_host_port(c.value, c.default_port);
        EXPECT_EQ(hp.host, c.host) << c.value;
        EXPECT_EQ(hp.port, c.port) << c.value;
    }
    EXPECT_FALSE(port_in_range(65536));
    EXPECT_FALSE(port_in_range(-1));
    EXPECT_TRUE(port_in_range(65535));
}

TEST(HttpHeadText, FindHeaderTakesTheFirstExactNameFromTheSecondLine)
{
    const std::vector<std::string> lines = {"Host: request-line", "X-Hostname: no", "Host : no", "hOsT:  first  ",
                                            "Host: second", "", ""};
    EXPECT_EQ(find_header(lines, "host"), "first");
    EXPECT_EQ(find_header(lines, "HOST"), "first");
    EXPECT_EQ(find_header(lines, "missing"), "");
}

TEST(HttpHeadText, ParseRequestHead)
{
    struct Case {
        std::string head;
        HeadProblem problem;
        RequestTargetForm form;
        std::string host;
        std::int64_t port;
        std::string outbound;  // "=" means the head unchanged
    };
    const std::vector<Case> cases = {
        {"CONNECT example.com:8443 HTTP/1.1\r\n\r\n", HeadProblem::none, RequestTargetForm::authority, "example.com",
         8443, ""},
        {"connect example.com HTTP/1.1\r\n\r\n", HeadProblem::none, RequestTargetForm::authority, "example.com", 443,
         ""},
        {"CONNECT example.com: HTTP/1.1\r\n\r\n", HeadProblem::bad_request, RequestTargetForm::authority, "", 0, ""},
        {"CONNECT example.com:x HTTP/1.1\r\n\r\n", HeadProblem::bad_request, RequestTargetForm::authority, "", 0, ""},
        {"CONNECT example.com:0 HTTP/1.1\r\n\r\n", HeadProblem::bad_request, RequestTargetForm::authority,
         "example.com", 0, ""},
        {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", HeadProblem::bad_request, RequestTargetForm::authority, "", 0, ""},
        {"CONNECT example.com:70000 HTTP/1.1\r\n\r\n", HeadProblem::none, RequestTargetForm::authority,
         "example.com", 70000, ""},
        {"GET /\r\n\r\n", HeadProblem::bad_request, RequestTargetForm::origin, "", 0, ""},
        {"GET  HTTP/1.1\r\nHost: a\r\n\r\n", HeadProblem::none, RequestTargetForm::origin, "a", 80, "="},
        {"GET / HTTP/1.1\r\nHost: \t \r\n\r\n", HeadProblem::bad_request, RequestTargetForm::origin, "", 0, ""},
        {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", HeadProblem::bad_request, RequestTargetForm::origin, "", 0, ""},
        {"GET /x HTTP/1.1\r\nHost: a.test:8080\r\nHost: b.test\r\nProxy-Connection: keep-alive\r\n\r\n",
         HeadProblem::none, RequestTargetForm::origin, "a.test", 8080, "="},
        {"GET * HTTP/1.1\r\nHost: a.test:0\r\n\r\n", HeadProblem::bad_request, RequestTargetForm::origin, "a.test", 0,
         ""},
        {"GET http://User:pw@Example.COM:8080/p/a?q=1#frag HTTP/1.1\r\nHost: example.com\r\n\r\n", HeadProblem::none,
         RequestTargetForm::absolute, "example.com", 8080, "GET /p/a?q=1 HTTP/1.1\r\nHost: example.com\r\n\r\n"},
        {"get http://a.test/? HTTP/1.0\r\n\r\n", HeadProblem::none, RequestTargetForm::absolute, "a.test", 80,
         "get / HTTP/1.0\r\n\r\n"},
        {"GET HTTPS://a.test HTTP/1.1\r\n\r\n", HeadProblem::none, RequestTargetForm::absolute, "a.test", 443,
         "GET / HTTP/1.1\r\n\r\n"},
        {"GET http://a.test:0/ HTTP/1.1\r\n\r\n", HeadProblem::bad_target, RequestTargetForm::absolute, "", 0, ""},
        {"GET ftp://a.test/f HTTP/1.1\r\n\r\n", HeadProblem::none, RequestTargetForm::absolute, "a.test", 80,
         "GET /f HTTP/1.1\r\n\r\n"},
        {"GET http://[::1]:8080/ HTTP/1.1\r\n\r\n", HeadProblem::none, RequestTargetForm::absolute, "::1", 8080,
         "GET / HTTP/1.1\r\n\r\n"},
        {"GET http://a.test:8x/ HTTP/1.1\r\n\r\n", HeadProblem::bad_target, RequestTargetForm::absolute, "", 0, ""},
        {"GET http://a.test:65536/ HTTP/1.1\r\n\r\n", HeadProblem::bad_target, RequestTargetForm::absolute, "", 0,
         ""},
        {"GET http://[::1/ HTTP/1.1\r\n\r\n", HeadProblem::bad_target, RequestTargetForm::absolute, "", 0, ""},
        {"GET http://[nonsense]/ HTTP/1.1\r\n\r\n", HeadProblem::bad_target, RequestTargetForm::absolute, "", 0, ""},
        // White space before a colon: readers disagree on the header's name, so it is refused.
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\nContent-Length: 4\r\n\r\n",
         HeadProblem::bad_request, RequestTargetForm::origin, "", 0, ""},
        {"POST http://a.test/ HTTP/1.1\r\nContent-Length\t: 4\r\n\r\n", HeadProblem::bad_request,
         RequestTargetForm::absolute, "", 0, ""},
        {"CONNECT a.test:443 HTTP/1.1\r\nHost : a.test\r\n\r\n", HeadProblem::bad_request,
         RequestTargetForm::authority, "", 0, ""},
        // A folded line: one reader sees Transfer-Encoding, another a longer Host.
        {"POST / HTTP/1.1\r\nHost: a\r\n Transfer-Encoding: chunked\r\n\r\n", HeadProblem::bad_request,
         RequestTargetForm::origin, "", 0, ""},
        {"POST / HTTP/1.1\r\nHost: a\r\nX: 1\r\n\tmore\r\n\r\n", HeadProblem::bad_request, RequestTargetForm::origin,
         "", 0, ""},
        // Both framing headers: the body is chunked, so Content-Length stays behind.
        {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n",
         HeadProblem::none, RequestTargetForm::origin, "a", 80,
         "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n"},
        {"POST http://a.test/x HTTP/1.1\r\ncontent-length: 4\r\nTransfer-Encoding: chunked\r\nCONTENT-LENGTH: 9\r\n\r\n",
         HeadProblem::none, RequestTargetForm::absolute, "a.test", 80,
         "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nX-Content-Length: 4\r\n\r\n", HeadProblem::none,
         RequestTargetForm::origin, "a", 80, "="},
        // An authority without a host is no absolute target: the Host header decides.
        {"GET http://:80/ HTTP/1.1\r\nHost: h.test\r\n\r\n", HeadProblem::none, RequestTargetForm::origin, "h.test",
         80, "="},
    };
    for (const auto& c : cases) {
        const auto r = parse_request_head(c.head);
        EXPECT_EQ(r.problem, c.problem) << c.head;
        if (c.problem == HeadProblem::bad_target) {
            EXPECT_FALSE(r.problem_text.empty()) << c.head;
            continue;
        }
        if (c.problem != HeadProblem::none)
            continue;
        EXPECT_EQ(r.form, c.form) << c.head;
        EXPECT_EQ(r.dst_host, c.host) << c.head;
        EXPECT_EQ(r.dst_port, c.port) << c.head;
        EXPECT_EQ(r.outbound_header, c.outbound == "=" ? c.head : c.outbound) << c.head;
    }
}

TEST(HttpHeadText, RewriteDropsOnlyTheProxyLinesAndKeepsEveryOtherByte)
{
    const std::string head = "POST http://a.test/form HTTP/1.1\r\n"
                             "Host: a.test\r\n"
                             "PROXY-CONNECTION: keep-alive\r\n"
                             "Connection:  keep-alive \r\n"
                             "proxy-Authorization: Basic eDp5\r\n"
                             "X-Odd:\xe9\xff value\t\r\n"
                             "NoColonLine\r\n"
                             "Proxy-Connectionx: stays\r\n"
                             "\r\n";
    const auto r = parse_request_head(head);
    ASSERT_EQ(r.problem, HeadProblem::none);
    EXPECT_EQ(r.outbound_header, "POST /form HTTP/1.1\r\n"
                                 "Host: a.test\r\n"
                                 "Connection:  keep-alive \r\n"
                                 "X-Odd:\xe9\xff value\t\r\n"
                                 "NoColonLine\r\n"
                                 "Proxy-Connectionx: stays\r\n"
                                 "\r\n");
}

TEST(HttpFraming, RequestBodies)
{
    struct Case {
        std::vector<std::string> lines;
        bool valid;
        BodyFraming kind;
        std::uint64_t length;
    };
    const std::vector<Case> cases = {
        {{"GET / HTTP/1.1", "Host: a", "", ""}, true, BodyFraming::none, 0},
        {{"POST / HTTP/1.1", "Content-Length: 12", "", ""}, true, BodyFraming::content_length, 12},
        {{"POST / HTTP/1.1", "content-length: 0", "", ""}, true, BodyFraming::none, 0},
        {{"POST / HTTP/1.1", "Content-Length: 5, 5", "", ""}, true, BodyFraming::content_length, 5},
        {{"POST / HTTP/1.1", "Content-Length: 5", "Content-Length: 6", "", ""}, false, BodyFraming::none, 0},
        {{"POST / HTTP/1.1", "Content-Length: -1", "", ""}, false, BodyFraming::none, 0},
        {{"POST / HTTP/1.1", "Transfer-Encoding: gzip, Chunked", "Content-Length: 3", "", ""}, true,
         BodyFraming::chunked, 0},
        {{"POST / HTTP/1.1", "Transfer-Encoding: gzip", "", ""}, false, BodyFraming::none, 0},
    };
    for (const auto& c : cases) {
        const auto f = request_body_framing(c.lines);
        EXPECT_EQ(f.valid, c.valid) << c.lines[1];
        if (c.valid) {
            EXPECT_EQ(f.kind, c.kind) << c.lines[1];
            EXPECT_EQ(f.length, c.length) << c.lines[1];
        }
    }
}

TEST(HttpFraming, ResponseHeads)
{
    struct Case {
        std::string head;
        std::string method;
        bool valid;
        bool interim;
        bool switching;
        bool keep_alive;
        BodyFraming kind;
        std::uint64_t length;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "GET", true, false, false, true, BodyFraming::content_length,
         10},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "head", true, false, false, true, BodyFraming::none, 0},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", "GET", true, false, false, true, BodyFraming::none,
         0},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", "GET", true, false, false, true, BodyFraming::none, 0},
        {"HTTP/1.1 100 Continue\r\n\r\n", "POST", true, true, false, true, BodyFraming::none, 0},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "GET", true, false, true, true,
         BodyFraming::none, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Close\r\n\r\n", "GET", true, false, false,
         false, BodyFraming::chunked, 0},
        {"HTTP/1.1 200 OK\r\n\r\n", "GET", true, false, false, false, BodyFraming::until_close, 0},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", "GET", true, false, false, false,
         BodyFraming::content_length, 1},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n", "GET", true, false, false, true,
         BodyFraming::content_length, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "GET", true, false, false, false,
         BodyFraming::until_close, 0},
        {"SSH-2.0-OpenSSH\r\n\r\n", "GET", false, false, false, true, BodyFraming::none, 0},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "GET", false, false, false, true, BodyFraming::none, 0},
    };
    for (const auto& c : cases) {
        const auto r = parse_response_head(c.head, c.method);
        EXPECT_EQ(r.valid, c.valid) << c.head;
        if (!c.valid)
            continue;
        EXPECT_EQ(r.interim, c.interim) << c.head;
        EXPECT_EQ(r.switching, c.switching) << c.head;
        EXPECT_EQ(r.keep_alive, c.keep_alive) << c.head;
        EXPECT_EQ(r.framing.kind, c.kind) << c.head;
        EXPECT_EQ(r.framing.length, c.length) << c.head;
    }
}

TEST(HttpFraming, ChunkedBodyEndsAfterTheLastChunkAndTrailers)
{
    struct Case {
        std::string body;  // a finished body is followed by "NEXT", which must not be consumed
        bool done;
        bool failed;
    };
    const std::vector<Case> cases = {
        {"5\r\nhello\r\n0\r\n\r\n", true, false},
        {"5;ext=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n", true, false},
        {"0\r\n\r\n", true, false},
        {"5\r\nhelloXX", false, true},
        {"zz\r\n", false, true},
        {"5\r\nhel", false, false},
    };
    for (const auto& c : cases) {
        const std::string all = c.done ? c.body + "NEXT" : c.body;
        // Fed one byte at a time and all at once: the end is found at the same place.
        for (bool bytewise : {false, true}) {
            ChunkedBodyScanner s;
            std::size_t used = 0;
            if (bytewise) {
                for (std::size_t i = 0; i < all.size() && !s.done() && !s.failed(); ++i)
                    used += s.feed(std::string_view(all).substr(i, 1));
            } else {
                used = s.feed(all);
            }
            EXPECT_EQ(s.done(), c.done) << c.body;
            EXPECT_EQ(s.failed(), c.failed) << c.body;
            if (c.done)
                EXPECT_EQ(used, c.body.size()) << c.body;
        }
    }
}
