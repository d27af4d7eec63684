#include "proxy_worker/buffered_stream.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <system_error>

namespace brinova {

asio::awaitable<std::size_t> BufferedStream::fill(std::size_t at_most)
{
    const auto old = _buffer.size();
    _buffer.resize(old + at_most);
    std::error_code ec;
    std::size_t n = 0;
    try {
        n = co_await _socket->async_read_some(asio::buffer(_buffer.data() + old, at_most), asio::use_awaitable);
    } catch (const std::system_error& e) {
        _buffer.resize(old);
        if (e.code() == asio::error::eof)
            co_return 0;
        throw;
    }
    _buffer.resize(old + n);
    co_return n;
}

asio::awaitable<std::string> BufferedStream::read_exactly(std::size_t n)
{
    // Reads ahead a little: fewer system calls; whatever follows stays buffered.
    while (_buffer.size() < n) {
        // Memory is taken only once bytes are there: a client that idles holds none.
        co_await _socket->async_wait(asio::socket_base::wait_read, asio::use_awaitable);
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
    co_await asio::async_write(*_socket, asio::buffer(data.data(), data.size()), asio::use_awaitable);
}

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
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace brinova
