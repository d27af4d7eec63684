#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brinova {

// What request and response heads share: the strict form of a header line,
// and where a message ends, so that each request on a kept-alive client
// connection can be sent to its own server and its answer relayed in full
// before the next request is looked at. A line or a length that two HTTP
// parsers could read differently is refused, never passed on.

// RFC 9110 token characters (field names, methods, list elements).
bool is_tchar(char c);
bool is_token(std::string_view s);

// One header line, read strictly: a token name, the colon right after it, and
// a value of visible characters, spaces, tabs and bytes above 0x7f. `value` is
// stripped of the spaces and tabs around it.
struct HeaderField {
    std::string_view line;
    std::string_view name;
    std::string lower_name;
    std::string_view value;
};

// False for a line without a colon, with white space at its start or before
// the colon (a folded line or a name two parsers would see differently), with
// a name that is no token, or with a control byte other than a tab (NUL, a
// bare CR or LF ...).
bool parse_header_field(std::string_view line, HeaderField& out);

// The elements of a comma-separated list value, stripped; empty ones skipped.
std::vector<std::string_view> list_elements(std::string_view value);

// Whether a (lower-case) field name differs from Content-Length,
// Transfer-Encoding or Host only by '_': a peer that maps '-' to '_' (or drops
// either) would read it as that field.
bool resembles_framing_or_host(std::string_view lower_name);

enum class BodyFraming {
    none,            // the message ends with its head
    content_length,  // exactly `length` bytes follow
    chunked,         // chunked transfer coding, up to the last chunk and trailers
    until_close,     // the body runs until the server closes the connection
};

struct MessageFraming {
    bool valid = true;  // false: conflicting or unreadable length headers
    // With `valid` false: a request names a transfer coding the proxy cannot
    // pass on (the client gets 501 rather than 400).
    bool unknown_coding = false;
    BodyFraming kind = BodyFraming::none;
    std::uint64_t length = 0;
    // Transfer-Encoding frames the body and a Content-Length came along: the
    // length must not travel on, and the connection ends after this message.
    bool drops_content_length = false;
    // The Content-Length was given in another form than one plain number
    // ("5, 5", two lines, leading zeros): it travels on as that number.
    bool rewrites_content_length = false;
};

// The framing headers of a message (RFC 9112 section 6.3), for a message that
// may have a body. A request whose transfer coding does not end in chunked is
// invalid; such a response runs until the server closes. A request's codings
// may hold no empty list member, and besides the final chunked only identity,
// so that its framing can travel on as "Transfer-Encoding: chunked" alone.
// Content-Length must be one number, or a list of one number repeated.
MessageFraming message_framing(const std::vector<HeaderField>& fields, bool is_request);

// Connection options of a message: the lower-case names listed in its
// Connection fields (and Proxy-Connection, where `with_proxy_connection`).
// False when an option is no token.
bool connection_options(const std::vector<HeaderField>& fields, bool with_proxy_connection,
                        std::vector<std::string>& options);

// Whether a field of this (lower-case) name concerns only one hop: it never
// travels on, whatever Connection lists.
bool is_hop_by_hop(std::string_view lower_name);

struct ResponseHead {
    bool valid = false;  // false: the client gets 502 instead
    int status = 0;
    bool http10 = false;
    bool interim = false;            // 1xx other than 101: another head follows
    bool switching = false;          // 101: the connection stops being HTTP
    // For a 101: the protocols its Upgrade fields name, in lower case.
    std::vector<std::string> upgrade;
    bool server_keeps_alive = true;  // the server will take another request on this connection
    MessageFraming framing;
    // The status line and the fields that travel on to the client, each line
    // with its CRLF, without the empty line that ends the head. Hop-by-hop
    // fields are gone (a 101 keeps its Connection and Upgrade), so is a
    // Content-Length beside Transfer-Encoding; a repeated length is one number.
    std::string forwarded;

    // Whether the client learns where this answer ends only when the
    // connection closes, or the answer framed itself suspiciously: the client
    // connection must not carry another request after it.
    bool ends_client_connection() const
    {
        return framing.kind == BodyFraming::until_close || framing.drops_content_length;
    }
    // The head for the client: `forwarded`, a Connection field when the proxy
    // closes the client after this answer (or keeps an HTTP/1.0 client that
    // asked for it), then the empty line.
    std::string head_for_client(bool close_client, bool http10_keep_alive) const;
};

// A complete response head (terminator included) answering `request_method`.
ResponseHead parse_response_head(std::string_view head, std::string_view request_method);

// Follows a chunked body through the bytes handed to it and passes on what
// may travel: size lines and data as they are, trailer fields that frame or
// route a message (Content-Length, Transfer-Encoding, Host) left out. A size
// or trailer line with a bare CR or LF, a control byte or a malformed field
// makes the body malformed.
class ChunkedBodyScanner {
public:
    ChunkedBodyScanner() = default;
    // `plain_size_lines` (a client's body): a size line must follow the chunk
    // grammar exactly (no blank after the size, no empty or half-quoted
    // extension) and travels on as the bare size in hex; trailer fields that
    // resemble framing or Host stay behind too.
    explicit ChunkedBodyScanner(bool plain_size_lines)
        : _plain(plain_size_lines)
    {
    }

    // Consumes bytes of the body and appends what travels on to `out`;
    // returns how many bytes belong to the body (fewer than given only once
    // the body has ended or turned out malformed).
    std::size_t feed(std::string_view data, std::string& out);
    bool done() const { return _state == State::done; }
    bool failed() const { return _state == State::failed; }

private:
    enum class State { size_line, data, data_cr, data_lf, trailer_line, done, failed };
    State _state = State::size_line;
    std::string _line;
    std::uint64_t _remaining = 0;
    bool _line_cr = false;
    bool _plain = false;
    bool finish_size_line(std::string& out);
    bool finish_trailer_line(std::string& out);
};

}  // namespace brinova
