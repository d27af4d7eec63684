#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brinova {

// Where one HTTP/1.x message ends, so that each request on a kept-alive client
// connection can be sent to its own server and its answer relayed in full
// before the next request is looked at. Bytes are never changed.

enum class BodyFraming {
    none,            // the message ends with its head
    content_length,  // exactly `length` bytes follow
    chunked,         // chunked transfer coding, up to the last chunk and trailers
    until_close,     // the body runs until the server closes the connection
};

struct MessageFraming {
    bool valid = true;  // false: conflicting or unreadable length headers
    BodyFraming kind = BodyFraming::none;
    std::uint64_t length = 0;
};

// Body of a request (lines as split from its head).
MessageFraming request_body_framing(const std::vector<std::string>& header_lines);

struct ResponseHead {
    bool valid = false;
    int status = 0;
    bool interim = false;        // 1xx other than 101: another head follows
    bool switching = false;      // 101: the connection stops being HTTP
    bool keep_alive = true;      // the server will take another request on this connection
    MessageFraming framing;
};

// A complete response head (terminator included) answering `request_method`.
ResponseHead parse_response_head(std::string_view head, std::string_view request_method);

// Follows a chunked body through the bytes handed to it.
class ChunkedBodyScanner {
public:
    // Consumes bytes of the body; returns how many belong to it (fewer than
    // given only once the body has ended or turned out malformed).
    std::size_t feed(std::string_view data);
    bool done() const { return _state == State::done; }
    bool failed() const { return _state == State::failed; }

private:
    enum class State { size_line, data, data_cr, data_lf, trailer_line, done, failed };
    State _state = State::size_line;
    std::string _line;
    std::uint64_t _remaining = 0;
    bool _line_cr = false;
    bool finish_size_line();
};

}  // namespace brinova
