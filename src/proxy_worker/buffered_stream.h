#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brinova {

// A TCP socket with a read buffer, for the parts of a proxied connection that
// are parsed (request and response heads, message bodies). Bytes read ahead
// stay in `buffer()` for whoever takes the stream over. The buffer holds only
// what has arrived: a stream that waits for its peer owns no read space.
class BufferedStream {
public:
    // Switches the socket to non-blocking reads (it reads what is there, then waits).
    explicit BufferedStream(asio::ip::tcp::socket& socket);

    asio::ip::tcp::socket& socket() { return *_socket; }
    std::string& buffer() { return _buffer; }
    void consume(std::size_t n) { _buffer.erase(0, n); }
    // Gives the buffer's memory back once it is empty (a connection going idle).
    void release_if_empty();

    // Reads once more into the buffer; returns the bytes added, 0 at the end of
    // the stream. Other errors are thrown.
    asio::awaitable<std::size_t> fill(std::size_t at_most = 65536);
    // `fill`, when the peer sends something within `limit`; nothing when it
    // stays silent that long.
    asio::awaitable<std::optional<std::size_t>> fill_within(std::chrono::milliseconds limit);

    // Exactly `n` bytes, from the buffer first; throws asio::error::eof when the
    // stream ends before. While it waits for bytes it holds no buffer memory.
    asio::awaitable<std::string> read_exactly(std::size_t n);

    asio::awaitable<void> write_all(std::string_view data);

private:
    // One non-blocking read into the buffer: the bytes added (0 at the end of
    // the stream), or nothing when none have arrived.
    std::optional<std::size_t> read_ready(std::size_t at_most);

    asio::ip::tcp::socket* _socket;
    std::string _buffer;
};

// True for the errors that end a connection quietly: the peer closed or reset
// it, the engine's teardown closed it, or the operation was cancelled.
bool is_quiet_disconnect(const std::error_code& ec);

// A client-supplied name for a log line: control bytes shown as \xNN.
std::string printable_for_log(std::string_view text);


}  // namespace brinova
