/*
 * Checks how an enumerated list of adapters becomes scan records and log lines, and how the
 * outcome of a system command becomes a success flag with a text. One made-up machine, built by
 * sample_listing, feeds both adapter_records directly and scan_network_adapters through the
 * replaceable sources.list, so the host's real adapters play no part. Records are compared as text
 * made by describe. Log lines reach a test only while its LogCapture holds the sink, so the
 * capture is made before the code under test runs. The command cases run a real shell.
 */
#include "utils/network_utils.h"

#include "platform/process.h"
#include "support/ipv4_list.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using brinova::AdapterInfo;
using brinova::AdapterScanSources;
using brinova::CommandResult;
using brinova::test::ipv4s;
namespace p = brinova::platform;

namespace {

// Collects the module's log lines while alive.
class LogCapture {
public:
    // The sink keeps a pointer to this object, so a capture must stay where it was built until it
    // is destroyed.
    LogCapture()
    {
        _previous = brinova::set_log_sink([this](const std::string& line) { _lines.push_back(line); });
    }
    // Captures that overlap must end in reverse order; otherwise the last to end would put back a
    // sink that points to a destroyed capture.
    ~LogCapture() { brinova::set_log_sink(_previous); }
    bool has(const std::string& level, const std::string& text_start) const
    {
        // Anything before the module name, such as a time stamp, is ignored, and the text may be
        // just the beginning of the message.
        const std::string needle = " - utils.network_utils - " + level + " - " + text_start;
        for (const auto& l : _lines)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }

private:
    brinova::LogSink _previous;
    std::vector<std::string> _lines;
};

// An interface that is switched on, has carrier and is up, unless changed after.
p::SystemAdapter link(unsigned index, std::string name, int iftype, const std::string& ipv4)
{
    p::SystemAdapter a;
    a.index = index;
    a.name = std::move(name);
    a.iftype = iftype;
    // The flags are separate on purpose: the sample clears up alone for links that are not up, and
    // up together with lower_up for the unplugged one, while admin_up stays set.
    a.up = a.admin_up = a.lower_up = true;
    a.ipv4 = ipv4s(ipv4);
    return a;
}

// An empty list gives an empty text, which describe shows as "[]".
std::string text_of(const brinova::Ipv4List& list)
{
    std::string out;
    for (const auto& a : list)
        out += (out.empty() ? "" : " ") + a.to_string();
    return out;
}

// One line per record with every field, so a table can say what a scan gives.
std::string describe(const AdapterInfo& r)
{
    // The dial-up flag appears as the word ppp between type and state, so "type 1 ppp Connected"
    // and "type 1 Connected" differ in that flag alone.
    return r.alias + " #" + std::to_string(r.index) + " ip[" + text_of(r.ipv4) + "] dns[" + text_of(r.dns_servers) +
           "] gw[" + text_of(r.gateways) + "] metric " + std::to_string(r.metric) + (r.is_auto ? " auto" : " fixed") +
           " type " + std::to_string(r.iftype) + (r.is_ppp ? " ppp " : " ") + r.connection_state;
}

// A machine with loopback, a wired adapter with two addresses, Wi-Fi whose
// default route was pinned by hand, a dial-up link whose route has no metric,
// an unplugged adapter, a VPN tunnel, an adapter without IPv4 and adapters
// that are not up: one a dial-up link by its name, one not.
p::AdapterListing sample_listing()
{
    p::AdapterListing listing;
    listing.ok = true;
    auto& l = listing.adapters;
    // Up and with an address, so nothing but being loopback can keep it out of the records.
    l.push_back(link(1, "lo", p::kIfTypeSoftwareLoopback, "127.0.0.1"));
    l.push_back(link(2, "enp3s0", p::kIfTypeEthernet, "192.168.1.20, 192.168.1.21"));
    l.back().gateways = ipv4s("192.168.1.1");
    l.back().metric = 100;
    l.push_back(link(3, "wlp2s0", p::kIfTypeWireless, "10.0.0.5"));
    l.back().gateways = ipv4s("10.0.0.1, 10.0.0.254");
    l.back().metric = 20;
    l.back().fixed_metric = true;
    l.push_back(link(4, "ppp0", p::kIfTypePpp, "100.64.7.9"));
    l.back().metric = 0;
    l.push_back(link(5, "enp4s0", p::kIfTypeEthernet, "192.168.7.2"));
    l.back().up = l.back().lower_up = false;
    l.push_back(link(6, "tun0", p::kIfTypeTunnel, "10.8.0.2"));
    // Up, but the empty text yields no address, and that alone drops it.
    l.push_back(link(7, "enp5s0", p::kIfTypeEthernet, ""));
    l.push_back(link(8, "My Dial-up", p::kIfTypeOther, "100.64.9.9"));
    l.back().up = false;
    // Has an address but is not up, and its name does not suggest dial-up, so it is dropped where
    // the two dial-up names around it are kept.
    l.push_back(link(9, "dormant0", p::kIfTypeWireless, "10.9.0.2"));
    l.back().up = false;
    l.push_back(link(10, "broadband-dial", p::kIfTypeOther, "100.64.10.1"));
    l.back().up = false;
    return listing;
}

}  // namespace

