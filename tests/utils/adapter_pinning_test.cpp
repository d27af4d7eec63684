#include "utils/system_queries.h"

#include "support/netns_rig.h"

#include <gtest/gtest.h>

using namespace brinova;

// Each adapter needs a default route of its own and no strict reverse-path
// filter for pinned sockets to work; the check names exactly what is missing.
TEST(AdapterPinning, NamesTheAdapterWithoutDefaultRouteAndTheStrictFilter)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    test::NetnsRig rig(3);
    const std::vector<std::string> names = {rig.adapter(0).name, rig.adapter(1).name, rig.adapter(2).name};

    auto problems = rig.run_in_pc([&] { return check_adapter_pinning(names); });
    EXPECT_TRUE(problems.empty()) << problems.front().interface_name;

    const std::string ip = "/usr/sbin/ip";
    ASSERT_TRUE(rig.exec_in_pc(ip, {"-4", "route", "del", "default", "dev", names[1]}).ok());
    ASSERT_TRUE(rig.exec_in_pc("/usr/sbin/sysctl", {"-qw", "net.ipv4.conf." + names[2] + ".rp_filter=1"}).ok());
    ASSERT_TRUE(rig.exec_in_pc("/usr/sbin/sysctl", {"-qw", "net.ipv4.conf.all.rp_filter=0"}).ok());

    problems = rig.run_in_pc([&] { return check_adapter_pinning(names); });
    ASSERT_EQ(problems.size(), 2U);
    EXPECT_EQ(problems[0].interface_name, names[1]);
    EXPECT_TRUE(problems[0].no_default_route);
    EXPECT_FALSE(problems[0].strict_reverse_path_filter);
    EXPECT_EQ(problems[1].interface_name, names[2]);
    EXPECT_FALSE(problems[1].no_default_route);
    EXPECT_TRUE(problems[1].strict_reverse_path_filter);

    // The kernel applies the larger of "all" and the adapter's own value: "all"
    // strict makes an adapter that has filtering off strict.
    ASSERT_TRUE(rig.exec_in_pc("/usr/sbin/sysctl", {"-qw", "net.ipv4.conf." + names[0] + ".rp_filter=0"}).ok());
    ASSERT_TRUE(rig.exec_in_pc("/usr/sbin/sysctl", {"-qw", "net.ipv4.conf.all.rp_filter=1"}).ok());
    problems = rig.run_in_pc([&] { return check_adapter_pinning({names[0]}); });
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_TRUE(problems[0].strict_reverse_path_filter);
    // Loose filtering on the adapter outweighs a strict "all".
    ASSERT_TRUE(rig.exec_in_pc("/usr/sbin/sysctl", {"-qw", "net.ipv4.conf." + names[0] + ".rp_filter=2"}).ok());
    EXPECT_TRUE(rig.run_in_pc([&] { return check_adapter_pinning({names[0]}); }).empty());
}
