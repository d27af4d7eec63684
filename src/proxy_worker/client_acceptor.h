#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <optional>

namespace brinova {

// What every accepted client gets before its session: TCP_NODELAY, and its
// descriptor closed in any child the program starts.
void prepare_accepted_client(asio::ip::tcp::socket& client);

// The next client of a listener, with TCP_NODELAY set; nullopt once the
// listener is closed or the waiting task is cancelled. A failed accept (out of
// descriptors and the like) lets the loop breathe 20 ms on `backoff` and goes on.
// The client's socket belongs to `peer_loop` (a session loop); by default to
// the acceptor's own loop.
asio::awaitable<std::optional<asio::ip::tcp::socket>> accept_next_client(asio::ip::tcp::acceptor& acceptor,
                                                                         asio::steady_timer& backoff);
asio::awaitable<std::optional<asio::ip::tcp::socket>> accept_next_client(asio::ip::tcp::acceptor& acceptor,
                                                                         asio::steady_timer& backoff,
                                                                         asio::any_io_executor peer_loop);

}  // namespace brinova
