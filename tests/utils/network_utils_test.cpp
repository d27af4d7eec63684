#include "utils/network_utils.h"

#include "support/netns_rig.h"

#include <gtest/gtest.h>

using brinova::get_adapter_if_indices;
using brinova::is_routable_ipv4;
using brinova::resolve_if_index;
using brinova::test::NetnsRig;

TEST(RoutableAddress, OnlyLoopbackLinkLocalZeroAndMalformedTextAreRefused)
{
    struct Case {
        const char* ip;
        bool routable;
    };
    const Case cases[] = {
        {"10.0.0.1", true},     {"169.1.1.1", true},     {"192.168.1.20", true}, {"224.0.0.1", true},
        {"1.2.3.999", true},    {"169.254.3.4", false},  {"127.5.5.5", false},   {"0.0.0.0", false},
        {"1.2.3", false},       {"1.2.3.x", false},      {"", false},            {"1.2.3.4.5", false},
        {" 1.2.3.4", false},    {"1..3.4", false},       {"-1.2.3.4", false},    {"99999999999.1.1.1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_routable_ipv4(c.ip), c.routable) << c.ip;
}

TEST(InterfaceIndexMap, MapsEveryAddressOfEveryAdapterThatIsUp)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    NetnsRig rig(3);
    rig.ip(rig.pc(), {"addr", "add", "10.77.2.9/24", "dev", rig.adapter(1).name});
    rig.ip(rig.pc(), {"addr", "add", "169.254.7.7/16", "dev", rig.adapter(1).name});
    rig.set_link_up(2, false);

    const auto map = rig.run_in_pc([] { return get_adapter_if_indices(); });
    const std::map<std::string, int> expected{
        {"127.0.0.1", 1},
        {rig.adapter(0).address, static_cast<int>(rig.adapter(0).if_index)},
        {rig.adapter(1).address, static_cast<int>(rig.adapter(1).if_index)},
        {"10.77.2.9", static_cast<int>(rig.adapter(1).if_index)},
        {"169.254.7.7", static_cast<int>(rig.adapter(1).if_index)},
    };
    EXPECT_EQ(map, expected);
}

TEST(InterfaceIndexMap, ResolveFallsBackForUnknownOrEmptyAddresses)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    NetnsRig rig(2);
    const auto& b = rig.adapter(1);
    rig.run_in_pc([&] {
        EXPECT_EQ(resolve_if_index(b.address), static_cast<int>(b.if_index));
        EXPECT_EQ(resolve_if_index(b.address, 77), static_cast<int>(b.if_index));
        EXPECT_EQ(resolve_if_index("10.99.99.99", 77), 77);
        EXPECT_EQ(resolve_if_index("10.99.99.99"), std::nullopt);
        EXPECT_EQ(resolve_if_index("", 5), 5);
    });
}
