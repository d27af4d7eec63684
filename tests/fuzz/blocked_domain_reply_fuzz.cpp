// Feeds arbitrary bytes to the verification probe's reply reader. Every answer
// must be four bytes of the message as an address; every failure one of its own.
#include "utils/blocked_domain_tracker.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

using brinova::BlockedDomainTracker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Copied so that a read past the end lands outside the allocation.
    const std::vector<std::uint8_t> reply(data, data + size);
    const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : 0;
    try {
        const std::string address = BlockedDomainTracker::_parse_dns_reply(reply, id);
        if (address.size() < 7 || address.size() > 15)
            std::abort();
    } catch (const brinova::ProbeError&) {
    }
    for (std::size_t offset = 0; offset < size + 2; ++offset) {
        if (BlockedDomainTracker::_skip_name(reply, offset) <= offset)
            std::abort();
    }
    return 0;
}

// A reply with a CNAME and an A record, names compressed.
extern "C" std::vector<std::vector<uint8_t>> brinova_fuzz_seeds()
{
    return {{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0,
             7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1,
             0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'w', 'w', 'w', 0xC0, 0x0C,
             0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 93, 184, 216, 34}};
}
