// Request and response heads from hostile peers: parsing never fails hard, and
// a head the proxy passes on is one every HTTP parser reads the same way: no
// line two parsers could split or name differently, no field name that is not
// a token, one way to frame the body, one Host.
#include "proxy_worker/http_message_framing.h"
#include "proxy_worker/http_request_head.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_literals;

namespace {

// The characters HTTP allows in a field name, spelled out so that the answer does not hang on the
// locale. The string_view leaves out the literal's closing NUL, so a NUL byte is not found and
// counts as no token character.
bool tchar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool control(char c)
{
    // Where char is signed, a byte such as 0xC3 would be negative and so below 0x20; the cast
    // keeps bytes from 0x80 up out of the control range.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
}

// Aborts unless `head` is a head that goes on unambiguously. `request`: it
// must name its Host exactly once.
void check_passed_on_head(std::string_view head, bool request, bool framing_matters)
{
    // The size test comes first because size - 4 would wrap on a shorter head. The first blank
    // line must also be the last: with one at 1 and another at 6 in a 10-byte head, find gives 1
    // and not 6.
    if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n" || head.find("\r\n\r\n") != head.size() - 4)
        std::abort();  // the head ends exactly once, at its end
    const std::string_view start_line = head.substr(0, head.find("\r\n"));
    for (const char c : start_line)
        if (control(c))
            std::abort();
    if (request) {
        // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6. With no blank at all sp1 is npos, sp1 + 1
        // wraps to 0 and the second search finds nothing either, so the npos test on sp2 catches
        // that case too.
        const auto sp1 = start_line.find(' ');
        const auto sp2 = start_line.find(' ', sp1 + 1);
        if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1
            || start_line.find(' ', sp2 + 1) != std::string_view::npos)
            std::abort();  // three parts, one blank between each
    }
    int lengths = 0, codings = 0, hosts = 0;
    std::size_t at = start_line.size() + 2;
    // The last two bytes are the blank line itself, so the loop stops before them. In a 27-byte
    // head with a 14-byte start line and "Host: a", at goes from 16 to 25, and 25 < 25 ends the
    // loop.
    while (at < head.size() - 2) {
        const auto end = head.find("\r\n", at);
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            std::abort();  // a line without a name
        for (std::size_t i = 0; i < colon; ++i)
            if (!tchar(line[i]))
                std::abort();  // white space before the colon, a folded line, a name of other bytes
        for (const char c : line)
            if (control(c))
                std::abort();  // NUL, a bare CR or LF ...
        // Field names compare without regard to case, so the counts work on a lower-case copy,
        // while line keeps the spelling that goes on.
        std::string name(line.substr(0, colon));
        for (auto& c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        lengths += name == "content-length";
        codings += name == "transfer-encoding";
        hosts += name == "host";
        if (request) {
            // CGI-style servers turn - into _, so both spellings end up as one name.
            // Transfer_Encoding becomes transferencoding here and aborts, as does Host_; the plain
            // transfer-encoding has no underscore and is left to the next check.
            std::string bare;
            for (const char c : name)
                if (c != '_' && c != '-')
                    bare += c;
            if (name.find('_') != std::string::npos &&
                (bare == "contentlength" || bare == "transferencoding" || bare == "host"))
                std::abort();  // a name a peer may read as a framing field or Host
            if (name == "transfer-encoding" && line != "Transfer-Encoding: chunked")
                std::abort();  // the codings in one spelling
            if (name == "host") {
                auto value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                    value.remove_suffix(1);
                // The last colon starts the port unless a ] follows it: in [::1] it lies inside
                // the address and nothing is checked, in [::1]:80 the part after it is 80. A value
                // such as a:+80 aborts on the plus sign.
                const auto port = value.rfind(':');
                if (value.find_first_of(" \t") != std::string_view::npos ||
                    (port != std::string_view::npos && value.find(']', port) == std::string_view::npos &&
                     value.substr(port + 1).find_first_not_of("0123456789") != std::string_view::npos))
                    std::abort();  // a blank inside, or a port of more than digits
            }
        }
        if (name == "content-length" && framing_matters) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            // A list such as "3, 3" may arrive but may not leave in that form: the comma and the
            // blank are no digits.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
                std::abort();  // a list or another form of number
        }
    }
    // Two equal lengths abort as well. No framing field at all is fine: a request then has no
    // body, and a response runs until the connection closes.
    if (framing_matters && ((lengths > 0 && codings > 0) || lengths > 1))
        std::abort();  // two framings
    // Zero is as wrong as two, so a request that arrives with its host just in the target must
    // leave with a Host field or be refused.
    if (request && hosts != 1)
        std::abort();
}

}  // namespace

