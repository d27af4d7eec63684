#pragma once

#include "proxy_worker/proxy_session_host.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace brinova {

// Serves one client of the local HTTP proxy listener from accept to close.
// CONNECT opens a tunnel. Plain requests are taken one at a time: each goes to
// the server its own head names (the upstream is reused only for the same
// target), and its answer is relayed in full before the next head is read.
// Never throws; a cancellation ends it quietly.
asio::awaitable<void> serve_http_client(asio::ip::tcp::socket client, ProxySessionHost& host);

}  // namespace brinova
