#include "proxy_worker/socks5_protocol.h"

#include <gtest/gtest.h>

#include <string>

using namespace brinova;

TEST(Socks5Protocol, DomainNamesThatMayReachTheResolver)
{
    struct Case {
        std::string name;
        DomainCheck expected;
    };
    const Case cases[] = {
        {"example.com", DomainCheck::ok},
        {"b\xc3\xbc" "cher.example", DomainCheck::ok},          // UTF-8 "ü"
        {"\xe4\xbe\x8b\xe5\xad\x90.test", DomainCheck::ok},     // CJK
        {"", DomainCheck::unusable},
        {std::string("evil.test\0.example.com", 22), DomainCheck::unusable},
        {std::string(1, '\0'), DomainCheck::unusable},
        {"caf\xe9.test", DomainCheck::not_utf8},                 // Latin-1 byte
        {"\xc0\xae.test", DomainCheck::not_utf8},                // overlong "."
        {"\xed\xa0\x80.test", DomainCheck::not_utf8},            // surrogate
        {"\xf4\x90\x80\x80", DomainCheck::not_utf8},             // above U+10FFFF
        {"abc\xe4\xbe", DomainCheck::not_utf8},                  // cut short
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_socks5_domain(c.name), c.expected) << c.name;
}

TEST(Socks5Protocol, AddressAndPortBytes)
{
    const std::uint8_t addr[] = {127, 0, 0, 1};
    const std::uint8_t high[] = {255, 254, 10, 0};
    EXPECT_EQ(socks5_ipv4_text(addr), "127.0.0.1");
    EXPECT_EQ(socks5_ipv4_text(high), "255.254.10.0");
    const std::uint8_t port[] = {0x2A, 0x30};
    const std::uint8_t max[] = {0xFF, 0xFF};
    EXPECT_EQ(socks5_port(port), 10800);
    EXPECT_EQ(socks5_port(max), 65535);
}
