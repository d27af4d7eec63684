/*
 * Asks one DNS server for a domain's IPv4 address, over UDP or TCP, with a fresh socket for each
 * query. Both paths build a query with a random id, register the socket, exchange bytes under time
 * limits and give the reply to DnsCodec together with that id and domain. The TCP path also puts a
 * two-byte length before the message and reads the reply in two exact reads, first the length and
 * then the body.
 */
#include "proxy_worker/dns_transport.h"

#include "proxy_worker/dns_await.h"
#include "proxy_worker/ipv4_text.h"
#include "proxy_worker/pinned_socket.h"
#include "utils/dns_error.h"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>

namespace brinova {

namespace {

asio::ip::address_v4 server_address(const std::string& dns_server)
{
    const auto address = parse_dotted_decimal_ipv4(dns_server);
    // Unusable server text ends as a system_error with invalid_argument, not as a DnsError, so a
    // caller can tell it from a failed exchange.
    if (!address)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "dns server " + dns_server);
    return *address;
}

}  // namespace

DnsTransport::DnsTransport(ResolverSocketSet& upstream_sockets, std::uint16_t port)
    : _upstream_sockets(upstream_sockets), _port(port)
{
}

asio::ip::udp::socket DnsTransport::_create_bound_udp_socket(const asio::any_io_executor& executor,
                                                             const SelectedNic& nic)
{
    asio::ip::udp::socket socket(executor);
    open_pinned_socket(socket, nic);
    return socket;
}

asio::ip::tcp::socket DnsTransport::_create_bound_upstream_socket(const asio::any_io_executor& executor,
                                                                  const SelectedNic& nic)
{
    asio::ip::tcp::socket socket(executor);
    open_pinned_socket(socket, nic);
    return socket;
}

asio::awaitable<std::string> DnsTransport::_query_dns_udp(std::string domain, SelectedNic nic, std::string dns_server)
{
    const std::uint16_t query_id = DnsCodec::random_query_id();
    const DnsBytes query = DnsCodec::_build_dns_query(domain, query_id);
    const asio::ip::udp::endpoint server(server_address(dns_server), _port);

    asio::ip::udp::socket socket = _create_bound_udp_socket(co_await asio::this_coro::executor, nic);
    // Declared after the socket, so it is destroyed first, while the socket it was given still
    // exists.
    const RegisteredSocket registration(_upstream_sockets, socket);
    co_await socket.async_send_to(asio::buffer(query), server, asio::use_awaitable);

    std::array<std::uint8_t, udp_receive_size> datagram{};
    // One deadline covers all datagrams, so strays use up the time instead of restarting it: after
    // 0.3 s of them, the next receive gets 0.5 s of the 0.8 s.
    const auto deadline = DnsClock::now() + seconds_to_duration(DNS53_TIMEOUT);
    while (true) {
        const auto left = deadline - DnsClock::now();
        if (left <= DnsClock::duration::zero())
            throw DnsError(DnsErrorKind::timeout, "");
        asio::ip::udp::endpoint source;
        const std::size_t size
            = co_await with_timeout(socket.async_receive_from(asio::buffer(datagram), source, asio::use_awaitable), left);
        if (source != server)
            continue;  // not from the server: dropped, the wait goes on within the same bound
        // The view covers this datagram only; the array may still hold the tail of a longer one
        // that was dropped before.
        const std::span<const std::uint8_t> reply(datagram.data(), size);
        // A cut-short answer may lack the very record asked for: the resolver
        // asks the same server over TCP next.
        if (DnsCodec::is_truncated(reply) && reply.size() >= 2 && ((reply[0] << 8) | reply[1]) == query_id)
            throw DnsError(DnsErrorKind::value, "truncated dns response");
        co_return DnsCodec::_parse_dns_a_response(reply, query_id, domain);
    }
}

asio::awaitable<std::string> DnsTransport::_query_dns_tcp(std::string domain, SelectedNic nic, std::string dns_server)
{
    const std::uint16_t query_id = DnsCodec::random_query_id();
    const DnsBytes query = DnsCodec::_build_dns_query(domain, query_id);
    const asio::ip::tcp::endpoint server(server_address(dns_server), _port);
    // Each step gets this limit afresh. Connect and write take up to 0.8 s each and the two reads
    // up to 0.9 s each, so a slow exchange may last about 3.4 s.
    const auto limit = seconds_to_duration(DNS53_TIMEOUT);

    asio::ip::tcp::socket socket = _create_bound_upstream_socket(co_await asio::this_coro::executor, nic);
    const RegisteredSocket registration(_upstream_sockets, socket);
    co_await with_timeout(socket.async_connect(server, asio::use_awaitable), limit);

    DnsBytes framed;
    framed.reserve(query.size() + 2);
    // The length goes first, high byte before low: a 300-byte query is preceded by the bytes 1 and
    // 44 (1 * 256 + 44).
    framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(query.size() & 0xFF));
    framed.insert(framed.end(), query.begin(), query.end());
    co_await with_timeout(asio::async_write(socket, asio::buffer(framed), asio::use_awaitable), limit);

    const DnsBytes prefix = co_await _sock_recv_exact(socket, 2, DNS53_TIMEOUT);
    const std::size_t length = (static_cast<std::size_t>(prefix[0]) << 8) | prefix[1];
    // The server chooses this length, so it is checked before the next read allocates that many
    // bytes.
    if (length == 0 || length > max_tcp_response)
        throw DnsError(DnsErrorKind::value, "bad dns tcp length=" + std::to_string(length));
    const DnsBytes message = co_await _sock_recv_exact(socket, length, DNS53_TIMEOUT);
    co_return DnsCodec::_parse_dns_a_response(message, query_id, domain);
}

asio::awaitable<DnsBytes> DnsTransport::_sock_recv_exact(asio::ip::tcp::socket& sock, std::size_t size, double timeout)
{
    const auto deadline = DnsClock::now() + seconds_to_duration(timeout);
    const auto min_chunk = seconds_to_duration(min_chunk_timeout);
    // A peer that trickles bytes gets at most one minimum chunk past the deadline.
    const auto hard_deadline = deadline + min_chunk;
    DnsBytes collected(size);
    std::size_t have = 0;
    while (have < size) {
        const auto now = DnsClock::now();
        // A read may use all the time left, gets at least the minimum chunk near the end, and
        // never passes the hard deadline. With a timeout of 0.8 s, a read starting at 0.3 s gets
        // 0.5 s, one at 0.75 s gets 0.1 s, one at 0.85 s gets 0.05 s, and at 0.9 s the loop gives
        // up.
        const auto limit = std::min(std::max(min_chunk, deadline - now), hard_deadline - now);
        if (limit <= DnsClock::duration::zero())
            throw DnsError(DnsErrorKind::timeout, "");
        std::size_t got = 0;
        try {
            got = co_await with_timeout(
                sock.async_read_some(asio::buffer(collected.data() + have, size - have), asio::use_awaitable), limit);
        } catch (const std::system_error& e) {
            // The end of the stream leaves `got` at 0 and becomes the connection error below;
            // other socket errors pass on unchanged.
            if (e.code() != asio::error::eof)
                throw;
        }
        if (got == 0)
            throw DnsError(DnsErrorKind::connection, "dns tcp closed");
        have += got;
    }
    co_return collected;
}

}  // namespace brinova