TEST(AdapterRecords, ConnectedAdaptersWithAnAddressThatAreUpOrDialUp)
{
    p::DnsServerTable dns;
    // Only link 2 has servers of its own. They replace the global one rather than adding to it;
    // the other records fall back to 9.9.9.9.
    dns.per_link[2] = ipv4s("192.168.1.1");
    dns.global = ipv4s("9.9.9.9");
    std::vector<std::string> got;
    for (const auto& r : brinova::adapter_records(sample_listing(), dns))
        got.push_back(describe(r));
    // Records keep the order of the listing. Of ten adapters, numbers 1, 5, 7 and 9 drop out,
    // which leaves these six.
    const std::vector<std::string> expected{
        "enp3s0 #2 ip[192.168.1.20 192.168.1.21] dns[192.168.1.1] gw[192.168.1.1] metric 100 auto type 6 Connected",
        "wlp2s0 #3 ip[10.0.0.5] dns[9.9.9.9] gw[10.0.0.1 10.0.0.254] metric 20 fixed type 71 Connected",
        // A default route without a metric reads as no metric.
        "ppp0 #4 ip[100.64.7.9] dns[9.9.9.9] gw[] metric -1 auto type 23 ppp Connected",
        "tun0 #6 ip[10.8.0.2] dns[9.9.9.9] gw[] metric -1 auto type 131 Connected",
        // Not up, but a dial-up link by its name in any case; only the name as
        // written marks the record as dial-up.
        "My Dial-up #8 ip[100.64.9.9] dns[9.9.9.9] gw[] metric -1 auto type 1 ppp Connected",
        "broadband-dial #10 ip[100.64.10.1] dns[9.9.9.9] gw[] metric -1 auto type 1 Connected",
    };
    EXPECT_EQ(got, expected);
}

