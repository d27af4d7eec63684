/*
 * Tests the two checks that decide whether the proxy may connect to a target; both return a reason
 * to refuse, empty when the target may be tried. One weighs an address and port against the
 * listener the client came in on and against the listeners registered at that moment, so the tests
 * ask the same question before, during and after a registration. The other looks at an address and
 * the chosen adapters. No connection is made: addresses are compared, and only the one found by
 * non_loopback_local_address depends on the machine.
 */
#include "proxy_worker/target_guard.h"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <optional>

using brinova::ListenerRegistration;
using brinova::pinned_target_refusal;
using brinova::SelectedNic;
using brinova::unusable_target_reason;

namespace {

// An IPv4 address of this machine other than loopback, when it has one.
std::optional<std::string> non_loopback_local_address()
{
    // The list belongs to this function until freeifaddrs; the result is a string of its own and
    // so outlives it.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    for (auto* it = list; it != nullptr && !found; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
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
    // The skip returns from the test here; the table above has already been checked by then.
    if (!local)
        GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    EXPECT_FALSE(unusable_target_reason(*local, 10800, on_all).empty()) << *local;
    EXPECT_TRUE(unusable_target_reason(*local, 10801, on_all).empty()) << *local;
}

TEST(TargetGuard, EveryListenerOfTheProgramIsRefusedWhileItListens)
{
    // The client came in on the SOCKS port; the HTTP port, a pool channel, any
    // listener of this program is no target either, for as long as it listens.
    const asio::ip::tcp::endpoint socks(asio::ip::make_address_v4("127.0.0.1"), 10800);
    const asio::ip::tcp::endpoint http(asio::ip::make_address_v4("127.0.0.1"), 10801);
    const asio::ip::tcp::endpoint channel(asio::ip::make_address_v4("127.0.0.1"), 2002);
    // The starting point: unregistered, the HTTP port is a target like another, so the refusals
    // below come from the registrations.
    EXPECT_TRUE(unusable_target_reason("127.0.0.1", 10801, socks).empty());
    {
        // These last until the end of the block, and the final check after it relies on that.
        ListenerRegistration http_listens(http);
        ListenerRegistration channel_listens(channel);
        for (const auto& [addr, port] : {std::pair{"127.0.0.1", 10801}, {"127.0.0.5", 10801}, {"127.0.0.1", 2002}})
            EXPECT_FALSE(unusable_target_reason(addr, port, socks).empty()) << addr << ":" << port;
        // A port that nobody registered, and then a registered port at a foreign address: the
        // refusal needs both to match.
        EXPECT_TRUE(unusable_target_reason("127.0.0.1", 2003, socks).empty());
        EXPECT_TRUE(unusable_target_reason("192.0.2.1", 10801, socks).empty());

        // A registration handed on keeps the listener known; a reset one drops it.
        ListenerRegistration moved = std::move(channel_listens);
        // channel_listens has been moved from but still exists, so the port must now be held by
        // moved alone.
        EXPECT_FALSE(unusable_target_reason("127.0.0.1", 2002, socks).empty());
        moved.reset();
        EXPECT_TRUE(unusable_target_reason("127.0.0.1", 2002, socks).empty());
    }
    // http_listens was never reset by hand; leaving the block was enough to drop it.
    EXPECT_TRUE(unusable_target_reason("127.0.0.1", 10801, socks).empty());
}

TEST(TargetGuard, PinnedConnectionsNeverAimAtLoopbackOrThisNetwork)
{
    auto nic = [](const char* ip) {
        SelectedNic n;
        n.name = ip;
        n.ip = ip;
        return n;
    };
    const std::vector<SelectedNic> real = {nic("10.77.1.2"), nic("10.77.2.2")};
    const std::vector<SelectedNic> loopback = {nic("127.0.0.1"), nic("127.0.0.2")};
    const std::vector<SelectedNic> mixed = {nic("127.0.0.1"), nic("10.77.2.2")};
    struct Case {
        const char* dst;
        // A pointer, so that the cases share the three adapter lists above.
        const std::vector<SelectedNic>* nics;
        bool refused;
    };
    const Case cases[] = {
        {"127.0.0.1", &real, true},     {"127.255.0.9", &real, true},   {"0.1.2.3", &real, true},
        {"0.0.0.0", &real, true},       {"127.0.0.1", &mixed, true},    {"10.77.2.1", &real, false},
        {"198.18.0.1", &real, false},   {"1.0.0.1", &real, false},      {"126.255.255.255", &real, false},
        {"128.0.0.1", &real, false},
        // Loopback "adapters" (tests and stand-ins) reach loopback targets.
        {"127.0.0.1", &loopback, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!pinned_target_refusal(asio::ip::make_address_v4(c.dst), *c.nics).empty(), c.refused) << c.dst;
}
