/*
 * Encodes a DNS question for an IPv4 address into wire bytes and pulls a usable address out of the
 * reply. The domain passes through idna_to_ascii on both sides, so the name sent and the name the
 * reply is compared with share one ASCII form. Nothing is remembered between the two steps: the
 * caller hands the same id and domain to _build_dns_query and _parse_dns_a_response. Names in a
 * reply are walked twice, by _read_dns_name to find where the next field starts and by
 * read_name_text to get text to compare. A reply that cannot be used ends in a DnsError, not in an
 * empty string.
 */
#include "utils/dns_codec.h"

#include "utils/dns_error.h"

#include <idna.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

namespace brinova {

namespace {

constexpr std::size_t header_size = 12;
constexpr int max_pointer_jumps = 16;

DnsError value_error(const std::string& message)
{
    return DnsError(DnsErrorKind::value, message);
}

// Reads two bytes in network order, so 0x01 0x00 gives 256. There is no bounds check here: the
// caller must already know that `at + 1` lies inside the packet.
std::uint16_t read_u16(std::span<const std::uint8_t> packet, std::size_t at)
{
    return static_cast<std::uint16_t>((packet[at] << 8) | packet[at + 1]);
}

void append_u16(DnsBytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

bool is_ascii(std::string_view text)
{
    for (const char c : text) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and let them pass
        // as ASCII; hence the cast.
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// The name at `offset` as lower-case dotted text (no trailing dot; "" for the
// root), following compression pointers. Fails like _read_dns_name, and for a
// name longer than the 255 octets a name may have.
std::string read_name_text(std::span<const std::uint8_t> packet, std::size_t offset)
{
    std::string out;
    std::size_t octets = 0;
    int jumps = 0;
    while (true) {
        if (offset >= packet.size())
            throw value_error("bad dns name");
        const std::uint8_t length = packet[offset];
        if (length == 0)
            return out;
        if ((length & 0xC0) == 0xC0) {
            if (offset + 1 >= packet.size())
                throw value_error("bad compressed dns name");
            // The low 14 bits of the two octets are an offset from the start of the message: C0 0C
            // leads to offset 12, the first byte after the header.
            offset = (static_cast<std::size_t>(length & 0x3F) << 8) | packet[offset + 1];
            // Pointers may form a circle, so the count ends the walk: 16 are followed and the 17th
            // fails.
            if (++jumps > max_pointer_jumps)
                throw value_error("dns compression loop");
            continue;
        }
        // The sum runs on across pointers, so a name pieced together from several places is still
        // held to the limit. The second test below must pass before the copy loop reads the
        // label's bytes.
        octets += 1U + length;
        if (octets > 255 || offset + 1 + length > packet.size())
            throw value_error("bad dns name");
        if (!out.empty())
            out += '.';
        for (std::size_t i = offset + 1; i <= offset + length; ++i) {
            const auto c = static_cast<char>(packet[i]);
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        offset += 1U + length;
    }
}

// Folds only A to Z, as read_name_text does, so both sides of the name comparison are treated
// alike whatever the locale.
std::string lower_ascii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::string DnsCodec::idna_to_ascii(std::string_view domain)
{
    // All trailing dots go, so "example.com." and "example.com" are the same name; a domain made
    // of dots alone becomes empty.
    while (!domain.empty() && domain.back() == '.')
        domain.remove_suffix(1);
    if (domain.empty())
        return {};
    if (is_ascii(domain)) {
        // Taken unchanged (case and characters kept); only the label lengths are checked.
        std::size_t start = 0;
        while (true) {
            const std::size_t dot = domain.find('.', start);
            const std::size_t length = (dot == std::string_view::npos ? domain.size() : dot) - start;
            if (length == 0 || length > 63)
                throw DnsError(DnsErrorKind::encoding, "label empty or too long");
            if (dot == std::string_view::npos)
                break;
            start = dot + 1;
        }
        return std::string(domain);
    }
    // Non-ASCII: IDNA2003 ToASCII per label (Nameprep, Punycode, ACE prefix),
    // unassigned code points allowed, STD3 rules off.
    const std::string input(domain);
    // The library needs a terminated string, which a string_view does not promise, hence the copy
    // above. It allocates the output with malloc; `owned` takes it before the result is checked,
    // so the throwing path frees it too.
    char* output = nullptr;
    const int rc = ::idna_to_ascii_8z(input.c_str(), &output, IDNA_ALLOW_UNASSIGNED);
    const std::unique_ptr<char, decltype(&std::free)> owned(output, &std::free);
    if (rc != IDNA_SUCCESS || output == nullptr)
        throw DnsError(DnsErrorKind::encoding, std::string("idna: ") + ::idna_strerror(static_cast<Idna_rc>(rc)));
    return std::string(output);
}

DnsBytes DnsCodec::_build_dns_query(std::string_view domain, std::uint16_t query_id)
{
    const std::string ascii = idna_to_ascii(domain);
    DnsBytes out;
    // Each dot's place is taken by a length octet, so the name needs two bytes more than its text
    // (first length, closing zero), and type and class need four. "a.bc" becomes 1 a 2 b c 0, and
    // the whole query is 12 + 4 + 6 = 22 bytes.
    out.reserve(header_size + ascii.size() + 6);
    append_u16(out, query_id);
    // 0x0100 sets only the recursion-desired bit. The four counts that follow announce one
    // question and no other records.
    append_u16(out, 0x0100);
    append_u16(out, 1);
    append_u16(out, 0);
    append_u16(out, 0);
    append_u16(out, 0);
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = ascii.find('.', start);
        const std::size_t end = dot == std::string::npos ? ascii.size() : dot;
        // The checks above keep every label within 63 octets.
        out.push_back(static_cast<std::uint8_t>(end - start));
        out.insert(out.end(), ascii.begin() + static_cast<std::ptrdiff_t>(start),
                   ascii.begin() + static_cast<std::ptrdiff_t>(end));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    out.push_back(0);
    append_u16(out, 1);
    append_u16(out, 1);
    return out;
}

std::size_t DnsCodec::_read_dns_name(std::span<const std::uint8_t> packet, std::size_t offset)
{
    bool jumped = false;
    std::size_t start = offset;
    int jumps = 0;
    while (true) {
        if (offset >= packet.size())
            throw value_error("bad dns name");
        const std::uint8_t length = packet[offset];
        if (length == 0) {
            ++offset;
            // A pointer ends the name where it stands, so the next field follows its two octets.
            // With "www" at 40 and a pointer at 44 the result is 46, wherever the pointer leads.
            return jumped ? start + 2 : offset;
        }
        if ((length & 0xC0) == 0xC0) {
            if (offset + 1 >= packet.size())
                throw value_error("bad compressed dns name");
            // Only the first pointer is noted; later ones lie in the part of the message that was
            // jumped to.
            if (!jumped)
                start = offset;
            offset = (static_cast<std::size_t>(length & 0x3F) << 8) | packet[offset + 1];
            jumped = true;
            if (++jumps > max_pointer_jumps)
                throw value_error("dns compression loop");
            continue;
        }
        // The new offset may lie past the end; the test at the top of the loop catches that before
        // anything is read.
        offset += 1 + static_cast<std::size_t>(length);
    }
}

std::string DnsCodec::_parse_dns_a_response(std::span<const std::uint8_t> packet, std::uint16_t query_id,
                                           std::string_view domain, bool take_fake_range)
{
    if (packet.size() < header_size)
        throw value_error("short dns response");
    const std::uint16_t id = read_u16(packet, 0);
    const std::uint16_t flags = read_u16(packet, 2);
    const std::uint16_t qdcount = read_u16(packet, 4);
    const std::uint16_t ancount = read_u16(packet, 6);
    // The top flag bit marks a response, so a query that is merely sent back is refused even
    // though its id matches.
    if (id != query_id || (flags & 0x8000) == 0)
        throw value_error("mismatched dns response");
    const unsigned rcode = flags & 0x000F;
    constexpr unsigned rcode_name_error = 3;
    if (rcode == rcode_name_error)
        throw DnsNameNotFound("dns rcode=" + std::to_string(rcode));
    if (rcode != 0)
        throw value_error("dns rcode=" + std::to_string(rcode));

    // The names the answer may speak of: the queried one, then its aliases.
    std::vector<std::string> wanted = {lower_ascii(idna_to_ascii(domain))};
    // Captures the list by reference, so aliases added while the answers are read count for the
    // records after them.
    auto is_wanted = [&wanted](const std::string& name) {
        return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    };

    std::size_t offset = header_size;
    for (unsigned i = 0; i < qdcount; ++i) {
        if (!is_wanted(read_name_text(packet, offset)))
            throw value_error("dns answer for another name");
        offset = _read_dns_name(packet, offset) + 4;  // QTYPE, QCLASS; the next name read bounds it
    }
    for (unsigned i = 0; i < ancount; ++i) {
        // The owner's position is kept because its text is read only for records of a wanted type
        // and class, after `offset` has moved on.
        const std::size_t owner_at = offset;
        offset = _read_dns_name(packet, offset);
        // Ten fixed bytes follow the owner: type, class, a four-byte TTL that is not used here,
        // and the data length at +8.
        if (offset + 10 > packet.size())
            throw value_error("truncated dns answer");
        const std::uint16_t type = read_u16(packet, offset);
        const std::uint16_t klass = read_u16(packet, offset + 2);
        const std::uint16_t rdlength = read_u16(packet, offset + 8);
        offset += 10;
        if (offset + rdlength > packet.size())
            throw value_error("truncated dns rdata");
        const std::size_t rdata = offset;
        // Moves past the data before any filter, so each `continue` below lands on the next
        // record.
        offset += rdlength;
        if (klass != 1 || (type != 1 && type != 5))
            continue;
        if (!is_wanted(read_name_text(packet, owner_at)))
            continue;  // a record about another name proves nothing about this one
        if (type == 5) {
            // Bounded: a message holds at most 65535 bytes of such records.
            if (wanted.size() < 64)
                wanted.push_back(read_name_text(packet, rdata));
            continue;
        }
        if (rdlength == 4) {
            const std::string dotted = std::to_string(packet[rdata]) + "." + std::to_string(packet[rdata + 1]) + "."
                + std::to_string(packet[rdata + 2]) + "." + std::to_string(packet[rdata + 3]);
            // An address in the fake range does not end the search; a later A record may still be
            // usable.
            if (take_fake_range || !is_fake_address(dotted))
                return dotted;
        }
    }
    throw value_error("no A record");
}

bool DnsCodec::is_truncated(std::span<const std::uint8_t> packet)
{
    return packet.size() >= 4 && (read_u16(packet, 2) & 0x0200) != 0;
}

std::uint16_t DnsCodec::random_query_id()
{
    // One generator per thread, seeded at that thread's first call, so threads share no state and
    // need no lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 65535)(generator));
}

bool DnsCodec::is_fake_address(std::string_view dotted)
{
    return dotted.starts_with("198.18.") || dotted.starts_with("198.19.");
}

}  // namespace brinova
