#include "platform/system_resolver.h"

#include <gtest/gtest.h>

// Dotted decimal hosts are read here without asking any resolver, and never as
// octal: the system's own reading would make "010" eight.
TEST(SystemResolver, DottedDecimalHostsAreReadAsDecimal)
{
    struct Case {
        const char* host;
        const char* address;
    };
    const Case cases[] = {
        {"010.0.0.1", "10.0.0.1"},
        {"192.168.001.010", "192.168.1.10"},
        {"0127.000.000.001", "127.0.0.1"},
        {"203.0.113.9", "203.0.113.9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(brinova::platform::resolve_ipv4_stream_addresses(c.host), std::vector<std::string>{c.address}) << c.host;
}
