/*
 * Reads a socket into a growing string and writes to it, without tying up a read buffer while the
 * peer is idle. read_ready makes one non-blocking attempt; fill and fill_within repeat it, waiting
 * for readiness in between, and read_exactly takes its bytes from the front of the buffer. A count
 * of 0 means the peer ended the stream, while an empty optional means that nothing has come yet.
 */
#include "proxy_worker/buffered_stream.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <memory>
#include <system_error>

namespace brinova {

namespace {

// Reads come through this one block per thread and only what arrived is kept:
// an idle connection's buffer stays empty.
constexpr std::size_t SCRATCH_SIZE = 65536;

bool would_block(const std::error_code& ec)
{
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

BufferedStream::BufferedStream(asio::ip::tcp::socket& socket) : _socket(&socket)
{
    std::error_code ignored;
    // read_ready relies on non-blocking mode: on a blocking socket its read would hold up the
    // whole loop thread.
    if (_socket->is_open() && !_socket->non_blocking())
        _socket->non_blocking(true, ignored);
}

void BufferedStream::release_if_empty()
{
    // Swapping with a fresh string gives the storage back, whereas clear() would usually keep the
    // capacity.
    if (_buffer.empty())
        std::string().swap(_buffer);
}

std::optional<std::size_t> BufferedStream::read_ready(std::size_t at_most)
{
    // Streams on one thread can share this block because the bytes are copied out before any
    // suspension.
    static thread_local std::unique_ptr<char[]> scratch;
    if (!scratch)
        scratch.reset(new char[SCRATCH_SIZE]);
    std::error_code ec;
    // at_most must be above 0, as an empty read returns 0 and would pass for the end of the
    // stream.
    const std::size_t n = _socket->read_some(asio::buffer(scratch.get(), std::min(at_most, SCRATCH_SIZE)), ec);
    if (!ec) {
        _buffer.append(scratch.get(), n);
        return n;
    }
    if (ec == asio::error::eof)
        return 0;
    if (!would_block(ec))
        throw std::system_error(ec);
    return std::nullopt;
}

asio::awaitable<std::size_t> BufferedStream::fill(std::size_t at_most)
{
    for (;;) {
        // A wake-up does not guarantee data, so the read is tried again after each wait.
        if (const auto n = read_ready(at_most))
            co_return *n;
        // Drained: the loop's readiness notice for new bytes (or the end) wakes this.
        co_await _socket->async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
    }
}

asio::awaitable<std::optional<std::size_t>> BufferedStream::fill_within(std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    // The timer is made only once the peer has nothing to give.
    std::optional<asio::steady_timer> timer;
    for (;;) {
        if (const auto n = read_ready(SCRATCH_SIZE))
            co_return *n;
        if (!timer) {
            timer.emplace(_socket->get_executor());
            // Set once, so wake-ups that bring no data do not extend the limit.
            timer->expires_after(limit);
        }
        const auto woken = co_await (_socket->async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable) ||
                                     timer->async_wait(asio::use_awaitable));
        if (woken.index() == 1)
            co_return std::nullopt;
    }
}

asio::awaitable<std::string> BufferedStream::read_exactly(std::size_t n)
{
    // Reads ahead a little: fewer system calls; whatever follows stays buffered.
    while (_buffer.size() < n) {
        // Memory is taken only once bytes are there: a client that idles holds none.
        co_await _socket->async_wait(asio::socket_base::wait_read, asio::use_awaitable);
        // With 4 of 10 bytes buffered this asks for 1024, not 6; if 500 arrive, 10 are returned
        // and 494 stay. An end of stream before n bytes throws and leaves the partial data
        // buffered.
        if (co_await fill(std::max<std::size_t>(n - _buffer.size(), 1024)) == 0)
            throw std::system_error(asio::error::eof);
    }
    std::string out = _buffer.substr(0, n);
    _buffer.erase(0, n);
    if (_buffer.empty())
        std::string().swap(_buffer);
    co_return out;
}

asio::awaitable<void> BufferedStream::write_all(std::string_view data)
{
    // The data is not copied, so the caller keeps it alive until this completes. Partial writes
    // are continued, and two writes must not overlap on one socket.
    co_await asio::async_write(*_socket, asio::buffer(data.data(), data.size()), asio::use_awaitable);
}

// Covers both the peer going away and this side closing the socket during an operation; a time-out
// is not among them.
bool is_quiet_disconnect(const std::error_code& ec)
{
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe
        || ec == asio::error::operation_aborted || ec == asio::error::connection_aborted
        || ec == asio::error::bad_descriptor || ec == asio::error::not_connected || ec == asio::error::shut_down;
}

std::string printable_for_log(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and count as a control
        // character; unsigned, it passes through and UTF-8 text stays intact.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            // The high four bits come first: a line feed, 0x0a, becomes \x0a.
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace brinova
