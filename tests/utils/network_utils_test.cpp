/*
 * Checks address filtering, interface lookup, adapter scans, metric changes and the administrator
 * test. The adapter tests build a network namespace rig and run the code under test inside it, so
 * the expected indices, addresses and metrics come from the rig and not from the host. The rights
 * tests depend on running as root and skip themselves otherwise.
 */
#include "utils/network_utils.h"

#include "support/ipv4_list.h"
#include "support/netns_rig.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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
    // Adapter 1 ends up with three addresses, and each must become its own key leading to the same
    // index. The link-local one is included, since this map does not filter by routability.
    rig.ip(rig.pc(), {"addr", "add", "10.77.2.9/24", "dev", rig.adapter(1).name});
    rig.ip(rig.pc(), {"addr", "add", "169.254.7.7/16", "dev", rig.adapter(1).name});
    // Adapter 2 goes down, so its address must be missing from the map even though it is still
    // configured.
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
        // A known address wins over the fallback. The 77 is returned only when the lookup finds
        // nothing, and without a fallback the result is empty instead of a made-up index.
        EXPECT_EQ(resolve_if_index(b.address, 77), static_cast<int>(b.if_index));
        EXPECT_EQ(resolve_if_index("10.99.99.99", 77), 77);
        EXPECT_EQ(resolve_if_index("10.99.99.99"), std::nullopt);
        EXPECT_EQ(resolve_if_index("", 5), 5);
    });
}


// Three usable adapters beside interfaces that must not count as usable ones:
// the link-local-only adapter is in the scan (which does not judge addresses)
// but not in the native enumeration, the tunnel likewise; the adapter without
// carrier and loopback are in neither.
TEST(AdapterScan, OnTheRigListsTheUsableAdaptersWithTheirDetails)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    // Adapters 0 to 2 stay usable, 3 gets a link-local address and no gateway, and 4 is down. The
    // checks below rely on these positions.
    std::vector<brinova::test::AdapterSpec> specs(5);
    specs[1].dns_servers = {"10.78.2.53", "10.78.2.54"};
    specs[3].address = "169.254.10.2";
    specs[3].prefix = 16;
    specs[3].gateway = "-";
    specs[4].up = false;
    NetnsRig rig(specs);
    const auto tun = rig.add_tun_in_pc("tun7", "10.99.0.2/24");
    rig.ip(rig.pc(), {"addr", "add", "10.77.3.3/24", "dev", rig.adapter(2).name});
    // Adapter 2 was given a second address above, so its expected list holds two, with the
    // original one first.
    const auto addresses = [&](std::size_t i) {
        return brinova::test::ipv4s(rig.adapter(i).address + (i == 2 ? ", 10.77.3.3" : ""));
    };

    const auto dns_of = [](const brinova::test::RigAdapter& a) {
        brinova::Ipv4List out;
        for (const auto& server : a.dns_servers)
            out.push_back(asio::ip::make_address_v4(server));
        return out;
    };
    const std::string dns_dir = rig.write_dns_state();
    brinova::AdapterScanSources sources;
    // Points the DNS lookup at files written for the rig, so the servers found are the ones in the
    // specs and not those of the machine running the test.
    sources.dns.ask_resolved = false;
    sources.dns.link_state_dir = dns_dir + "/links";
    sources.dns.resolv_conf = dns_dir + "/resolv.conf";

    const auto native = rig.run_in_pc([&] { return brinova::get_adapter_full_info(sources.dns); });
    // Has to stop the test on a mismatch, because the loop below indexes the first three entries.
    ASSERT_EQ(native.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& a = rig.adapter(i);
        EXPECT_EQ(native[i].index, static_cast<int>(a.if_index));
        EXPECT_EQ(native[i].friendly, a.name);
        EXPECT_EQ(native[i].ipv4_list, addresses(i));
        EXPECT_EQ(native[i].gateways, brinova::test::ipv4s(a.gateway));
        EXPECT_EQ(native[i].dns_servers, dns_of(a));
        EXPECT_EQ(native[i].metric, a.route_metric);
        EXPECT_EQ(native[i].iftype, 6);
        EXPECT_FALSE(native[i].is_ppp);
    }

    const auto scan = rig.run_in_pc([&] { return brinova::scan_network_adapters(sources); });
    ASSERT_TRUE(scan.success) << scan.message;
    std::vector<std::string> aliases;
    for (const auto& r : scan.adapters)
        aliases.push_back(r.alias);
    // wan4 is down and therefore absent. The link-local wan3 and the tunnel do appear here,
    // although the native list above left them out.
    EXPECT_EQ(aliases, (std::vector<std::string>{"wan0", "wan1", "wan2", "wan3", "tun7"}));
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& r = scan.adapters[i];
        const auto& a = rig.adapter(i);
        EXPECT_EQ(r.index, static_cast<int>(a.if_index));
        EXPECT_EQ(r.ipv4, addresses(i));
        EXPECT_EQ(r.gateway(), a.gateway);
        EXPECT_EQ(r.dns_servers, dns_of(a));
        EXPECT_EQ(r.metric, a.route_metric);
        EXPECT_TRUE(r.is_auto);
        EXPECT_EQ(r.iftype, 6);
        EXPECT_EQ(r.connection_state, "Connected");
    }
    EXPECT_EQ(scan.adapters[3].ip(), "169.254.10.2");
    EXPECT_EQ(scan.adapters[3].gateway(), "");
    // Without a gateway there is no metric to report, and the scan marks that with -1.
    EXPECT_EQ(scan.adapters[3].metric, -1);
    EXPECT_EQ(scan.adapters[4].iftype, 131);
}

