/*
 * Checks the platform helpers that turn Linux network state into the program's own records, by
 * feeding them canned tool output. kLinks and kRoutes go together through build_adapter_records
 * with a DnsServerTable, whose per-link servers come before the global ones; the DnsSources tests
 * fill such a table from the different source formats. The route and capability tests work on
 * plain values, so no network setup is changed. Just the link-file test writes to disk, in a
 * temporary folder of its own.
 */
#include "platform/adapter_query.h"
#include "platform/adapters.h"
#include "platform/dns_servers.h"
#include "platform/privileges.h"
#include "platform/route_metric.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace p = brinova::platform;
using nlohmann::ordered_json;

namespace {

// Trimmed-down `ip -j -d address show` of a machine with loopback, a wired
// adapter with two addresses, Wi-Fi, a dial-up link, an unplugged adapter, a
// VPN tunnel and an adapter without IPv4.
const char* const kLinks = R"([
 {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP","LOWER_UP"],"operstate":"UNKNOWN","link_type":"loopback",
  "addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8}]},
 {"ifindex":2,"ifname":"enp3s0","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],"operstate":"UP","link_type":"ether",
  "addr_info":[{"family":"inet","local":"192.168.1.20","prefixlen":24},{"family":"inet6","local":"fe80::1","prefixlen":64},
               {"family":"inet","local":"192.168.1.21","prefixlen":24}]},
 {"ifindex":3,"ifname":"wlp2s0","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],"operstate":"UP","link_type":"ether",
  "addr_info":[{"family":"inet","local":"10.0.0.5","prefixlen":24}]},
 {"ifindex":4,"ifname":"ppp0","flags":["POINTOPOINT","MULTICAST","NOARP","UP","LOWER_UP"],"operstate":"UNKNOWN",
  "link_type":"ppp","addr_info":[{"family":"inet","local":"100.64.7.9","address":"100.64.0.1","prefixlen":32}]},
 {"ifindex":5,"ifname":"enp4s0","flags":["NO-CARRIER","BROADCAST","MULTICAST","UP"],"operstate":"DOWN","link_type":"ether",
  "addr_info":[{"family":"inet","local":"192.168.7.2","prefixlen":24}]},
 {"ifindex":6,"ifname":"tun0","flags":["POINTOPOINT","MULTICAST","NOARP","UP","LOWER_UP"],"operstate":"UNKNOWN",
  "link_type":"none","linkinfo":{"info_kind":"tun"},"addr_info":[{"family":"inet","local":"10.8.0.2","prefixlen":24}]},
 {"ifindex":7,"ifname":"enp5s0","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],"operstate":"UP","link_type":"ether",
  "addr_info":[{"family":"inet6","local":"fe80::7","prefixlen":64}]}
])";

// The default routes decide gateway and metric. wlp2s0 has two, at 20 and 600, so the lower metric
// wins and both gateways are listed; ppp0 has one without a metric, which counts as 0, and no
// gateway; the blackhole route names no device and must change nothing.
const char* const kRoutes = R"([
 {"dst":"default","gateway":"192.168.1.1","dev":"enp3s0","protocol":"dhcp","metric":100,"flags":[]},
 {"dst":"default","gateway":"10.0.0.1","dev":"wlp2s0","protocol":"static","metric":20,"flags":[]},
 {"dst":"default","nexthops":[{"gateway":"10.0.0.254","dev":"wlp2s0","weight":1},{"dev":"ppp0","weight":1}],"metric":600},
 {"dst":"default","dev":"ppp0","protocol":"boot","scope":"link"},
 {"dst":"192.168.1.0/24","dev":"enp3s0","protocol":"kernel","scope":"link","prefsrc":"192.168.1.20","metric":100},
 {"type":"blackhole","dst":"default","metric":5}
])";

}  // namespace