TEST(AdapterScan, OneEnumerationGivesTheRecordsAndLogsEachOne)
{
    LogCapture log;
    AdapterScanSources sources;
    // Keeps the host's own DNS settings out of the result: the resolver service is not asked and
    // both paths lead nowhere.
    sources.dns.ask_resolved = false;
    sources.dns.link_state_dir = "/nonexistent";
    sources.dns.resolv_conf = "/nonexistent";
    // Records and log lines must come from the same enumeration, since a second one could see a
    // different state of the machine.
    int listings = 0;
    sources.list = [&] {
        ++listings;
        return sample_listing();
    };
    const auto r = brinova::scan_network_adapters(sources);
    EXPECT_EQ(listings, 1);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.message, "");
    ASSERT_EQ(r.adapters.size(), 6U);
    // ip() gives just the first of the two addresses, while gateway() joins both gateways with a
    // comma.
    EXPECT_EQ(r.adapters[0].ip(), "192.168.1.20");
    EXPECT_EQ(r.adapters[1].gateway(), "10.0.0.1, 10.0.0.254");
    EXPECT_TRUE(log.has("INFO", "[netlink] 网卡: enp3s0 (Index: 2, IPv4: 192.168.1.20, 192.168.1.21, PPP: False)"));
    EXPECT_TRUE(log.has("INFO", "[netlink] 网卡: ppp0 (Index: 4, IPv4: 100.64.7.9, PPP: True)"));
    EXPECT_TRUE(log.has("INFO", "共发现 6 个可用网卡（含 PPP）"));

    // An enumeration that works but finds nothing is a success, unlike a failed one, which also
    // returns no adapters.
    sources.list = [] { return p::AdapterListing{true, 0, "", {}}; };
    const auto none = brinova::scan_network_adapters(sources);
    EXPECT_TRUE(none.success);
    EXPECT_TRUE(none.adapters.empty());
}

TEST(AdapterScan, FailsWithTheEnumerationsErrorOrTheKindOfAnEscapedOne)
{
    {
        LogCapture log;
        AdapterScanSources sources;
        // The error text reaches the message; the number 13 does not.
        sources.list = [] { return p::AdapterListing{false, 13, "link dump: Permission denied", {}}; };
        const auto r = brinova::scan_network_adapters(sources);
        EXPECT_FALSE(r.success);
        EXPECT_TRUE(r.adapters.empty());
        EXPECT_EQ(r.message, "netlink 枚举网卡无结果: link dump: Permission denied");
        EXPECT_TRUE(log.has("ERROR", r.message));
    }
    {
        LogCapture log;
        AdapterScanSources sources;
        // The exception must not leave the scan. It becomes a failed result that names the type
        // without its namespace, followed by its text.
        sources.list = []() -> p::AdapterListing { throw std::runtime_error("boom"); };
        const auto r = brinova::scan_network_adapters(sources);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, "扫描网卡时发生异常: runtime_error: boom");
        EXPECT_TRUE(log.has("ERROR", r.message));
    }
}

TEST(SystemCommandRunner, ReportsExitCodesTimeOutsAndMissingPrograms)
{
    LogCapture log;
    const auto sh = brinova::platform::find_system_tool("sh");
    // On success the text is standard output with the outer blanks trimmed, and what went to
    // standard error is left out.
    EXPECT_EQ(brinova::run_system_command(sh, {"-c", "echo '  out  '; echo err >&2"}), (CommandResult{true, "out"}));
    EXPECT_EQ(brinova::run_system_command(sh, {"-c", "echo out; echo ' err ' >&2; exit 3"}), (CommandResult{false, "err"}));
    EXPECT_TRUE(log.has("WARNING", "系统命令执行返回非零状态码 3: err"));
    // Standard error is preferred for a failed command; standard output stands in when that is
    // empty.
    EXPECT_EQ(brinova::run_system_command(sh, {"-c", "echo only-out; exit 2"}), (CommandResult{false, "only-out"}));
    // The third argument is the limit in seconds: 1 is reached long before the sleep of 5 ends.
    EXPECT_EQ(brinova::run_system_command(sh, {"-c", "sleep 5"}, 1), (CommandResult{false, "系统命令执行超时（1s）"}));
    EXPECT_TRUE(log.has("ERROR", "系统命令执行超时（1s）"));
    const auto missing = brinova::run_system_command("/nonexistent/tool", {});
    EXPECT_FALSE(missing.first);
    // A program that cannot be started gives a failed result, not an exception. Only the prefix is
    // compared, because the rest depends on the system's wording.
    EXPECT_EQ(missing.second.rfind("执行系统命令出错: ", 0), 0U) << missing.second;
}