// Starting inputs for the fuzzer. Each is a head, with or without body bytes behind it, in one
// buffer, because the entry point below finds the border itself and tries the same head as a
// request and as a response.
extern "C" std::vector<std::vector<uint8_t>> brinova_fuzz_seeds()
{
    // The entries with an embedded NUL carry the s suffix: from a plain literal, std::string would
    // stop at the NUL and lose the rest of the head.
    const std::vector<std::string> seeds = {
        // Requests smuggled past the framing checks.
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\nContent-Length: 4\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST http://a.test:81/x HTTP/1.1\r\ncontent-length: 4\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\nTransfer-Encoding:\tchunked\r\n\r\n",
        "GET http://a.test:0/ HTTP/1.1\r\nContent-Length\t: 1\r\n\r\n",
        "CONNECT a.test:443 HTTP/1.1\r\nHost : a.test\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\n Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding\x0b: chunked\r\nContent-Length: 3\r\n\r\nabc",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding\x0c: chunked\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding\r: chunked\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length\x0b: 44\r\nContent-Length: 3\r\n\r\nabc",
        "GET / HTTP/1.1\r\nHost: a\r\nX: 1\nContent-Length: 5\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX: 1\rContent-Length: 5\r\n\r\n",
        "GET / HTTP/1.1\r\nHo\0st: a\r\n\r\n"s,
        "GET / HTTP/1.1\r\nHost: a\r\nX: \0\r\n\r\n"s,
        "GET /\0 HTTP/1.1\r\nHost: a\r\n\r\n"s,
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\n\r\nabc",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 4\r\n\r\nabc",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\nabc",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x3\r\n\r\nabc",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\nContent-Length: 9\r\nHost: evil\r\nX: ok\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nNoColon\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3;x\ny\r\nabc\r\n0\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nConnection: close, Keep-Alive\r\nKeep-Alive: 5\r\nX-Drop: 1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nConnection: Content-Length\r\nContent-Length: 3\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nConnection: transfer-encoding\r\n\r\n",
        "GET / HTTP/1.0\r\nHost: a\r\nProxy-Connection: keep-alive\r\n\r\n",
        "GET http://a.test/ HTTP/1.1\r\nHost: evil.example\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "GET http://a.test/ HTTP/1.1\r\n\r\n",
        "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET  / HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET http://a.test:8080/x?y#z HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ,chunked\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity, chunked\r\n\r\n3;a=\"x\" \r\nabc\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer_Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a:+80\r\nTransfer-Encoding: chunked\r\n\r\n03;x\r\nabc\r\n0\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a :80\r\nHost_: b\r\n\r\n",
        // Answers from hostile servers.
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX: 1\nContent-Length: 3\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc",
        "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
        "HTTP/1.1 200 OK\r\n Folded: x\r\nContent-Length: 0\r\n\r\n",
    };
    std::vector<std::vector<uint8_t>> out;
    for (const auto& s : seeds)
        out.emplace_back(s.begin(), s.end());
    return out;
}

// A refused or unfinished head is a normal result and returns 0; a broken rule aborts, which is
// how the fuzzer learns of it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto scan = brinova::scan_request_head(input);
    if (scan.state != brinova::HeadScan::complete)
        return 0;
    const std::string_view head = std::string_view(input).substr(0, scan.length);
    const std::string_view body = std::string_view(input).substr(scan.length);

    const auto req = brinova::parse_request_head(head);
    if (req.problem == brinova::HeadProblem::none && !req.outbound_header.empty())
        check_passed_on_head(req.outbound_header, true, true);
    if (req.problem == brinova::HeadProblem::none && req.body.kind == brinova::BodyFraming::chunked) {
        // What goes on of a chunked body is itself a well-formed chunked body.
        brinova::ChunkedBodyScanner chunks(true);
        std::string passed;
        // feed returns how many input bytes it took and puts into passed what goes on. Taking less
        // than it was given is allowed, but a count past the input means it ran over.
        const auto used = chunks.feed(body, passed);
        if (used > body.size())
            std::abort();
        // A second scanner fed with the first one's output must take every byte, reach the end and
        // change nothing. That holds only if the first pass left no form that still needs cleaning
        // up.
        if (chunks.done()) {
            brinova::ChunkedBodyScanner again(true);
            std::string twice;
            if (again.feed(passed, twice) != passed.size() || !again.done() || twice != passed)
                std::abort();
        }
    }

    // The method matters because the same response head can frame a body after GET and frames none
    // after HEAD.
    for (const char* method : {"GET", "HEAD"}) {
        const auto response = brinova::parse_response_head(head, method);
        if (!response.valid || response.switching)
            continue;
        // HTTP gives these answers no body whatever their fields say, so a Content-Length in them
        // is not checked as framing.
        const bool bodiless = response.interim || response.status == 204 || response.status == 304
            || std::string_view(method) == "HEAD";
        for (const bool close : {false, true})
            check_passed_on_head(response.head_for_client(close, !close), false, !bodiless);
    }
    return 0;
}
