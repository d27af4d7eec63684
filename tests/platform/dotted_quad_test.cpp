#include "platform/dotted_quad.h"

#include <gtest/gtest.h>

#include <string>

namespace p = brinova::platform;

// One reading of IPv4 text; each rule the program applies is a view of it.
TEST(DottedQuad, ReadsFourRunsOfDigitsAndJudgesRangeAndLeadingZeros)
{
    struct Case {
        const char* text;
        bool four_parts;         // read at all
        const char* address;     // parse_ipv4, "" when none
        bool canonical;          // is_canonical_ipv4
    };
    const Case cases[] = {
        {"192.168.1.20", true, "192.168.1.20", true},
        {"0.0.0.0", true, "0.0.0.0", true},
        {"255.255.255.255", true, "255.255.255.255", true},
        {"010.001.002.003", true, "10.1.2.3", false},  // decimal, never octal
        {"00.1.1.1", true, "0.1.1.1", false},
        {"256.1.1.1", true, "", false},
        {"1.2.3.999", true, "", false},
        {"99999999999.1.1.1", true, "", false},  // a long run does not wrap round
        {"1.2.3", false, "", false},
        {"1.2.3.4.5", false, "", false},
        {"1.2.3.", false, "", false},
        {"1..3.4", false, "", false},
        {"1.2.3.-4", false, "", false},
        {"+1.2.3.4", false, "", false},
        {" 1.2.3.4", false, "", false},
        {"1.2.3.4 ", false, "", false},
        {"1.2.3. 4", false, "", false},
        {"0x7f.0.0.1", false, "", false},
        {"fe80::1", false, "", false},
        {"", false, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p::read_dotted_quad(c.text).has_value(), c.four_parts) << c.text;
        const auto address = p::parse_ipv4(c.text);
        EXPECT_EQ(address ? address->to_string() : std::string(), c.address) << c.text;
        EXPECT_EQ(p::is_canonical_ipv4(c.text), c.canonical) << c.text;
    }
    // Parts past 255 are still read, for rules that do not judge the range.
    const auto wide = p::read_dotted_quad("300.1.2.1000000");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->parts[0], 300U);
    EXPECT_EQ(wide->parts[3], 1000U);
    EXPECT_FALSE(wide->in_range());
}