// Three adapters must drop out: lo as loopback, enp4s0 without a carrier, enp5s0 with IPv6 alone.
// One address comes out as a string, two as an array. AutomaticMetric is false just for wlp2s0,
// whose best route is static; tun0 has no default route, so its metric is null and not 0.
TEST(AdapterQuery, BuildsOneRecordPerConnectedAdapterWithAnAddress)
{
    p::DnsServerTable dns;
    dns.per_link[2] = {"192.168.1.1"};
    dns.global = {"9.9.9.9"};
    // The links text calls wlp2s0 "ether" like a wired card, so this callback is what makes its
    // IfType 71 instead of 6.
    const auto wireless = [](const std::string& name, unsigned) { return name == "wlp2s0"; };
    const auto records = ordered_json::parse(p::build_adapter_records(kLinks, kRoutes, dns, wireless));
    const auto expected = ordered_json::parse(R"([
 {"InterfaceIndex":2,"InterfaceAlias":"enp3s0","IPv4Address":["192.168.1.20","192.168.1.21"],"DNSServers":["192.168.1.1"],
  "AutomaticMetric":true,"InterfaceMetric":100,"Status":"Up","ConnectionState":"Connected","DefaultGateway":"192.168.1.1","IfType":6},
 {"InterfaceIndex":3,"InterfaceAlias":"wlp2s0","IPv4Address":"10.0.0.5","DNSServers":["9.9.9.9"],
  "AutomaticMetric":false,"InterfaceMetric":20,"Status":"Up","ConnectionState":"Connected",
  "DefaultGateway":"10.0.0.1, 10.0.0.254","IfType":71},
 {"InterfaceIndex":4,"InterfaceAlias":"ppp0","IPv4Address":"100.64.7.9","DNSServers":["9.9.9.9"],
  "AutomaticMetric":true,"InterfaceMetric":0,"Status":"Up","ConnectionState":"Connected","DefaultGateway":"","IfType":23},
 {"InterfaceIndex":6,"InterfaceAlias":"tun0","IPv4Address":"10.8.0.2","DNSServers":["9.9.9.9"],
  "AutomaticMetric":true,"InterfaceMetric":null,"Status":"Up","ConnectionState":"Connected","DefaultGateway":"","IfType":131}
])");
    EXPECT_EQ(records, expected) << records.dump(1);
}

TEST(AdapterQuery, NoAdapterGivesNoOutputAndBadToolOutputThrows)
{
    const auto none = [](const std::string&, unsigned) { return false; };
    EXPECT_EQ(p::build_adapter_records("[]", "[]", {}, none), "");
    // A single record comes out as a bare object and not as an array of one, so a reader has to
    // accept both forms.
    const auto one = ordered_json::parse(p::build_adapter_records(
        R"([{"ifindex":9,"ifname":"eth0","flags":["UP","LOWER_UP"],"operstate":"UP","link_type":"ether",
             "addr_info":[{"family":"inet","local":"192.168.5.5"}]}])",
        "[]", {}, none));
    EXPECT_TRUE(one.is_object()) << one.dump();
    // Cut-off JSON and JSON of the wrong shape must both surface as std::runtime_error. The
    // library's own parse error does not derive from that type, so it has to be translated on the
    // way out.
    EXPECT_THROW(p::build_adapter_records("{", "[]", {}, none), std::runtime_error);
    EXPECT_THROW(p::build_adapter_records("[]", R"({"dst":"default"})", {}, none), std::runtime_error);
}

