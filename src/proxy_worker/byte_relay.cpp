#include "proxy_worker/byte_relay.h"

#include "platform/splice_pipe.h"

#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <memory>
#include <vector>

namespace brinova {

using namespace asio::experimental::awaitable_operators;

namespace {

// Idle connections own no buffer or pipe: a relay borrows one only while data
// flows. Each loop keeps a bounded stock of returned ones, released with the
// loop itself.
constexpr std::size_t MAX_PARKED_BUFFERS = 64;

// Kernel pipes move the bytes socket to socket without copying them through
// this process. At most MAX_LIVE_PIPES per loop exist at once (two descriptors
// each); beyond that a relay copies through a buffer.
constexpr std::size_t MAX_PARKED_PIPES = 64;
constexpr std::size_t MAX_LIVE_PIPES = 512;
// 256 KiB per pipe: a quarter of the splice calls of a 64 KiB pipe on a bulk
// transfer (about a quarter less CPU per GiB). Pages are taken only for bytes
// in flight; past the user's pipe allowance the kernel gives the default size.
constexpr std::size_t SPLICE_PIPE_CAPACITY = 4 * RELAY_CHUNK_SIZE;

class RelayStock : public asio::execution_context::service {
public:
    using key_type = RelayStock;
    static inline asio::execution_context::id id;

    explicit RelayStock(asio::execution_context& context) : asio::execution_context::service(context) {}

    std::vector<std::unique_ptr<char[]>> buffers;
    std::vector<std::unique_ptr<platform::SplicePipe>> pipes;
    std::size_t live_pipes = 0;  // borrowed now

private:
    void shutdown() override
    {
        buffers.clear();
        pipes.clear();
    }
};

RelayStock& stock_of(asio::ip::tcp::socket& sock)
{
    return asio::use_service<RelayStock>(asio::query(sock.get_executor(), asio::execution::context));
}

class BorrowedBuffer {
public:
    explicit BorrowedBuffer(RelayStock& stock) : _stock(stock)
    {
        auto& parked = _stock.buffers;
        if (parked.empty()) {
            _data.reset(new char[RELAY_CHUNK_SIZE]);
        } else {
            _data = std::move(parked.back());
            parked.pop_back();
        }
    }
    ~BorrowedBuffer()
    {
        if (_stock.buffers.size() < MAX_PARKED_BUFFERS)
            _stock.buffers.push_back(std::move(_data));
    }
    BorrowedBuffer(const BorrowedBuffer&) = delete;
    BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;

    char* data() { return _data.get(); }

private:
    RelayStock& _stock;
    std::unique_ptr<char[]> _data;
};

class BorrowedPipe {
public:
    explicit BorrowedPipe(RelayStock& stock) : _stock(stock)
    {
        if (!_stock.pipes.empty()) {
            _pipe = std::move(_stock.pipes.back());
            _stock.pipes.pop_back();
        } else if (_stock.live_pipes < MAX_LIVE_PIPES) {
            _pipe = platform::SplicePipe::create(SPLICE_PIPE_CAPACITY);
        }
        if (_pipe)
            ++_stock.live_pipes;
    }
    ~BorrowedPipe()
    {
        if (!_pipe)
            return;
        --_stock.live_pipes;
        // Only an empty pipe may serve another connection.
        if (_clean && _stock.pipes.size() < MAX_PARKED_PIPES)
            _stock.pipes.push_back(std::move(_pipe));
    }
    BorrowedPipe(const BorrowedPipe&) = delete;
    BorrowedPipe& operator=(const BorrowedPipe&) = delete;

