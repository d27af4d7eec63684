#pragma once

#include "proxy_worker/proxy_session_host.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace brinova {

// Serves one SOCKS5 client from accept to close, for either engine (the
// system-proxy engine's listener or a channel of the pool): greeting, CONNECT
// to an IPv4 or domain target routed and connected the host's way, then the
// relay; UDP ASSOCIATE is handed to the host when its dialect serves it. The
// replies and log lines where the engines differ come from the host's dialect.
// Never throws; a cancellation ends it quietly.
asio::awaitable<void> serve_socks5_client(asio::ip::tcp::socket client, ProxySessionHost& host);

}  // namespace brinova
