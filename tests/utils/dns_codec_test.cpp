/*
 * Checks building DNS queries, walking compressed names and taking an IPv4 address out of a
 * response. Small builders assemble messages octet by octet, so a test can state an exact layout
 * or break one field on purpose. Most expectations depend on offsets: the header takes 12 octets,
 * so the first name starts at 12 and pointer(12) refers to it. Refused names surface as DnsError
 * of kind encoding and refused responses as kind value, and the tests compare message texts
 * exactly.
 */
#include "utils/dns_codec.h"
#include "utils/dns_error.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

using brinova::DnsBytes;
using brinova::DnsCodec;
using brinova::DnsError;
using brinova::DnsErrorKind;

namespace {

// Small builders for hand-made messages; every test states the bytes it means.
DnsBytes bytes(std::initializer_list<int> values)
{
    // Taking int lets callers mix numbers and character literals in one list without narrowing
    // errors; each value is cut to its low 8 bits.
    DnsBytes out;
    for (const int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

DnsBytes cat(std::initializer_list<DnsBytes> parts)
{
    DnsBytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

DnsBytes u16(unsigned v)
{
    // High octet first, as DNS sends integers: 0x1234 becomes 0x12, 0x34.
    return bytes({static_cast<int>(v >> 8), static_cast<int>(v & 0xFF)});
}

// Six 16-bit fields make 12 octets. The counts are written as given and not checked against what
// follows, which lets tests claim more answers than they append.
DnsBytes header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns = 0, unsigned ar = 0)
{
    return cat({u16(id), u16(flags), u16(qd), u16(an), u16(ns), u16(ar)});
}

// Writes each label as a length octet plus its characters, then a zero octet: "a.bc" becomes 1, a,
// 2, b, c, 0. A trailing dot adds nothing, and an empty string gives just the terminator. Label
// lengths are not limited here, so callers must keep them within 63 for a valid name.
DnsBytes name(const std::string& dotted)
{
    DnsBytes out;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        // Steps over the dot; after the last label this lands past the end and stops the loop.
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

DnsBytes pointer(unsigned offset)
{
    // The two top bits mark a pointer and the other 14 hold the offset, so pointer(200) is 0xC0,
    // 0xC8. Offsets must stay below 0x4000 or they spill into the marker bits.
    return bytes({0xC0 | static_cast<int>(offset >> 8), static_cast<int>(offset & 0xFF)});
}

DnsBytes question(const std::string& dotted)
{
    // Type 1 is A and class 1 is IN.
    return cat({name(dotted), u16(1), u16(1)});
}

DnsBytes record(const DnsBytes& owner, unsigned type, unsigned klass, const DnsBytes& rdata)
{
    // The four fixed octets are the TTL, 1 * 256 + 44 = 300 seconds. RDLENGTH is taken from rdata
    // and so matches it; a test that wants a mismatch has to cut the packet afterwards.
    return cat({owner, u16(type), u16(klass), bytes({0, 0, 1, 44}), u16(static_cast<unsigned>(rdata.size())), rdata});
}

DnsBytes a_record(const DnsBytes& owner, int a, int b, int c, int d)
{
    return record(owner, 1, 1, bytes({a, b, c, d}));
}

// Folds both outcomes into one string so a single table can hold addresses and errors. The
// "returned " prefix keeps an address from being mistaken for a message. The fake-range argument
// is left out, so the table exercises the default.
std::string failure_text(const DnsBytes& packet, std::uint16_t id)
{
    try {
        return "returned " + DnsCodec::_parse_dns_a_response(packet, id, "example.com");
    } catch (const DnsError& e) {
        EXPECT_EQ(e.kind(), DnsErrorKind::value);
        return e.what();
    }
}

}  // namespace

TEST(DnsCodec, QueryCarriesHeaderNameTypeAndClassWithCaseKeptAndTrailingDotsRemoved)
{
    // Flags 0x0100 set only the recursion desired bit.
    const DnsBytes expected = cat({header(0xBEEF, 0x0100, 1, 0), bytes({7}), DnsBytes{'E', 'x', 'a', 'm', 'p', 'l', 'e'},
                                   bytes({3}), DnsBytes{'C', 'O', 'M'}, bytes({0}), u16(1), u16(1)});
    for (const char* domain : {"Example.COM.", "Example.COM", "Example.COM..."})
        EXPECT_EQ(DnsCodec::_build_dns_query(domain, 0xBEEF), expected) << domain;
}

TEST(DnsCodec, QueryNamesAcrossIdnaCases)
{
    struct Case {
        std::string domain;
        DnsBytes qname;
    };
    const std::string long_label(63, 'x');
    // The C++ literals are split after \xBC because the "c" that follows would be taken as part of
    // the hex escape.
    const Case cases[] = {
        // Non-ASCII labels become Punycode with the ACE prefix (Nameprep folds
        // their case); ASCII labels keep theirs.
        {"b\xC3\xBC" "cher.Example", name("xn--bcher-kva.Example")},
        {"B\xC3\xBC" "cher.Example", name("xn--bcher-kva.Example")},
        // The ideographic full stop separates labels in a non-ASCII name.
        {"b\xC3\xBC" "cher\xE3\x80\x82" "de", name("xn--bcher-kva.de")},
        // An all-ASCII name is not restricted to letters, digits and hyphens.
        {"under_score.x", name("under_score.x")},
        {long_label + ".de", name(long_label + ".de")},
        // A lone dot: one empty label, then the terminator.
        {".", bytes({0, 0})},
    };
    for (const auto& c : cases) {
        const DnsBytes query = DnsCodec::_build_dns_query(c.domain, 7);
        // The 16 is the 12-octet header plus 4 octets of type and class. This must be an ASSERT,
        // since slicing a shorter query below would form invalid iterators.
        ASSERT_EQ(query.size(), 16 + c.qname.size()) << c.domain;
        EXPECT_EQ(DnsBytes(query.begin() + 12, query.end() - 4), c.qname) << c.domain;
    }
}

TEST(DnsCodec, DomainsThatIdnaRefusesBuildNoQuery)
{
    const std::string too_long(64, 'a');
    // An empty label inside a name is refused even though trailing dots are accepted, and 64
    // characters is one over the label limit. The long non-ASCII label is refused for its length
    // after conversion.
    const std::string cases[] = {
        "a..b",
        too_long + ".com",
        "b\xC3\xBC" "cher..de",                // empty label in a non-ASCII name
        "xn--b\xC3\xBC" ".de",                 // non-ASCII label that already has the ACE prefix
        "a\xE2\x80\xA8" "b.de",               // a character that Nameprep prohibits
        "b\xC3\xBC" + std::string(70, 'a'),   // converted label longer than 63 octets
        "bad\xFF" "utf8.de",
    };
    for (const auto& domain : cases) {
        try {
            DnsCodec::_build_dns_query(domain, 1);
            ADD_FAILURE() << "built a query for " << domain;
        } catch (const DnsError& e) {
            EXPECT_EQ(e.kind(), DnsErrorKind::encoding) << domain;
        }
    }
}

TEST(DnsCodec, NameReaderFollowsPointersWithinItsLimits)
{
    // Offsets 12.. hold a chain: each pointer points at the next, the last at a zero octet.
    auto chain = [](int pointers) {
        DnsBytes packet = header(1, 0x8000, 0, 0);
        // Pointer i sits at 12 + 2 * i and targets 12 + 2 * (i + 1). With 16 pointers the last is
        // at 42 and leads to the zero octet at 44.
        for (int i = 0; i < pointers; ++i)
            packet = cat({packet, pointer(static_cast<unsigned>(12 + 2 * (i + 1)))});
        return cat({packet, bytes({0})});
    };
    // Sixteen jumps are still allowed. The result is 14, the octet after the first pointer,
    // however far the chain leads.
    EXPECT_EQ(DnsCodec::_read_dns_name(chain(16), 12), 14U);

    struct Failing {
        const char* what;
        DnsBytes packet;
        std::size_t offset;
        const char* message;
    };
    // The jump limit is what ends the self-pointing case, so it shares its message with the chain
    // of seventeen. A missing second pointer octet has its own message, while running off the
    // packet in other ways gives the general one.
    const Failing failing[] = {
        {"seventeen jumps", chain(17), 12, "dns compression loop"},
        {"pointer to itself", cat({header(1, 0, 0, 0), pointer(12)}), 12, "dns compression loop"},
        {"pointer octet is the last byte", cat({header(1, 0, 0, 0), bytes({0xC0})}), 12, "bad compressed dns name"},
        {"pointer past the end", cat({header(1, 0, 0, 0), pointer(200)}), 12, "bad dns name"},
        {"label runs past the end", cat({header(1, 0, 0, 0), bytes({5, 'a', 'b'})}), 12, "bad dns name"},
        {"offset at the end", header(1, 0, 0, 0), 12, "bad dns name"},
    };
    for (const auto& f : failing) {
        try {
            DnsCodec::_read_dns_name(f.packet, f.offset);
            ADD_FAILURE() << f.what << " was read";
        } catch (const DnsError& e) {
            EXPECT_STREQ(e.what(), f.message) << f.what;
        }
    }
}

TEST(DnsCodec, NameReaderReturnsTheByteAfterTheFirstPointerOrTheTerminator)
{
    const DnsBytes target = cat({header(1, 0, 0, 0), name("example.com")});  // name at 12..24
    // Layout: the pointer is at 25..26, name "a" at 27..29, the label "bc" at 30..32 and its
    // pointer at 33..34, so the packet ends at 35.
    const DnsBytes packet = cat({target, pointer(12), name("a"), bytes({2, 'b', 'c'}), pointer(12)});
    EXPECT_EQ(DnsCodec::_read_dns_name(packet, 12), 25U);
    EXPECT_EQ(DnsCodec::_read_dns_name(packet, 25), 27U);                     // a single pointer
    EXPECT_EQ(DnsCodec::_read_dns_name(packet, 30), 35U);                     // "bc" then a pointer

    // A length octet of 80 is a label of 80 octets, not an error.
    const DnsBytes wide = cat({header(1, 0, 0, 0), bytes({0x50}), DnsBytes(80, 'x'), bytes({0})});
    // One length octet, 80 characters and the terminator make 82. Only octets with both top bits
    // set are pointers, and 0x50 has just one of them.
    EXPECT_EQ(DnsCodec::_read_dns_name(wide, 12), 12U + 82U);
}

TEST(DnsCodec, ResponsesAndTheAddressOrFailureTheyGive)
{
    const std::uint16_t id = 0x1234;
    const DnsBytes q = question("example.com");
    // Refers to the question's name, so it means example.com only in packets where that question
    // directly follows the header.
    const DnsBytes owner = pointer(12);
    const DnsBytes cname = record(owner, 5, 1, name("edge.example.net"));
    const DnsBytes good = a_record(owner, 192, 0, 2, 10);
    struct Case {
        const char* what;
        DnsBytes packet;
        std::string result;
    };
    const DnsBytes a_record_exact = cat({header(id, 0x8180, 1, 1), q, good});
    DnsBytes one_past = a_record_exact;
    // Drops the last address octet while RDLENGTH still says 4, leaving the rdata one octet short.
    one_past.pop_back();
    // Flags 0x8180 are a normal reply, 0x8380 adds the truncation bit, and the low four bits carry
    // the RCODE. Records are scanned in order and the first usable one ends the scan, so damage
    // behind it goes unseen. An unusable record is skipped, but a broken one met before any usable
    // one is an error. With no question, the owner is spelled out because there is no earlier name
    // to point to. Aliases count only when their CNAME starts from the asked name.
    const Case cases[] = {
        {"plain answer", a_record_exact, "returned 192.0.2.10"},
        {"CNAME chain before the A record", cat({header(id, 0x8180, 1, 3), q, cname,
                                                 record(name("edge.example.net"), 5, 1, name("x.example.org")),
                                                 good}), "returned 192.0.2.10"},
        {"only a CNAME", cat({header(id, 0x8180, 1, 1), q, cname}), "no A record"},
        {"fake-range record is skipped", cat({header(id, 0x8180, 1, 2), q, a_record(owner, 198, 19, 0, 5), good}),
         "returned 192.0.2.10"},
        {"only fake-range records", cat({header(id, 0x8180, 1, 2), q, a_record(owner, 198, 19, 0, 5),
                                         a_record(owner, 198, 18, 7, 7)}), "no A record"},
        {"198.20 is outside the fake range", cat({header(id, 0x8180, 1, 1), q, a_record(owner, 198, 20, 0, 1)}),
         "returned 198.20.0.1"},
        {"RDLENGTH 16 and class CH are skipped", cat({header(id, 0x8180, 1, 3), q,
                                                      record(owner, 1, 1, DnsBytes(16, 1)),
                                                      record(owner, 1, 3, bytes({10, 0, 0, 1})), good}),
         "returned 192.0.2.10"},
        {"truncated flag with a usable record", cat({header(id, 0x8380, 1, 1), q, good}), "returned 192.0.2.10"},
        {"truncated flag without a record", cat({header(id, 0x8380, 1, 0), q}), "no A record"},
        {"no question", cat({header(id, 0x8180, 0, 1), a_record(name("example.com"), 203, 0, 113, 1)}),
         "returned 203.0.113.1"},
        {"no answers, only authority", cat({header(id, 0x8180, 1, 0, 1), q,
                                            record(owner, 6, 1, DnsBytes(22, 0))}), "no A record"},
        {"first usable record wins over a malformed tail", cat({header(id, 0x8180, 1, 2), q, good, bytes({0xC0})}),
         "returned 192.0.2.10"},
        {"eleven bytes", DnsBytes(11, 0), "short dns response"},
        {"another id", cat({header(id + 1, 0x8180, 1, 1), q, good}), "mismatched dns response"},
        {"QR clear", cat({header(id, 0x0180, 1, 1), q, good}), "mismatched dns response"},
        {"server failure", cat({header(id, 0x8182, 1, 0), q}), "dns rcode=2"},
        {"no such name", cat({header(id, 0x8183, 1, 0), q}), "dns rcode=3"},
        {"rdata one byte short", one_past, "truncated dns rdata"},
        {"answer header cut", cat({header(id, 0x8180, 1, 1), q, owner, u16(1), u16(1)}), "truncated dns answer"},
        {"message ends inside the question", cat({header(id, 0x8180, 1, 1), name("example.com"), u16(1)}),
         "bad dns name"},
        {"more answers counted than present", cat({header(id, 0x8180, 1, 2), q, cname}), "bad dns name"},
        {"answer name loops", cat({header(id, 0x8180, 0, 1), pointer(12)}), "dns compression loop"},
        // An answer counts only for the name that was asked, whatever its case.
        {"question in another case", cat({header(id, 0x8180, 1, 1), question("EXAMPLE.Com"), good}),
         "returned 192.0.2.10"},
        {"question for another name", cat({header(id, 0x8180, 1, 1), question("example.net"), good}),
         "dns answer for another name"},
        {"A record for another name", cat({header(id, 0x8180, 1, 1), q, a_record(name("evil.example"), 6, 6, 6, 6)}),
         "no A record"},
        {"A record for another name before ours",
         cat({header(id, 0x8180, 1, 2), q, a_record(name("evil.example"), 6, 6, 6, 6), good}), "returned 192.0.2.10"},
        {"A record for the alias a CNAME leads to",
         cat({header(id, 0x8180, 1, 2), q, cname, a_record(name("Edge.Example.Net"), 203, 0, 113, 7)}),
         "returned 203.0.113.7"},
        {"CNAME of another name leads nowhere",
         cat({header(id, 0x8180, 1, 2), q, record(name("evil.example"), 5, 1, name("edge.example.net")),
              a_record(name("edge.example.net"), 6, 6, 6, 6)}),
         "no A record"},
    };
    // Each packet is parsed as a reply to example.com, so cases about other names differ in the
    // packet and not in the request.
    for (const auto& c : cases)
        EXPECT_EQ(failure_text(c.packet, id), c.result) << c.what;
}

TEST(DnsCodec, ACallerThatTakesTheFakeRangeGetsTheFirstARecord)
{
    const std::uint16_t id = 0x4321;
    const DnsBytes q = question("example.com");
    // The fake-range record comes first on purpose: with the flag set it wins, without it the scan
    // moves on to the second record.
    const DnsBytes fake_first = cat({header(id, 0x8180, 1, 2), q, a_record(pointer(12), 198, 18, 0, 1),
                                     a_record(pointer(12), 192, 0, 2, 10)});
    EXPECT_EQ(DnsCodec::_parse_dns_a_response(fake_first, id, "example.com", true), "198.18.0.1");
    EXPECT_EQ(DnsCodec::_parse_dns_a_response(fake_first, id, "example.com", false), "192.0.2.10");
    // Everything else is read alike.
    const DnsBytes refused = cat({header(id, 0x8185, 1, 0), q});
    // The RCODE check applies whichever way the flag is set.
    for (const bool take : {false, true}) {
        try {
            DnsCodec::_parse_dns_a_response(refused, id, "example.com", take);
            ADD_FAILURE() << "an RCODE 5 answer gave an address";
        } catch (const DnsError& e) {
            EXPECT_STREQ(e.what(), "dns rcode=5");
        }
    }
}

TEST(DnsCodec, ParserReadsTheQueryItBuilt)
{
    // A server that echoes our question and appends one compressed answer.
    DnsBytes reply = DnsCodec::_build_dns_query("www.Example.org", 4242);
    // Turns the query into a reply in place: octets 2 and 3 become flags 0x8180, and octet 7 is
    // the low half of the answer count. The question stays at offset 12, so pointer(12) still
    // names it.
    reply[2] = 0x81;
    reply[3] = 0x80;
    reply[7] = 1;
    reply = cat({reply, a_record(pointer(12), 93, 184, 216, 34)});
    // The name passed here has a trailing dot that the query lacked, so the comparison has to
    // ignore it.
    EXPECT_EQ(DnsCodec::_parse_dns_a_response(reply, 4242, "www.Example.org."), "93.184.216.34");
    EXPECT_FALSE(DnsCodec::is_truncated(reply));
    // Bit 0x02 of octet 2 is the truncation flag, changing the flags to 0x8380.
    reply[2] |= 0x02;
    EXPECT_TRUE(DnsCodec::is_truncated(reply));
}
