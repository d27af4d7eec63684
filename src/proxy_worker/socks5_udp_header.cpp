/*
 * Converts between raw UDP association datagrams and their parts. The parser checks lengths before
 * it reads and copies host and payload out, so its result does not depend on the input buffer; the
 * packer builds the IPv4 form of the header.
 */
#include "proxy_worker/socks5_udp_header.h"

namespace brinova {

std::optional<Socks5UdpRequest> parse_socks5_udp_request(std::span<const std::uint8_t> d)
{
    // Ten bytes are the IPv4 header: 4 fixed, 4 address, 2 port. This bound also covers the reads
    // of `d[3]` to `d[7]` below.
    if (d.size() < 10 || d[2] != 0)
        return std::nullopt;
    Socks5UdpRequest request;
    std::size_t port_at = 0;
    if (d[3] == 0x01) {
        request.host = asio::ip::address_v4({d[4], d[5], d[6], d[7]}).to_string();
        port_at = 8;
    } else if (d[3] == 0x03) {
        const std::size_t len = d[4];
        if (len == 0 || 5 + len > d.size())
            return std::nullopt;
        for (std::size_t i = 5; i < 5 + len; ++i) {
            if (d[i] <= 0x20 || d[i] >= 0x7F)
                return std::nullopt;
            request.host.push_back(static_cast<char>(d[i]));
        }
        request.is_domain = true;
        port_at = 5 + len;
    } else {
        return std::nullopt;
    }
    // Matters for names: a 5-byte name puts the port at offset 10, so 12 bytes are needed.
    if (port_at + 2 > d.size())
        return std::nullopt;
    // High byte first: 01 BB gives 256 + 187 = 443.
    request.port = static_cast<std::uint16_t>((d[port_at] << 8) | d[port_at + 1]);
    request.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(port_at + 2), d.end());
    if (request.payload.empty())
        return std::nullopt;
    return request;
}

std::vector<std::uint8_t> pack_socks5_udp_ipv4_reply(const asio::ip::address_v4& source, std::uint16_t port,
                                                     std::span<const std::uint8_t> payload)
{
    // RSV RSV FRAG ATYP, the IPv4 address, the port, then the payload.
    std::vector<std::uint8_t> out(10 + payload.size());
    // The vector starts zeroed, which already sets RSV and FRAG.
    out[3] = 0x01;
    const auto bytes = source.to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.begin() + 4);
    out[8] = static_cast<std::uint8_t>(port >> 8);
    out[9] = static_cast<std::uint8_t>(port & 0xFF);
    std::copy(payload.begin(), payload.end(), out.begin() + 10);
    return out;
}

}  // namespace brinova
