/*
 * Checks which interface name is picked as a foreign tunnel, first on plain name lists and then on
 * live links and routes, and that the Steam process list is sorted and leaves this process out.
 * The live test needs root: it builds a network namespace with the ip tool and runs the detection
 * from a thread that has entered it.
 */
#include "utils/system_queries.h"

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

using namespace brinova;

TEST(SystemQueries, ForeignTunnelNamesTable)
{
    struct Case { std::vector<std::string> interfaces; const char* expected; };
    // List order decides: with tun0 ahead of wg-VPN the answer is tun0. ppp0 does not count as a
    // tunnel, and names come back in their own spelling.
    const std::array cases{
        Case{{}, ""},
        Case{{"eth0", "wlan0", "ppp0"}, ""},
        Case{{"eth0", "tun0", "wg-VPN"}, "tun0"},
        Case{{"Brinova-Tun"}, "Brinova-Tun"},
        Case{{"eth0", "WireGuard1"}, "WireGuard1"},
        Case{{"tailscale0", "clash"}, "tailscale0"},
        Case{{"enp3s0", "Mihomo"}, "Mihomo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_first_foreign_tunnel(c.interfaces), c.expected);
}

namespace {

// Runs `fn` on a thread that has entered the network namespace `ns`; children it
// starts live there too.
std::string detect_in_namespace(const std::string& ns)
{
    // Stays in place when open or setns fails, so the caller's comparison with "" fails instead of
    // passing as "no tunnel found".
    std::string result = "<not run>";
    // setns moves only the calling thread, so the test's own thread stays in its namespace and
    // nothing has to be switched back.
    std::thread t([&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
            return;
        ::close(fd);
        result = detect_foreign_tun_default_route();
    });
    t.join();
    return result;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

TEST(SystemQueries, ForeignTunnelWithDefaultRouteInOwnNamespace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to create a network namespace";
    const std::string ns = "brnq" + std::to_string(::getpid());
    ASSERT_EQ(sh("ip netns add " + ns), 0);
    // The destructor deletes the namespace even when a failed ASSERT returns early.
    struct Cleanup {
        std::string ns;
        ~Cleanup() { sh("ip netns del " + ns + " 2>/dev/null"); }
    } cleanup{ns};
    const std::string ipn = "ip -n " + ns + " ";
    ASSERT_EQ(sh(ipn + "link add eth7 type veth peer name eth7p && " + ipn + "link set eth7 up && " + ipn +
                 "link set eth7p up && " + ipn + "addr add 10.77.0.2/24 dev eth7 && " + ipn +
                 "route add default via 10.77.0.1 dev eth7"), 0);
    EXPECT_EQ(detect_in_namespace(ns), "");

    // A tunnel-like interface holding a default route in another table counts.
    ASSERT_EQ(sh(ipn + "link add wg-vpn type veth peer name wgp && " + ipn + "link set wg-vpn up && " + ipn +
                 "link set wgp up && " + ipn + "route add default dev wg-vpn table 100"), 0);
    // This link is a veth pair like eth7, so its name is what makes it count. Its route sits in
    // table 100 while eth7 keeps the main table's default, so looking at the main table alone
    // would miss it.
    EXPECT_EQ(detect_in_namespace(ns), "wg-vpn");
}

TEST(SystemQueries, SteamPidsAreSortedAndOnlySteam)
{
    const auto pids = get_steam_pids();
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_EQ(std::find(pids.begin(), pids.end(), static_cast<int>(::getpid())), pids.end());
}