    explicit operator bool() const { return _pipe != nullptr; }
    platform::SplicePipe& operator*() { return *_pipe; }
    void mark_dirty() { _clean = false; }
    void mark_clean() { _clean = true; }

private:
    RelayStock& _stock;
    std::unique_ptr<platform::SplicePipe> _pipe;
    bool _clean = true;
};

bool would_block(const std::error_code& ec)
{
    return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block ||
           ec == asio::error::would_block || ec == asio::error::try_again;
}

// One burst of data through a pipe: splice in, splice out, until the source has
// nothing more. Returns false at the end of the source's stream.
asio::awaitable<bool> splice_burst(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, BorrowedPipe& pipe,
                                   const ByteCountHook& on_bytes)
{
    for (;;) {
        std::error_code ec;
        const std::size_t n = (*pipe).fill_from(from.native_handle(), (*pipe).capacity(), ec);
        if (would_block(ec))
            co_return true;
        if (ec)
            throw std::system_error(ec, "relay read");
        if (n == 0)
            co_return false;
        pipe.mark_dirty();
        std::size_t left = n;
        while (left > 0) {
            const std::size_t m = (*pipe).drain_to(to.native_handle(), left, ec);
            if (would_block(ec)) {
                co_await to.async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
                continue;
            }
            if (ec)
                throw std::system_error(ec, "relay write");
            left -= m;
        }
        pipe.mark_clean();
        if (on_bytes)
            on_bytes(n);
    }
}

// The same burst copied through a buffer.
asio::awaitable<bool> copy_burst(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, RelayStock& stock,
                                 const ByteCountHook& on_bytes)
{
    BorrowedBuffer buffer(stock);
    for (;;) {
        std::error_code ec;
        const std::size_t n = from.read_some(asio::buffer(buffer.data(), RELAY_CHUNK_SIZE), ec);
        if (would_block(ec))
            co_return true;
        if (ec == asio::error::eof)
            co_return false;
        if (ec)
            throw std::system_error(ec, "relay read");
        co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::use_awaitable);
        if (on_bytes)
            on_bytes(n);
    }
}

}  // namespace

asio::awaitable<void> relay_direction(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                      const ByteCountHook& on_bytes)
{
    // Both directions share the two sockets: switch each only once (every
    // switch is a system call, and this runs for every connection).
    if (!from.non_blocking())
        from.non_blocking(true);
    if (!to.non_blocking())
        to.non_blocking(true);
    RelayStock& stock = stock_of(from);
    for (;;) {
        // Read first, wait only once the socket is drained: the loop's
        // readiness notices are edge-triggered, and bytes that arrived before
        // the relay started (while the front end was busy) raise no new one.
        bool open;
        {
            BorrowedPipe pipe(stock);
            if (pipe)
                open = co_await splice_burst(from, to, pipe, on_bytes);
            else
                open = co_await copy_burst(from, to, stock, on_bytes);
        }
        if (!open) {
            std::error_code ignored;
            to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }
        co_await from.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
    }
}

namespace {

// What the two directions of one relay share to notice a stalled half-close.
struct HalfClose {
    explicit HalfClose(const asio::any_io_executor& executor, std::chrono::milliseconds idle)
        : timer(executor),
          idle(idle)
    {
    }
    asio::steady_timer timer;
    std::chrono::milliseconds idle;
    int ended = 0;
    // Chunks moved, per direction.
    std::uint64_t moved[2] = {0, 0};
};

// One direction; once it has ended while the other has not, it watches the
// other and fails when that one moves nothing for the idle limit.
asio::awaitable<void> half_of(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, const ByteCountHook& on_bytes,
                              HalfClose& state, int self)
{
    const ByteCountHook counted = [&state, self, &on_bytes](std::size_t n) {
        ++state.moved[self];
        if (on_bytes)
            on_bytes(n);
    };
    co_await relay_direction(from, to, counted);
    if (++state.ended == 2) {
        state.timer.cancel();
        co_return;
    }
    const int other = 1 - self;
    for (;;) {
        const std::uint64_t before = state.moved[other];
        state.timer.expires_after(state.idle);
        std::error_code ec;
        co_await state.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (state.ended == 2)
            co_return;
        auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none)
            throw std::system_error(asio::error::operation_aborted);
        if (state.moved[other] == before)
            throw std::system_error(asio::error::timed_out, "half-closed relay idle");
    }
}

}  // namespace

asio::awaitable<void> relay_both(asio::ip::tcp::socket& client, asio::ip::tcp::socket& upstream, RelayHooks hooks,
                                 std::chrono::milliseconds half_closed_idle)
{
    try {
        HalfClose state(client.get_executor(), half_closed_idle);
        co_await (half_of(client, upstream, hooks.on_client_to_upstream, state, 0) &&
                  half_of(upstream, client, hooks.on_upstream_to_client, state, 1));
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
