#pragma once

#include "proxy_worker/proxy_session_host.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace brinova {

// Serves one client of the local SOCKS5 listener from accept to close:
// greeting, CONNECT to an IPv4 or domain target through a chosen adapter,
// then the relay. Never throws; a cancellation ends it quietly.
asio::awaitable<void> serve_socks5_client(asio::ip::tcp::socket client, ProxySessionHost& host);

}  // namespace brinova
