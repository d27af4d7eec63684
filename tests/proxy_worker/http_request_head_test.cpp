#include "proxy_worker/http_message_framing.h"
#include "proxy_worker/http_request_head.h"

#include <gtest/gtest.h>

#include <string>

using namespace brinova;
using namespace std::string_literals;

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
        if (r.state == HeadScan::complete) {
            EXPECT_EQ(r.length, c.filler + 4);
        }
    }
}

TEST(HttpHeadScan, BareCarriageReturnsAndLineFeedsAreMalformedAndSplitTerminatorsAreFound)
{
    struct Case {
        std::string buffered;
        HeadScan expected;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\nHost: a\n\n", HeadScan::malformed},
        {"GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", HeadScan::malformed},
        {"GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n", HeadScan::malformed},
        {"\nGET / HTTP/1.1\r\n\r\n", HeadScan::malformed},
        // Found long before the head could be too large.
        {"GET / HTTP/1.1\nX: " + std::string(70000, 'a'), HeadScan::malformed},
        // A CR at the end may still be followed by its LF.
        {"GET / HTTP/1.1\r", HeadScan::incomplete},
        // Bytes after the head belong to the body.
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody\nwith\rbare ends", HeadScan::complete},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scan_request_head(c.buffered).state, c.expected) << c.buffered.substr(0, 40);
    // A growing buffer searched in steps still finds a terminator split across
    // reads, and a bare LF that arrives after its CR was looked at.
    for (const std::string head : {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\r\n\r\n"}) {
        std::size_t searched = 0;
        HeadScanResult r;
        for (std::size_t n = 1; n <= head.size(); ++n) {
            r = scan_request_head(std::string_view(head).substr(0, n), searched);
            searched = n;
            if (r.state != HeadScan::incomplete)
                break;
        }
        if (head.find("\r\r") == std::string::npos) {
            EXPECT_EQ(r.state, HeadScan::complete);
            EXPECT_EQ(r.length, head.size());
        } else {
            EXPECT_EQ(r.state, HeadScan::malformed);
        }
    }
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
        {"GET  HTTP/1.1\r\nHost: a\r\n\r\n", HeadProblem::bad_request, RequestTargetForm::origin, "", 0, ""},
        {"GET / HTTP/1.1\r\nHost: \t \r\n\r\n", HeadProblem::bad_request, RequestTargetForm::origin, "", 0, ""},
        {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", HeadProblem::bad_request, RequestTargetForm::origin, "", 0, ""},
        {"GET /x HTTP/1.1\r\nHost: a.test:8080\r\nX: 1\r\n\r\n", HeadProblem::none, RequestTargetForm::origin, "a.test",
         8080, "="},
        {"GET * HTTP/1.1\r\nHost: a.test:0\r\n\r\n", HeadProblem::bad_request, RequestTargetForm::origin, "a.test", 0,
         ""},
        {"GET http://User:pw@Example.COM:8080/p/a?q=1#frag HTTP/1.1\r\nHost: example.com\r\n\r\n", HeadProblem::none,
         RequestTargetForm::absolute, "example.com", 8080, "GET /p/a?q=1 HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n"},
        {"get http://a.test/? HTTP/1.0\r\n\r\n", HeadProblem::none, RequestTargetForm::absolute, "a.test", 80,
         "get / HTTP/1.0\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
        {"GET HTTPS://a.test HTTP/1.1\r\n\r\n", HeadProblem::none, RequestTargetForm::absolute, "a.test", 443,
         "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"},
        {"GET http://a.test:0/ HTTP/1.1\r\n\r\n", HeadProblem::bad_target, RequestTargetForm::absolute, "", 0, ""},
        {"GET ftp://a.test/f HTTP/1.1\r\n\r\n", HeadProblem::none, RequestTargetForm::absolute, "a.test", 80,
         "GET /f HTTP/1.1\r\nHost: a.test\r\n\r\n"},
        {"GET http://[::1]:8080/ HTTP/1.1\r\n\r\n", HeadProblem::none, RequestTargetForm::absolute, "::1", 8080,
         "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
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
        // Both framing headers: the body is chunked, so Content-Length stays
        // behind, and the connection ends after the answer.
        {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n",
         HeadProblem::none, RequestTargetForm::origin, "a", 80,
         "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nX: y\r\nConnection: close\r\n\r\n"},
        {"POST http://a.test/x HTTP/1.1\r\ncontent-length: 4\r\nTransfer-Encoding: chunked\r\nCONTENT-LENGTH: 9\r\n\r\n",
         HeadProblem::none, RequestTargetForm::absolute, "a.test", 80,
         "POST /x HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
        {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nX-Content-Length: 4\r\n\r\n", HeadProblem::none,
         RequestTargetForm::origin, "a", 80, "="},
        // An authority without a host is refused, whatever Host says.
        {"GET http://:80/ HTTP/1.1\r\nHost: h.test\r\n\r\n", HeadProblem::bad_request, RequestTargetForm::absolute,
         "", 0, ""},
        // A path that begins with "//" names no host: Host does.
        {"GET //a.test/x HTTP/1.1\r\nHost: h.test\r\n\r\n", HeadProblem::none, RequestTargetForm::origin, "h.test",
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

TEST(HttpHeadText, WhatGoesUpstreamLosesEveryHopByHopFieldAndKeepsEveryOtherByte)
{
    struct Case {
        std::string head;
        std::string outbound;
        bool close_after;
    };
    const std::vector<Case> cases = {
        // Absolute form: Host comes from the target; the proxy's own fields and
        // whatever Connection names stay behind.
        {"POST http://a.test/form HTTP/1.1\r\n"
         "Host: evil.example\r\n"
         "PROXY-CONNECTION: keep-alive\r\n"
         "Connection:  keep-alive, X-Hop \r\n"
         "proxy-Authorization: Basic eDp5\r\n"
         "X-Odd:\xe9\xff value\t\r\n"
         "x-hop: gone\r\n"
         "Keep-Alive: timeout=5\r\n"
         "Proxy-Connectionx: stays\r\n"
         "\r\n",
         "POST /form HTTP/1.1\r\n"
         "Host: a.test\r\n"
         "X-Odd:\xe9\xff value\t\r\n"
         "Proxy-Connectionx: stays\r\n"
         "\r\n",
         false},
        // Origin form: the same fields go; Host stays where it was.
        {"GET /p HTTP/1.1\r\nX-First: 1\r\nHost: a.test:81\r\nProxy-Connection: keep-alive\r\nConnection: close\r\n\r\n",
         "GET /p HTTP/1.1\r\nX-First: 1\r\nHost: a.test:81\r\nConnection: close\r\n\r\n", true},
        // A repeated length travels as one plain number.
        {"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\nX: y\r\ncontent-length: 003\r\n\r\n",
         "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nX: y\r\n\r\n", false},
        // HTTP/1.0 is kept only on request.
        {"GET http://a.test/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", "GET / HTTP/1.0\r\nHost: a.test\r\n\r\n",
         false},
        {"GET http://a.test/ HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nHost: a.test\r\nConnection: close\r\n\r\n", true},
        // An upgrade keeps what it needs to switch.
        {"GET http://a.test/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n",
         "GET /ws HTTP/1.1\r\nHost: a.test\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        const auto r = parse_request_head(c.head);
        ASSERT_EQ(r.problem, HeadProblem::none) << c.head;
        EXPECT_EQ(r.outbound_header, c.outbound) << c.head;
        EXPECT_EQ(r.close_after, c.close_after) << c.head;
    }
}

TEST(HttpHeadText, HeadsThatPeersCouldReadDifferentlyAreBadRequests)
{
    const std::vector<std::string> heads = {
        // White space or another byte before the colon, in a name, at a line's start.
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding\x0b: chunked\r\nContent-Length: 3\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding\x0c: chunked\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length\x0b: 44\r\nContent-Length: 3\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length\r: 44\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX(1): 1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n: empty name\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nNoColonLine\r\n\r\n",
        // Bare CR or LF, NUL and other control bytes in a value, a name or the target.
        "GET / HTTP/1.1\r\nHost: a\r\nX: 1\nContent-Length: 5\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX: 1\rContent-Length: 5\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s,
        "GET / HTTP/1.1\r\nHost: a\r\nX\0: 1\r\n\r\n"s,
        "GET /a\0b HTTP/1.1\r\nHost: a\r\n\r\n"s,
        "GET / HTTP/1.1\r\nHost: a\r\nX: bell\x07\r\n\r\n",
        // Content-Length lists that differ, and other forms of a number.
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 4\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3,\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x3\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3 4\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9999999999999999999\r\n\r\n",
        // Transfer codings no one can frame a request by.
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;x=1\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n",
        "POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
        // Connection naming what frames or routes the message.
        "POST / HTTP/1.1\r\nHost: a\r\nConnection: Content-Length\r\nContent-Length: 3\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nConnection: close, transfer-encoding\r\n\r\n",
        "GET http://a.test/ HTTP/1.1\r\nConnection: host\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nConnection: a b\r\n\r\n",
        // Host twice, or not a host; a target with a blank.
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nhost: a.test\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
        "GET http://a<b/ HTTP/1.1\r\n\r\n",
        "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1 \r\nHost: a\r\n\r\n",
        // A request line that is no request line.
        "G(T / HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
        "GET / http/1.1\r\nHost: a\r\n\r\n",
        "GET a.test/x HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET * HTTP/1.1\r\nHost: a\r\n\r\n",
        "CONNECT a@b:443 HTTP/1.1\r\n\r\n",
    };
    for (const auto& head : heads) {
        const auto r = parse_request_head(head);
        EXPECT_EQ(r.problem, HeadProblem::bad_request) << head;
        EXPECT_TRUE(r.outbound_header.empty()) << head;
    }
    // What stays allowed: tabs and bytes above 0x7f in values, OPTIONS *, Host with its port.
    for (const std::string head : {"GET / HTTP/1.1\r\nHost: a\r\nX:\tv\xe9\t\r\n\r\n",
                                   "OPTIONS * HTTP/1.1\r\nHost: a.test:8080\r\n\r\n",
                                   "GET /\xc3\xa9 HTTP/1.9\r\nHost: a\r\n\r\n"})
        EXPECT_EQ(parse_request_head(head).problem, HeadProblem::none) << head;
}

namespace {

// The fields of header lines, as a head's parser finds them.
std::vector<HeaderField> fields_of(const std::vector<std::string>& lines)
{
    std::vector<HeaderField> fields;
    for (const auto& line : lines) {
        HeaderField f;
        EXPECT_TRUE(parse_header_field(line, f)) << line;
        fields.push_back(f);
    }
    return fields;
}

}  // namespace

TEST(HttpFraming, RequestBodies)
{
    struct Case {
        std::vector<std::string> lines;
        bool valid;
        BodyFraming kind;
        std::uint64_t length;
        bool drops_length;
        bool rewrites_length;
    };
    const std::vector<Case> cases = {
        {{"Host: a"}, true, BodyFraming::none, 0, false, false},
        {{"Content-Length: 12"}, true, BodyFraming::content_length, 12, false, false},
        {{"content-length: 0"}, true, BodyFraming::none, 0, false, false},
        {{"Content-Length: 5, 5"}, true, BodyFraming::content_length, 5, false, true},
        {{"Content-Length: 5", "Content-Length: 05"}, true, BodyFraming::content_length, 5, false, true},
        {{"Content-Length: 5", "Content-Length: 6"}, false, BodyFraming::none, 0, false, false},
        {{"Content-Length: -1"}, false, BodyFraming::none, 0, false, false},
        {{"Content-Length: 5,"}, false, BodyFraming::none, 0, false, false},
        {{"Transfer-Encoding: identity, Chunked", "Content-Length: 3"}, true, BodyFraming::chunked, 0, true, false},
        {{"Transfer-Encoding: identity", "Transfer-Encoding: chunked"}, true, BodyFraming::chunked, 0, false, false},
        {{"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}, false, BodyFraming::none, 0, false, false},
        {{"Transfer-Encoding: gzip"}, false, BodyFraming::none, 0, false, false},
        {{"Transfer-Encoding: chunked, chunked"}, false, BodyFraming::none, 0, false, false},
        {{"Transfer-Encoding: chunked;q=1"}, false, BodyFraming::none, 0, false, false},
        {{"Transfer-Encoding: ,"}, false, BodyFraming::none, 0, false, false},
    };
    for (const auto& c : cases) {
        const auto f = message_framing(fields_of(c.lines), true);
        EXPECT_EQ(f.valid, c.valid) << c.lines[0];
        if (!c.valid)
            continue;
        EXPECT_EQ(f.kind, c.kind) << c.lines[0];
        EXPECT_EQ(f.length, c.length) << c.lines[0];
        EXPECT_EQ(f.drops_content_length, c.drops_length) << c.lines[0];
        EXPECT_EQ(f.rewrites_content_length, c.rewrites_length) << c.lines[0];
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
        std::string forwarded;  // "=" : the head as received, without its last empty line
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "GET", true, false, false, true, BodyFraming::content_length,
         10, "="},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "head", true, false, false, true, BodyFraming::none, 0, "="},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", "GET", true, false, false, true, BodyFraming::none, 0,
         "="},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", "GET", true, false, false, true, BodyFraming::none, 0, "="},
        {"HTTP/1.1 100 Continue\r\n\r\n", "POST", true, true, false, true, BodyFraming::none, 0, "="},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "GET", true, false,
         true, true, BodyFraming::none, 0, "="},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Close\r\n\r\n", "GET", true, false, false,
         false, BodyFraming::chunked, 0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"},
        {"HTTP/1.1 200 OK\r\n\r\n", "GET", true, false, false, true, BodyFraming::until_close, 0, "="},
        {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "GET", true, false, false, true, BodyFraming::none, 0, "="},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", "GET", true, false, false, false,
         BodyFraming::content_length, 1, "="},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\n", "GET",
         true, false, false, true, BodyFraming::content_length, 1, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n"},
        // Both framings: chunked wins and the length stays behind.
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", true, false, false,
         true, BodyFraming::chunked, 0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nX-Hop: 1\r\nConnection: x-hop\r\n\r\n", "GET", true, false,
         false, true, BodyFraming::content_length, 3, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "GET", true, false, false, true,
         BodyFraming::until_close, 0, "="},
        // Lengths that disagree, lines peers would split differently: a 502.
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "GET", false, false, false, true,
         BodyFraming::none, 0, ""},
        {"HTTP/1.1 200 OK\r\nX: 1\nContent-Length: 2\r\n\r\n", "GET", false, false, false, true, BodyFraming::none, 0,
         ""},
        {"HTTP/1.1 200 OK\r\n Folded: 1\r\n\r\n", "GET", false, false, false, true, BodyFraming::none, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\n", "GET", false, false, false, true, BodyFraming::none, 0, ""},
        {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", false, false, false, true, BodyFraming::none,
         0, ""},
        {"HTTP/1.1 200 OK\r\nConnection: content-length\r\nContent-Length: 1\r\n\r\n", "GET", false, false, false,
         true, BodyFraming::none, 0, ""},
        {"SSH-2.0-OpenSSH\r\n\r\n", "GET", false, false, false, true, BodyFraming::none, 0, ""},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "GET", false, false, false, true, BodyFraming::none, 0, ""},
        {"HTTP/2.0 200 OK\r\n\r\n", "GET", false, false, false, true, BodyFraming::none, 0, ""},
    };
    for (const auto& c : cases) {
        const auto r = parse_response_head(c.head, c.method);
        EXPECT_EQ(r.valid, c.valid) << c.head;
        if (!c.valid)
            continue;
        EXPECT_EQ(r.interim, c.interim) << c.head;
        EXPECT_EQ(r.switching, c.switching) << c.head;
        EXPECT_EQ(r.server_keeps_alive, c.keep_alive) << c.head;
        EXPECT_EQ(r.framing.kind, c.kind) << c.head;
        EXPECT_EQ(r.framing.length, c.length) << c.head;
        EXPECT_EQ(r.forwarded, c.forwarded == "=" ? c.head.substr(0, c.head.size() - 2) : c.forwarded) << c.head;
    }
    // The client hears that the proxy closes after an answer, or keeps an HTTP/1.0 client.
    const auto r = parse_response_head("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "GET");
    EXPECT_EQ(r.head_for_client(true, false), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.head_for_client(false, true),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(r.head_for_client(false, false), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpFraming, ChunkedBodyEndsAfterTheLastChunkAndLeavesFramingTrailersBehind)
{
    struct Case {
        std::string body;  // a finished body is followed by "NEXT", which must not be consumed
        bool done;
        bool failed;
        std::string passed;  // what travels on ("=" : the body unchanged)
    };
    const std::vector<Case> cases = {
        {"5\r\nhello\r\n0\r\n\r\n", true, false, "="},
        {"5;ext=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n", true, false, "="},
        {"0\r\n\r\n", true, false, "="},
        {"5 \r\nhello\r\n0\r\n\r\n", true, false, "="},
        {"3\r\nabc\r\n0\r\nContent-Length: 9\r\nX: 1\r\nTRANSFER-ENCODING: chunked\r\nHost: evil\r\n\r\n", true,
         false, "3\r\nabc\r\n0\r\nX: 1\r\n\r\n"},
        {"5\r\nhelloXX", false, true, ""},
        {"zz\r\n", false, true, ""},
        {"5 x\r\nhello\r\n", false, true, ""},
        {"3;x\ny\r\nabc\r\n0\r\n\r\n", false, true, ""},
        {"3\r\nabc\r\n0\r\nNoColon\r\n\r\n", false, true, ""},
        {"3\r\nabc\r\n0\r\nX : 1\r\n\r\n", false, true, ""},
        {"3\r\nabc\r\n0\r\nX: 1\nY: 2\r\n\r\n", false, true, ""},
        {"5\r\nhel", false, false, ""},
    };
    for (const auto& c : cases) {
        const std::string all = c.done ? c.body + "NEXT" : c.body;
        // Fed one byte at a time and all at once: the end is found at the same place.
        for (bool bytewise : {false, true}) {
            ChunkedBodyScanner s;
            std::size_t used = 0;
            std::string passed;
            if (bytewise) {
                for (std::size_t i = 0; i < all.size() && !s.done() && !s.failed(); ++i)
                    used += s.feed(std::string_view(all).substr(i, 1), passed);
            } else {
                used = s.feed(all, passed);
            }
            EXPECT_EQ(s.done(), c.done) << c.body;
            EXPECT_EQ(s.failed(), c.failed) << c.body;
            if (c.done) {
                EXPECT_EQ(used, c.body.size()) << c.body;
                EXPECT_EQ(passed, c.passed == "=" ? c.body : c.passed) << c.body;
            }
        }
    }
}

TEST(HttpFraming, AClientsChunkSizeLinesTravelAsTheBareSizeOrNotAtAll)
{
    struct Case {
        std::string line;    // a size line of a three-byte chunk, without its CRLF
        const char* passed;  // what travels on for it; nullptr: the body is malformed
    };
    const std::vector<Case> cases = {
        {"3", "3"},
        {"0003", "3"},
        {"3;a", "3"},
        {"3;a=b;c", "3"},
        {"3 ; a = \"x;\\\"y\" ;b", "3"},
        {"3;a=\"\\\\\"", "3"},
        {"3 ", nullptr},
        {"3\t", nullptr},
        {"3;", nullptr},
        {"3;a=", nullptr},
        {"3;a b", nullptr},
        {"3;a=b ", nullptr},
        {"3;a=\"", nullptr},
        {"3;a=\"x\\\"", nullptr},
        {"3 x", nullptr},
        {"+3", nullptr},
    };
    for (const auto& c : cases) {
        ChunkedBodyScanner s(true);
        std::string passed;
        s.feed(c.line + "\r\nabc\r\n0;x=1\r\nHost_: a\r\nX: 1\r\n\r\n", passed);
        EXPECT_EQ(s.failed(), c.passed == nullptr) << c.line;
        if (c.passed != nullptr) {
            EXPECT_EQ(passed, std::string(c.passed) + "\r\nabc\r\n0\r\nX: 1\r\n\r\n") << c.line;
        }
    }
}
