#pragma once

#include <asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brinova {

// One client datagram of a SOCKS5 UDP association, as it is to be relayed.
struct Socks5UdpRequest {
    std::string host;  // dotted quad (ATYP 1) or an ASCII domain name (ATYP 3)
    bool is_domain = false;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> payload;
};

// Parses RSV(2) FRAG(1) ATYP(1) DST.ADDR DST.PORT(2) DATA. Nothing (the datagram
// is dropped) for fewer than 10 bytes, a fragment (FRAG not 0), an address type
// other than IPv4 or domain, a name that is empty, runs past the end or holds
// bytes outside printable ASCII, a missing port, or an empty payload.
std::optional<Socks5UdpRequest> parse_socks5_udp_request(std::span<const std::uint8_t> datagram);

// 00 00 00 01, the address, the port (high byte first), then `payload`.
std::vector<std::uint8_t> pack_socks5_udp_ipv4_reply(const asio::ip::address_v4& source, std::uint16_t port,
                                                     std::span<const std::uint8_t> payload);

}  // namespace brinova
