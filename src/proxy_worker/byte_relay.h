#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "proxy_worker/client_timeouts.h"

#include <chrono>
#include <cstddef>
#include <functional>

namespace brinova {

// The most one read asks for, in either direction.
inline constexpr std::size_t RELAY_CHUNK_SIZE = 65536;

// Called after each chunk has been handed to the receiving socket, with its size.
using ByteCountHook = std::function<void(std::size_t bytes)>;

struct RelayHooks {
    ByteCountHook on_client_to_upstream;
    ByteCountHook on_upstream_to_client;
};

// Copies `from` into `to` until `from` ends its stream, then shuts down the
// sending direction of `to`, so the peer sees the end while the opposite
// direction keeps flowing. One chunk at a time: the next read starts only after
// the previous chunk was fully sent, so a slow receiver slows the sender instead
// of growing a buffer. No buffer is held while the connection is idle.
// Throws std::system_error on a socket error; a cancellation passes on as
// asio::error::operation_aborted.
asio::awaitable<void> relay_direction(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                      const ByteCountHook& on_bytes = {});

// Relays both directions of a proxied connection. A half-close is passed on
// and the other direction keeps relaying; it returns when both directions have
// ended, as soon as either fails (reset, socket closed by the teardown ...),
// in which case the other direction is cancelled, or once the direction still
// open after a half-close has moved nothing for `half_closed_idle` (a peer
// behind a dead link never sends its end). Ordinary errors end it silently; a
// cancellation passes on. It closes neither socket: the session does that in
// its clean-up. (With g++ 12 pass non-empty hooks as a named variable, not as a
// temporary inside the co_await expression.)
asio::awaitable<void> relay_both(asio::ip::tcp::socket& client, asio::ip::tcp::socket& upstream, RelayHooks hooks = {},
                                 std::chrono::milliseconds half_closed_idle = CLIENT_IDLE_TIMEOUT);

}  // namespace brinova
