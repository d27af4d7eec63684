#pragma once

#include "proxy_worker/resolver_socket_set.h"
#include "utils/dns_codec.h"
#include "utils/shared_types.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace brinova {

// DNS over HTTPS (RFC 8484 POST, HTTP/1.1 over TLS) to one endpoint through one
// adapter. The engines run the exchange as a coroutine on their own loop; tools
// without a loop may block on it.
class DohClient {
public:
    static constexpr std::size_t read_chunk = 8192;
    // A DNS answer is small: a longer body (or header) is refused rather than collected.
    static constexpr std::size_t max_body = 64 * 1024;
    static constexpr std::size_t max_header = 16 * 1024;

    // `port` is 443; tests may point the client at another one.
    explicit DohClient(std::uint16_t port = 443);

    // One POST of the query to `endpoint_ip` (no name is resolved), TLS server
    // name and certificate name `host`, verified against the default certificate
    // authorities. `connect_timeout` bounds the connect and the handshake each;
    // `io_timeout` bounds the request and the whole reading together. Returns the
    // answer's first usable IPv4 address; every failure is raised after the
    // socket is closed. While it is open the socket is in `sockets`, when given.
    asio::awaitable<std::string> query(const std::string& domain, const SelectedNic& nic,
                                       const std::string& endpoint_ip, const std::string& host,
                                       const std::string& path, double connect_timeout = 4.0, double io_timeout = 8.0,
                                       ResolverSocketSet* sockets = nullptr) const;
    // The same exchange on a private loop of the calling thread, which it blocks.
    std::string _query_dns_doh_sync(const std::string& domain, const SelectedNic& nic, const std::string& endpoint_ip,
                                    const std::string& host, const std::string& path, double connect_timeout = 4.0,
                                    double io_timeout = 8.0) const;

    // The body of a "Transfer-Encoding: chunked" response, de-chunked.
    static DnsBytes _decode_http_chunked(std::span<const std::uint8_t> body);

private:
    std::uint16_t _port;
};

}  // namespace brinova
