#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brinova {

using DnsBytes = std::vector<std::uint8_t>;

// The resolver's DNS message: a recursive query for one domain's IPv4 address
// and the reading of its answer. Pure and thread-safe; failures are DnsError
// (kind value, or encoding when IDNA refuses the domain).
class DnsCodec {
public:
    // Header (id, RD), the IDNA-encoded name without trailing dots, type A, class IN.
    static DnsBytes _build_dns_query(std::string_view domain, std::uint16_t query_id);

    // Offset of the first byte after the name at `offset`; after the first
    // pointer when the name is or ends in one. Reads length and pointer octets only.
    static std::size_t _read_dns_name(std::span<const std::uint8_t> packet, std::size_t offset);

    // The first usable IPv4 address (dotted text) in the answer section of a
    // response to the query with `query_id` for `domain`. Every question it
    // carries must name `domain`, and an A record counts only when its owner is
    // `domain` or an alias that a CNAME record before it leads to (names compared
    // without regard to ASCII case): an answer about another name is no answer.
    // Addresses in the fake range are not usable unless `take_fake_range` (a
    // probe that asks a public server through one adapter never meets the TUN
    // backend's answers and takes the first A record).
    static std::string _parse_dns_a_response(std::span<const std::uint8_t> packet, std::uint16_t query_id,
                                             std::string_view domain, bool take_fake_range = false);

    // Whether the response says it was cut short (TC): over UDP it then holds
    // only part of the answer, and the same server is asked again over TCP.
    static bool is_truncated(std::span<const std::uint8_t> packet);

    // The domain as IDNA ASCII bytes, trailing dots removed.
    static std::string idna_to_ascii(std::string_view domain);

    // A query id drawn uniformly from 0..65535, anew for every exchange.
    static std::uint16_t random_query_id();

    // 198.18.0.0/15: the range the TUN backend answers applications from.
    static bool is_fake_address(std::string_view dotted);
};

}  // namespace brinova
