#include "proxy_worker/target_guard.h"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <optional>

using brinova::unusable_target_reason;

namespace {

// An IPv4 address of this machine other than loopback, when it has one.
std::optional<std::string> non_loopback_local_address()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    for (auto* it = list; it != nullptr && !found; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        const asio::ip::address_v4 addr(ntohl(in->sin_addr.s_addr));
        if (!addr.is_loopback())
            found = addr.to_string();
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

TEST(TargetGuard, UnspecifiedAndOwnListenerAreRefused)
{
    const asio::ip::tcp::endpoint on_loopback(asio::ip::make_address_v4("127.0.0.1"), 10800);
    const asio::ip::tcp::endpoint on_all(asio::ip::make_address_v4("0.0.0.0"), 10800);
    struct Case {
        const char* addr;
        int port;
        asio::ip::tcp::endpoint listener;
        bool refused;
    };
    const Case cases[] = {
        {"0.0.0.0", 80, on_loopback, true},
        {"0.0.0.0", 10800, on_loopback, true},
        {"127.0.0.1", 10800, on_loopback, true},
        {"127.0.0.9", 10800, on_loopback, true},
        {"127.0.0.1", 10801, on_loopback, false},   // another service on this machine
        {"192.0.2.1", 10800, on_all, false},        // not this machine's address
        {"192.0.2.1", 443, on_loopback, false},
        {"not-an-address", 10800, on_loopback, false},  // left to the connect
    };
    for (const auto& c : cases)
        EXPECT_EQ(!unusable_target_reason(c.addr, c.port, c.listener).empty(), c.refused) << c.addr << ":" << c.port;

    const auto local = non_loopback_local_address();
    if (!local)
        GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    EXPECT_FALSE(unusable_target_reason(*local, 10800, on_all).empty()) << *local;
    EXPECT_TRUE(unusable_target_reason(*local, 10801, on_all).empty()) << *local;
}
