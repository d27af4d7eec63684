/*
 * Turns address bytes into text and vets requested host names. The name check tests UTF-8 first,
 * since that failure has its own verdict, then control characters, then the length of the
 * converted ASCII form.
 */
#include "proxy_worker/socks5_protocol.h"

#include "utils/dns_codec.h"
#include "utils/dns_error.h"

#include <algorithm>

namespace brinova {

namespace {

// The longest name a DNS query can carry, in its dotted text form.
constexpr std::size_t MAX_DNS_NAME_OCTETS = 253;

}  // namespace

std::string socks5_ipv4_text(const std::uint8_t* bytes)
{
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "."
        + std::to_string(bytes[3]);
}

bool is_strict_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        // min is the smallest code point that needs this many bytes: C0 80 decodes to 0, below
        // 0x80, and is rejected as overlong.
        int extra = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if ((b0 & 0xE0) == 0xC0) {
            extra = 1;
            cp = b0 & 0x1F;
            min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2;
            cp = b0 & 0x0F;
            min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3;
            cp = b0 & 0x07;
            min = 0x10000;
        } else {
            return false;
        }
        // i + extra is the index of the last byte needed: E2 82 alone gives 0 + 2 >= 2, a cut-off
        // sequence.
        if (i + static_cast<std::size_t>(extra) >= text.size())
            return false;
        for (int k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

DomainCheck check_socks5_domain(std::string_view name)
{
    if (!is_strict_utf8(name))
        return DomainCheck::not_utf8;
    // Without the cast, bytes from 0x80 up would compare as negative where char is signed, and
    // every non-ASCII name would be rejected.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return DomainCheck::unusable;
    try {
        // The form a query would carry: labels of 1 to 63 octets, 253 in all.
        const std::string ascii = DnsCodec::idna_to_ascii(name);
        if (ascii.empty() || ascii.size() > MAX_DNS_NAME_OCTETS)
            return DomainCheck::unusable;
    } catch (const DnsError&) {
        return DomainCheck::unusable;
    }
    return DomainCheck::ok;
}

}  // namespace brinova
