/*
 * Tests the network test rig itself: that its adapters reach servers in the other namespace, that
 * faults and shaping on a link take effect and can be undone, and that its namespaces disappear.
 * Each test builds a rig, starts a server on the internet side and asks it from the pc side which
 * address it saw; an empty answer means the path failed. Tests that cannot have a rig leave
 * through the macro at their start.
 */
#include "support/netns_rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

using brinova::test::ask_who_am_i;
using brinova::test::NetnsRig;
using brinova::test::WhoAmIServer;

namespace {

bool namespace_exists(const std::string& name)
{
    return std::filesystem::exists("/run/netns/" + name);
}

}  // namespace

TEST(NetnsRig, EveryAdapterReachesTheServersAndTheRigLeavesNothingBehind)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    // Copied out of the block, because the checks after it need the names when the rig is gone.
    std::string pc, internet, work;
    {
        NetnsRig rig(2);
        pc = rig.pc();
        internet = rig.internet();
        work = rig.work_dir();
        ASSERT_TRUE(namespace_exists(pc));
        ASSERT_TRUE(namespace_exists(internet));
        // Every adapter's DNS address and the general server address answer
        // through every adapter.
        for (const auto& target : {NetnsRig::server_address(), rig.adapter(0).dns_servers[0], rig.adapter(1).dns_servers[0]}) {
            WhoAmIServer server(rig.internet(), target);
            for (const auto& a : rig.adapters()) {
                std::error_code ec;
                const auto seen = rig.run_in_pc([&] { return ask_who_am_i(target, server.port(), a.if_index, a.address, &ec); });
                // The server must see the address of the adapter that was asked for, which proves
                // the request did not leave through the other one.
                EXPECT_EQ(seen, a.address) << target << " via " << a.name << ": " << ec.message();
            }
        }
    }
    EXPECT_FALSE(namespace_exists(pc));
    EXPECT_FALSE(namespace_exists(internet));
    EXPECT_FALSE(std::filesystem::exists(work));
}

TEST(NetnsRig, NamespacesOfADeadProcessAreSweptAway)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    // A child builds a rig and dies without tearing it down.
    const pid_t child = ::fork();
    if (child == 0) {
        // The child is a copy of the test runner, so it must leave through _exit on both paths; an
        // escaping exception would carry on running tests in it.
        try {
            NetnsRig rig(1);
            ::_exit(0);  // skips the destructor, as a killed test would
        } catch (...) {
            ::_exit(1);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 0 shows that the rig was really built before its process died.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Lists namespaces whose name starts with the dead child's pid. The underscore closes the
    // number, so pid 12 does not match "brn123_".
    const auto left = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("/run/netns"))
            if (e.path().filename().string().rfind("brn" + std::to_string(child) + "_", 0) == 0)
                names.push_back(e.path().filename().string());
        return names;
    };
    // A rig built meanwhile by a test running in parallel may already have
    // swept them; either way none may be left after a sweep.
    const auto before = left();
    // One rig leaves two namespaces, the pc and the internet side.
    ASSERT_TRUE(before.size() == 2U || before.empty()) << before.size();
    const int swept = NetnsRig::sweep_stale();
    if (before.size() == 2U && !left().empty())
        ADD_FAILURE() << "sweep removed " << swept << " namespaces but the dead rig's are still there";
    EXPECT_TRUE(left().empty());
}

TEST(NetnsRig, LinkDownAndBlockedPathsFailOnlyTheirAdapter)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    NetnsRig rig(2);
    WhoAmIServer server(rig.internet(), NetnsRig::server_address());
    // One attempt of 400 ms. Paths expected to fail use this directly, while working ones go
    // through `ask`, which makes up to five.
    const auto ask_once = [&](std::size_t i) {
        const auto& a = rig.adapter(i);
        return rig.run_in_pc([&] {
            return ask_who_am_i(NetnsRig::server_address(), server.port(), a.if_index, a.address, nullptr,
                                std::chrono::milliseconds(400));
        });
    };
    // A path that should work gets a few tries: a link that has just come back
    // (route re-added, neighbour resolved) can miss one short attempt on a busy machine.
    const auto ask = [&](std::size_t i) {
        std::string seen;
        for (int attempt = 0; attempt < 5 && seen.empty(); ++attempt)
            seen = ask_once(i);
        return seen;
    };

    rig.block_path(1, NetnsRig::server_address());
    EXPECT_EQ(ask(0), rig.adapter(0).address);
    EXPECT_EQ(ask_once(1), "");
    rig.unblock_path(1, NetnsRig::server_address());
    EXPECT_EQ(ask(1), rig.adapter(1).address);

    rig.set_link_up(0, false);
    // With the link down adapter 0 must fail while adapter 1 goes on answering.
    EXPECT_EQ(ask_once(0), "");
    EXPECT_EQ(ask(1), rig.adapter(1).address);
    rig.set_link_up(0, true);
    EXPECT_EQ(ask(0), rig.adapter(0).address);
}

TEST(NetnsRig, ShapingIsAppliedOrRefusedClearly)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    NetnsRig rig(1);
    const auto qdisc = [&] { return rig.exec_in_pc("/usr/sbin/tc", {"qdisc", "show", "dev", rig.adapter(0).name}).out; };
    brinova::test::LinkShaping rate;
    // 8000 kbit is what tc prints as 8Mbit.
    rate.rate_kbit = 8000;
    rig.set_shaping(0, rate);
    EXPECT_NE(qdisc().find("8Mbit"), std::string::npos) << qdisc();

    WhoAmIServer server(rig.internet(), NetnsRig::server_address());
    const auto ask = [&] {
        return rig.run_in_pc([&] {
            // Index 0 and an empty address pick no adapter, which is enough with only one in the
            // rig.
            return ask_who_am_i(NetnsRig::server_address(), server.port(), 0, {}, nullptr, std::chrono::milliseconds(300));
        });
    };
    brinova::test::LinkShaping lossy;
    lossy.loss_percent = 100;
    // Loss and delay are tried only where the machine can apply them; losing 100 percent must
    // leave the question unanswered.
    if (NetnsRig::can_shape(lossy)) {
        rig.set_shaping(0, lossy);
        EXPECT_EQ(ask(), "");
    }

    brinova::test::LinkShaping delay;
    delay.delay_ms = 20;
    if (NetnsRig::can_shape(delay)) {
        rig.set_shaping(0, delay);
        EXPECT_NE(qdisc().find("netem"), std::string::npos) << qdisc();
    } else {
        // A shaping that cannot be applied has to throw, or a test would go on measuring an
        // unshaped link.
        EXPECT_THROW(rig.set_shaping(0, delay), brinova::test::RigError);
    }

    // Default values clear the shaping: the rate limiter is gone and answers come through again.
    rig.set_shaping(0, {});
    EXPECT_EQ(qdisc().find("tbf"), std::string::npos) << qdisc();
    EXPECT_EQ(ask(), rig.adapter(0).address);
}