TEST(InterfaceType, LinuxLinkKindsMapOntoTheInterfaceTypeNumbers)
{
    struct Case {
        const char* link_type;
        const char* kind;
        bool wireless;
        int iftype;
    };
    // The kind goes before the link type where it names a tunnel: ether with tun is 131, but ether
    // with veth stays 6. The wireless flag lifts ether to 71, and can, which has no number of its
    // own here, falls to 1.
    const Case cases[] = {
        {"ether", "", false, 6},         {"ether", "veth", false, 6},     {"ether", "", true, 71},
        {"ieee802.11", "", false, 71},   {"ppp", "", false, 23},          {"loopback", "", false, 24},
        {"none", "tun", false, 131},     {"ether", "tun", false, 131},    {"none", "wireguard", false, 131},
        {"sit", "sit", false, 131},      {"gre", "", false, 131},         {"infiniband", "", false, 199},
        {"can", "", false, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p::iftype_from_link(c.link_type, c.kind, c.wireless), c.iftype) << c.link_type << "/" << c.kind;
}

TEST(DnsSources, EachFormatYieldsItsIpv4ServersWithoutLoopbackStubs)
{
    p::DnsServerTable resolved;
    const std::string answer =
        R"x({"type":"a(iiay)","data":[[2,2,[192,168,1,1]],[2,10,[254,128,0,0,0,0,0,0,0,0,0,0,0,0,0,1]],)x"
        R"x([3,2,[10,0,0,1]],[0,2,[9,9,9,9]],[2,2,[192,168,1,1]],[4,2,[127,0,0,53]],[5,2,[1,2,3]],[6,2,[1,2,3,300]]]})x";
    ASSERT_TRUE(p::parse_resolved_dns_json(answer, resolved));
    EXPECT_EQ(resolved.per_link[2], std::vector<std::string>{"192.168.1.1"});
    EXPECT_EQ(resolved.per_link[3], std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(resolved.global, std::vector<std::string>{"9.9.9.9"});
    // Link 4 had just the stub and link 6 just the bad address, so both fall back to the global
    // server.
    EXPECT_EQ(resolved.for_link(4), std::vector<std::string>{"9.9.9.9"});
    EXPECT_EQ(resolved.for_link(6), std::vector<std::string>{"9.9.9.9"});
    p::DnsServerTable broken;
    EXPECT_FALSE(p::parse_resolved_dns_json("not json", broken));

    EXPECT_EQ(p::parse_link_state_dns("# private\nADMIN_STATE=configured\nDNS=10.1.1.1 fe80::1 10.1.1.2 10.1.1.1\nNTP=\n"),
              (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
    // Both loopback entries go, the indented line still counts, and the servers keep the order of
    // the file.
    EXPECT_EQ(p::parse_resolv_conf("# c\nnameserver 127.0.0.53\nnameserver 8.8.4.4\nnameserver ::1\n  nameserver 1.1.1.1 \n"
                                   "search lan\nnameserver 8.8.4.4\n"),
              (std::vector<std::string>{"8.8.4.4", "1.1.1.1"}));
}

TEST(DnsSources, LinkFilesWinOverTheGlobalResolverFile)
{
    const auto dir = std::filesystem::temp_directory_path() / ("brinova-dns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "links");
    // The file's name is the interface index. Each stream is a temporary that closes at the end of
    // its statement, so the text is in the file before read_dns_servers looks.
    std::ofstream(dir / "links" / "2") << "DNS=10.2.2.2\n";
    std::ofstream(dir / "links" / "notanumber") << "DNS=10.3.3.3\n";
    std::ofstream(dir / "resolv.conf") << "nameserver 10.9.9.9\n";
    p::DnsSources sources{false, (dir / "links").string(), (dir / "resolv.conf").string()};
    const auto table = p::read_dns_servers(sources);
    EXPECT_EQ(table.for_link(2), std::vector<std::string>{"10.2.2.2"});
    EXPECT_EQ(table.for_link(3), std::vector<std::string>{"10.9.9.9"});
    // One entry means that the file notanumber was passed over and not taken as some index.
    EXPECT_EQ(table.per_link.size(), 1U);
    sources.link_state_dir = (dir / "missing").string();
    sources.resolv_conf = (dir / "missing.conf").string();
    const auto empty = p::read_dns_servers(sources);
    EXPECT_TRUE(empty.for_link(2).empty());
    std::filesystem::remove_all(dir);
}

TEST(RouteMetricChange, RewritesOnlyThatInterfacesDefaultRoutes)
{
    using Calls = std::vector<std::vector<std::string>>;
    const std::vector<p::DefaultRoute> routes{
        {2, "eth0", "192.168.1.1", 100, false},
        {2, "eth0", "192.168.1.254", 10, false},
        {3, "wlan0", "10.0.0.1", 600, false},
        {4, "ppp0", "", 50, true},
        // A name may hold characters a command text would read as syntax.
        {5, "lan#1", "10.5.0.1", 20, false},
    };
    const auto fixed = p::metric_change_for_routes(routes, 2, 6, 10, "/usr/sbin/ip");
    EXPECT_EQ(fixed.error, "");
    EXPECT_EQ(fixed.program, "/usr/sbin/ip");
    EXPECT_EQ(fixed.calls, (Calls{{"route", "append", "default", "via", "192.168.1.1", "dev", "eth0", "metric", "10", "proto", "static"},
                                  {"route", "del", "default", "via", "192.168.1.1", "dev", "eth0", "metric", "100"}}));

    // No metric means automatic: type 23 gets 700 and the route is marked boot, where a fixed
    // metric marks it static. build_adapter_records derives AutomaticMetric from that same mark.
    // An empty gateway leaves out the via pair.
    const auto automatic = p::metric_change_for_routes(routes, 4, 23, std::nullopt, "/usr/sbin/ip");
    EXPECT_EQ(automatic.calls, (Calls{{"route", "append", "default", "dev", "ppp0", "metric", "700", "proto", "boot"},
                                      {"route", "del", "default", "dev", "ppp0", "metric", "50"}}));

    // Each name is one argument of its own call: nothing after a "#" is lost.
    const auto odd_name = p::metric_change_for_routes(routes, 5, 6, 30, "/usr/sbin/ip");
    EXPECT_EQ(odd_name.calls, (Calls{{"route", "append", "default", "via", "10.5.0.1", "dev", "lan#1", "metric", "30", "proto", "static"},
                                     {"route", "del", "default", "via", "10.5.0.1", "dev", "lan#1", "metric", "20"}}));

    // Type 71 gets 600 automatically and the route has that already. Nothing to do is a success
    // with no calls, unlike interface 9 below, which has no default route and sets error.
    const auto unchanged = p::metric_change_for_routes(routes, 3, 71, std::nullopt, "/usr/sbin/ip");
    EXPECT_EQ(unchanged.error, "");
    EXPECT_TRUE(unchanged.calls.empty());

    const auto none = p::metric_change_for_routes(routes, 9, 6, 10, "/usr/sbin/ip");
    EXPECT_EQ(none.error, "接口 9 没有 IPv4 默认路由");
}

TEST(Privileges, NetworkAdminNeedsBothCapabilities)
{
    struct Case {
        const char* status;
        std::optional<std::uint64_t> caps;
        bool admin;
    };
    // 0x3000 is 0x1000 + 0x2000, and either bit alone is not enough. A readable zero is a value,
    // while text that is not hex gives nullopt, and so does a status with just CapPrm, because the
    // effective set is what counts.
    const Case cases[] = {
        {"Name:\tx\nCapEff:\t0000000000003000\n", 0x3000, true},   // CAP_NET_ADMIN (12) + CAP_NET_RAW (13)
        {"CapEff:\t0000000000001000\n", 0x1000, false},
        {"CapEff:\t0000000000002000\n", 0x2000, false},
        {"CapEff:\t000001ffffffffff\n", 0x1ffffffffffULL, true},
        {"CapEff:\t0000000000000000\n", 0, false},
        {"CapEff:\tzz\n", std::nullopt, false},
        {"CapPrm:\t0000000000003000\n", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto caps = p::parse_effective_capabilities(c.status);
        EXPECT_EQ(caps, c.caps) << c.status;
        EXPECT_EQ(caps && p::capabilities_allow_network_admin(*caps), c.admin) << c.status;
    }
}
