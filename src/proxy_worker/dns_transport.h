#pragma once

#include "proxy_worker/resolver_socket_set.h"
#include "utils/dns_codec.h"
#include "utils/shared_types.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <string>

namespace brinova {

// DNS over UDP and TCP port 53 through one adapter. Every exchange uses a fresh
// socket pinned to the adapter, kept in the engine's upstream socket set while
// it is open. Coroutines run on the engine's loop.
class DnsTransport {
public:
    static constexpr double DNS53_TIMEOUT = 0.8;
    static constexpr std::size_t udp_receive_size = 1232;
    static constexpr std::size_t max_tcp_response = 4096;
    // Shortest time one chunk of an exact read may wait.
    static constexpr double min_chunk_timeout = 0.1;

    // `port` is 53; tests may point the transport at another one.
    explicit DnsTransport(ResolverSocketSet& upstream_sockets, std::uint16_t port = 53);

    // A new IPv4 datagram socket pinned to the adapter (see open_pinned_socket).
    static asio::ip::udp::socket _create_bound_udp_socket(const asio::any_io_executor& executor, const SelectedNic& nic);
    // A new IPv4 stream socket pinned the same way.
    static asio::ip::tcp::socket _create_bound_upstream_socket(const asio::any_io_executor& executor,
                                                               const SelectedNic& nic);

    // One query, one reply: the reply's first usable IPv4 address.
    asio::awaitable<std::string> _query_dns_udp(std::string domain, SelectedNic nic, std::string dns_server);
    asio::awaitable<std::string> _query_dns_tcp(std::string domain, SelectedNic nic, std::string dns_server);

    // Exactly `size` bytes within `timeout` seconds; each chunk waits at least
    // min_chunk_timeout, and the whole read never runs past timeout + min_chunk_timeout.
    static asio::awaitable<DnsBytes> _sock_recv_exact(asio::ip::tcp::socket& sock, std::size_t size, double timeout);

private:
    ResolverSocketSet& _upstream_sockets;
    std::uint16_t _port;
};

}  // namespace brinova