TEST(AdapterScan, FixedMetricIsSetAndResetOnTheRig)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    NetnsRig rig(2);
    const auto& b = rig.adapter(1);
    // Scans afresh on each call, so it sees what the preceding step changed. The -2 for "not
    // found" differs from the scan's own -1, so a vanished adapter cannot pass for one without a
    // metric.
    const auto metric_of = [&] {
        const auto scan = brinova::scan_network_adapters();
        for (const auto& r : scan.adapters)
            if (r.index == static_cast<int>(b.if_index))
                return std::make_pair(r.metric, r.is_auto);
        return std::make_pair(-2, false);
    };
    rig.run_in_pc([&] {
        // The steps build on one another: the boost leaves a fixed 10, the next call a fixed 20,
        // and the reset must bring back the automatic 100.
        const auto [ok, message] = brinova::boost_adapter_metric(b.if_index);
        EXPECT_TRUE(ok) << message;
        EXPECT_EQ(metric_of(), std::make_pair(10, false));
        // The adapter now carries the default route.
        EXPECT_EQ(brinova::jiggle_adapter_metric(b.if_index, 20, 0).first, true);
        EXPECT_EQ(metric_of(), std::make_pair(20, false));
        EXPECT_TRUE(brinova::reset_adapter_metric(b.if_index).first);
        EXPECT_EQ(metric_of(), std::make_pair(100, true));
        // Index 999 belongs to no adapter on the rig. Only the start of the message is compared,
        // as rfind with position 0 can match nowhere else.
        const auto [none_ok, none_message] = brinova::set_adapter_metric(999, 5, false);
        EXPECT_FALSE(none_ok);
        EXPECT_EQ(none_message.rfind("执行失败: ", 0), 0U) << none_message;
    });
}

TEST(AdminRights, RootIsAdminAndAskingAgainStartsNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: checks the answer for an administrator";
    std::vector<std::string> lines;
    const auto previous = brinova::set_log_sink([&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(brinova::is_admin());
    EXPECT_FALSE(brinova::elevate_privileges());
    // Restored before the assertions, since a failing ASSERT returns at once and would leave a
    // sink that refers to the dead `lines`.
    brinova::set_log_sink(previous);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" - utils.network_utils - INFO - 程序已以管理员身份运行"), std::string::npos) << lines.back();
}

TEST(AdminRights, AnOrdinaryUserWithoutCapabilitiesIsNotAdmin)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become an ordinary user in a child process";
    const pid_t child = ::fork();
    // Privileges are dropped in a child because the test process could not get them back. The
    // group goes first: after setuid the process may no longer change it. The exit code carries
    // the answer, 0 for not admin, 1 for admin and 2 if dropping failed, and _exit keeps the child
    // from running the test framework's own shutdown.
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(brinova::is_admin() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
