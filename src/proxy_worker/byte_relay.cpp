#include "proxy_worker/byte_relay.h"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <vector>

namespace brinova {

using namespace asio::experimental::awaitable_operators;

namespace {

// Idle connections own no buffer: a relay borrows one only while data flows.
// Each engine thread keeps a bounded stock of returned buffers.
constexpr std::size_t MAX_PARKED_BUFFERS = 64;

std::vector<std::unique_ptr<char[]>>& parked_buffers()
{
    thread_local std::vector<std::unique_ptr<char[]>> parked;
    return parked;
}

class BorrowedBuffer {
public:
    BorrowedBuffer()
    {
        auto& parked = parked_buffers();
        if (parked.empty()) {
            _data.reset(new char[RELAY_CHUNK_SIZE]);
        } else {
            _data = std::move(parked.back());
            parked.pop_back();
        }
    }
    ~BorrowedBuffer()
    {
        auto& parked = parked_buffers();
        if (parked.size() < MAX_PARKED_BUFFERS)
            parked.push_back(std::move(_data));
    }
    BorrowedBuffer(const BorrowedBuffer&) = delete;
    BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;

    char* data() { return _data.get(); }

private:
    std::unique_ptr<char[]> _data;
};

}  // namespace

std::size_t relay_buffers_parked()
{
    return parked_buffers().size();
}

asio::awaitable<void> relay_direction(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                      const ByteCountHook& on_bytes)
{
    from.non_blocking(true);
    for (;;) {
        co_await from.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
        BorrowedBuffer buffer;
        for (;;) {
            std::error_code ec;
            const std::size_t n = from.read_some(asio::buffer(buffer.data(), RELAY_CHUNK_SIZE), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;  // drained: wait for readiness again, without a buffer
            if (ec == asio::error::eof) {
                std::error_code ignored;
                to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                co_return;
            }
            if (ec)
                throw std::system_error(ec, "relay read");
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::use_awaitable);
            if (on_bytes)
                on_bytes(n);
        }
    }
}

asio::awaitable<void> relay_both(asio::ip::tcp::socket& client, asio::ip::tcp::socket& upstream, RelayHooks hooks)
{
    try {
        co_await (relay_direction(client, upstream, hooks.on_client_to_upstream) &&
                  relay_direction(upstream, client, hooks.on_upstream_to_client));
    } catch (...) {
        // An error in one direction ends the session (the other direction is
        // cancelled; both failures then arrive together as one exception).
        // Only a cancellation of the session itself goes on to the caller.
    }
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
}

}  // namespace brinova
