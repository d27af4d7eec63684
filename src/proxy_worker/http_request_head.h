#pragma once

#include "proxy_worker/http_message_framing.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brinova {

// Text work of the local HTTP proxy: finding the end of a request head,
// working out the target, and the head that goes on to the origin.
// Heads are handled as ISO-8859-1 text: one char per byte, nothing re-encoded.

// The terminator of a head must begin at an offset of at most this.
inline constexpr std::size_t HTTP_HEAD_LIMIT = 65536;

inline constexpr std::string_view HTTP_ANSWER_431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view HTTP_ANSWER_400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view HTTP_ANSWER_408 = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view HTTP_ANSWER_501 = "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view HTTP_ANSWER_502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view HTTP_ANSWER_TUNNEL =
    "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Brinova\r\n\r\n";

enum class HeadScan {
    incomplete,
    complete,
    too_large,
    malformed,  // a bare CR or LF: readers of the head would split its lines differently
};

struct HeadScanResult {
    HeadScan state = HeadScan::incomplete;
    std::size_t length = 0;  // bytes of the head, terminator included, when complete
};

// Looks for the first "\r\n\r\n" in what a peer has sent so far, and for a CR
// or LF that is not part of a CRLF before it. `searched` lets repeated calls on
// a growing buffer skip what an earlier call looked at.
HeadScanResult scan_request_head(std::string_view buffered, std::size_t searched = 0);

// Splits a head at every "\r\n" (the head's terminator gives two empty items).
std::vector<std::string> split_head_lines(std::string_view head);

// Value of the first header line (after the request line) whose name is `name`,
// compared without case, stripped of white space; "" when none.
std::string find_header(const std::vector<std::string>& header_lines, std::string_view name);

// A port as the client wrote it. Out-of-range values are kept (saturated),
// never wrapped, so the caller can refuse them.
struct HostPort {
    std::string host;
    std::int64_t port = 0;
};

// "host[:port]" of a CONNECT target or Host value. Empty, bracketed or with a
// port that is not a decimal integer: ("", 0).
HostPort split_host_port(std::string_view value, int default_port);

// Whether a port can be connected to at all.
inline bool port_in_range(std::int64_t port) { return port >= 1 && port <= 65535; }

enum class RequestTargetForm { authority, absolute, origin };

enum class HeadProblem {
    none,
    bad_request,      // answered with 400
    not_implemented,  // a transfer coding the proxy cannot pass on: answered with 501
    bad_target,       // absolute-form target that cannot be used: logged, closed without an answer
};

struct ParsedRequestHead {
    HeadProblem problem = HeadProblem::none;
    std::string problem_text;  // for bad_target: what is wrong with it
    RequestTargetForm form = RequestTargetForm::origin;
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::string> header_lines;
    std::string dst_host;
    std::int64_t dst_port = 0;  // may lie outside 1..65535 for authority and origin forms
    // What goes upstream before the body; empty for CONNECT.
    std::string outbound_header;
    MessageFraming body;
    // The client connection ends after the answer: the client asked for it
    // (Connection: close, or HTTP/1.0 without keep-alive), or the request
    // carried both framing headers.
    bool close_after = false;
    // An HTTP/1.0 client that asked to be kept: the answer must say so.
    bool http10_keep_alive = false;
    // The protocols the request asks to switch to (lower case; Upgrade with
    // "upgrade" in Connection). Empty: no 101 may answer it.
    std::vector<std::string> upgrade_protocols;
};

// Parses a complete head (terminator included) as received from a client,
// strictly: a request line of a token, a target without blanks or control
// bytes and HTTP/1.x, each separated by one blank; every header line as
// `parse_header_field` wants it; at most one Host, without blanks and with a
// port of digits only; framing headers that one reading alone fits. What goes
// upstream has no hop-by-hop field (Connection, Proxy-Connection, Keep-Alive,
// Proxy-Authorization and what Connection names), no field whose name only
// resembles a framing one or Host, one plain Content-Length, or
// "Transfer-Encoding: chunked" alone, and for an absolute-form target a Host
// made from the target.
ParsedRequestHead parse_request_head(std::string_view head);

}  // namespace brinova
