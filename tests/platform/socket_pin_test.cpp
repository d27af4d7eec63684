#include "platform/socket_pin.h"

#include "support/netns_rig.h"

#include <gtest/gtest.h>

#include <optional>

using brinova::test::ask_who_am_i;
using brinova::test::NetnsRig;
using brinova::test::WhoAmIServer;

// Adapter 0 holds the default route (lowest metric); adapter 1 is only reachable
// through the pin.
TEST(SocketPin, PinnedSocketLeavesThroughItsAdapterWhileTheDefaultRouteIsAnother)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    NetnsRig rig(3);
    WhoAmIServer server(rig.internet(), NetnsRig::server_address());

    const auto unpinned = rig.run_in_pc([&] { return ask_who_am_i(NetnsRig::server_address(), server.port()); });
    EXPECT_EQ(unpinned, rig.adapter(0).address);

    for (std::size_t i = 0; i < rig.adapters().size(); ++i) {
        const auto& a = rig.adapter(i);
        std::error_code ec;
        const auto seen = rig.run_in_pc(
            [&] { return ask_who_am_i(NetnsRig::server_address(), server.port(), a.if_index, a.address, &ec); });
        EXPECT_FALSE(ec) << a.name << ": " << ec.message();
        EXPECT_EQ(seen, a.address) << a.name;
    }
}

// Binding the source address alone leaves through the default route's adapter,
// which a filtering far side drops; the device pin is what makes it work.
TEST(SocketPin, SourceAddressAloneDoesNotChooseTheAdapter)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    NetnsRig rig(2);
    WhoAmIServer server(rig.internet(), NetnsRig::server_address());
    std::error_code ec;
    const auto seen = rig.run_in_pc(
        [&] { return ask_who_am_i(NetnsRig::server_address(), server.port(), 0, rig.adapter(1).address, &ec,
                                                  std::chrono::milliseconds(500)); });
    EXPECT_TRUE(ec) << "answered as " << seen;
}

TEST(SocketPin, FailuresAreReportedBeforeAnyTraffic)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    brinova::test::AdapterSpec routed, unrouted;
    unrouted.gateway = "-";  // an adapter without a default route of its own
    NetnsRig rig({routed, unrouted});
    WhoAmIServer server(rig.internet(), NetnsRig::server_address());

    struct Case {
        const char* what;
        unsigned if_index;
        std::string source;
        std::optional<std::errc> expected;  // none: any failure
    };
    const Case cases[] = {
        {"unknown interface index", 999, rig.adapter(0).address, std::errc::no_such_device},
        {"malformed source address", rig.adapter(0).if_index, "10.77.1", std::errc::invalid_argument},
        {"address the machine does not hold", rig.adapter(0).if_index, "10.77.9.9", std::errc::address_not_available},
        // A pinned socket only uses routes through its own adapter: without a
        // default route there, nothing beyond the adapter's subnet answers.
        {"adapter without its own default route", rig.adapter(1).if_index, rig.adapter(1).address, std::nullopt},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        const auto seen = rig.run_in_pc([&] {
            return ask_who_am_i(NetnsRig::server_address(), server.port(), c.if_index, c.source, &ec,
                                std::chrono::milliseconds(500));
        });
        if (c.expected)
            EXPECT_TRUE(ec == *c.expected) << c.what << ": got " << ec.message();
        else
            EXPECT_TRUE(ec) << c.what << ": answered as " << seen;
    }
    EXPECT_EQ(server.connections(), 0);
}
