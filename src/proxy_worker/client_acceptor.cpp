/*
 * Waits on a listener and hands back one ready client socket per call. The short overload only
 * fills in the acceptor's own executor; the long one loops until an accept succeeds, pausing on
 * the caller's timer after a failure. A closed listener or a cancelled wait ends the loop with an
 * empty optional instead of an exception.
 */
#include "proxy_worker/client_acceptor.h"

#include "platform/descriptors.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace brinova {

namespace {
// Errors come back as the first tuple element, so the loop can tell a passing failure from a stop.
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
}

void prepare_accepted_client(asio::ip::tcp::socket& client)
{
    std::error_code ignored;
    // A failure here is dropped: the client is still handed on.
    client.set_option(asio::ip::tcp::no_delay(true), ignored);
    platform::set_close_on_exec(client.native_handle());
}

asio::awaitable<std::optional<asio::ip::tcp::socket>> accept_next_client(asio::ip::tcp::acceptor& acceptor,
                                                                         asio::steady_timer& backoff)
{
    return accept_next_client(acceptor, backoff, acceptor.get_executor());
}

asio::awaitable<std::optional<asio::ip::tcp::socket>> accept_next_client(asio::ip::tcp::acceptor& acceptor,
                                                                         asio::steady_timer& backoff,
                                                                         asio::any_io_executor peer_loop)
{
    while (acceptor.is_open()) {
        auto [ec, client] = co_await acceptor.async_accept(peer_loop, tuple_awaitable);
        if (!ec) {
            prepare_accepted_client(client);
            std::optional<asio::ip::tcp::socket> accepted(std::move(client));
            co_return accepted;
        }
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            break;
        backoff.expires_after(std::chrono::milliseconds(20));
        auto [wait_ec] = co_await backoff.async_wait(tuple_awaitable);
        // Cancelling the pause also ends accepting, even while the listener is open.
        if (wait_ec)
            break;
    }
    std::optional<asio::ip::tcp::socket> none;
    co_return none;
}

}  // namespace brinova
