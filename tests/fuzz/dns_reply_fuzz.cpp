// Feeds arbitrary bytes to the DNS reply parser, the name reader and the
// chunked-body decoder of DNS over HTTPS. Any answer must stay inside the
// message and outside the fake-address range, a decoded body can never be
// longer than its input, and every failure must be the resolver's own error.
#include "proxy_worker/doh_client.h"
#include "utils/dns_codec.h"
#include "utils/dns_error.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

using brinova::DnsCodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const std::uint8_t> packet(data, size);
    const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : 0;
    try {
        const std::string address = DnsCodec::_parse_dns_a_response(packet, id, "example.com");
        if (DnsCodec::is_fake_address(address) || address.size() < 7 || address.size() > 15)
            std::abort();
    } catch (const brinova::DnsError&) {
    }
    for (std::size_t offset = 12; offset < size && offset < 64; ++offset) {
        try {
            if (DnsCodec::_read_dns_name(packet, offset) > size)
                std::abort();
        } catch (const brinova::DnsError&) {
        }
    }
    try {
        if (brinova::DohClient::_decode_http_chunked(packet).size() > size)
            std::abort();
    } catch (const brinova::DnsError&) {
    }
    return 0;
}

extern "C" std::vector<std::vector<uint8_t>> brinova_fuzz_seeds()
{
    std::vector<std::vector<uint8_t>> seeds;
    for (const char* domain : {"example.com", "a.b.c.d.e.f", "xn--bcher-kva.de"}) {
        auto reply = DnsCodec::_build_dns_query(domain, 0x0102);
        reply[0] = 0x01;
        reply[1] = 0x02;
        reply[2] = 0x81;
        reply[3] = 0x80;
        reply[7] = 2;
        // A CNAME pointing into the question, then an A record with a compressed owner.
        const std::uint8_t cname[] = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'x', 0xC0, 12};
        const std::uint8_t a[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 93, 184, 216, 34};
        reply.insert(reply.end(), std::begin(cname), std::end(cname));
        reply.insert(reply.end(), std::begin(a), std::end(a));
        seeds.push_back(reply);
    }
    const std::string chunked = "5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n";
    seeds.emplace_back(chunked.begin(), chunked.end());
    return seeds;
}
