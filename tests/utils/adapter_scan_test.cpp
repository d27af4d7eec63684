#include "utils/network_utils.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using brinova::AdapterFullInfo;
using brinova::AdapterInfo;
using brinova::AdapterScanSources;
using brinova::CommandResult;
using nlohmann::ordered_json;

namespace {

// Collects the module's log lines while alive.
class LogCapture {
public:
    LogCapture()
    {
        _previous = brinova::set_log_sink([this](const std::string& line) { _lines.push_back(line); });
    }
    ~LogCapture() { brinova::set_log_sink(_previous); }
    bool has(const std::string& level, const std::string& text_start) const
    {
        const std::string needle = " - utils.network_utils - " + level + " - " + text_start;
        for (const auto& l : _lines)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
    const std::vector<std::string>& lines() const { return _lines; }

private:
    brinova::LogSink _previous;
    std::vector<std::string> _lines;
};

AdapterFullInfo native_adapter(int index, std::string friendly, std::vector<std::string> ips)
{
    AdapterFullInfo a;
    a.index = index;
    a.iftype = 6;
    a.friendly = std::move(friendly);
    a.ipv4_list = std::move(ips);
    a.dns_servers = {"192.168.9.1"};
    a.gateways = {"192.168.9.1", "192.168.9.254"};
    a.metric = 35;
    return a;
}

brinova::AdapterScanResult scan_with(CommandResult query, std::vector<AdapterFullInfo> native)
{
    AdapterScanSources sources;
    sources.query = [query] { return query; };
    sources.native = [native] { return native; };
    return brinova::scan_network_adapters(sources);
}

std::vector<std::string> aliases(const brinova::AdapterScanResult& r)
{
    std::vector<std::string> out;
    for (const auto& a : r.adapters)
        out.push_back(a.alias);
    return out;
}

const char* const kTwoRecords = R"([
  {"InterfaceIndex": 12, "InterfaceAlias": "以太网", "IPv4Address": "192.168.1.20", "DNSServers": ["192.168.1.1"],
   "AutomaticMetric": true, "InterfaceMetric": 25, "Status": "Up", "ConnectionState": "Connected",
   "DefaultGateway": " 192.168.1.1 ", "IfType": 6},
  {"InterfaceIndex": 15, "InterfaceAlias": "WLAN", "IPv4Address": ["10.0.0.5", "10.0.0.6"], "DNSServers": [],
   "AutomaticMetric": false, "InterfaceMetric": 0, "Status": "Up", "ConnectionState": "Connected",
   "DefaultGateway": "", "IfType": 71}
])";

}  // namespace

TEST(AdapterRecord, ReadsEachFieldWithItsDefaults)
{
    const auto full = brinova::parse_adapter_from_json(ordered_json::parse(kTwoRecords)[1]);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->to_json().dump(),
              R"({"index":15,"alias":"WLAN","ipv4":["10.0.0.5","10.0.0.6"],"dns_servers":[],"is_auto":false,)"
              R"("metric":-1,"iftype":71,"is_ppp":false,"gateway":"","connection_state":"Connected"})");

    const auto empty = brinova::parse_adapter_from_json(ordered_json::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->to_json().dump(),
              R"({"index":-1,"alias":"Unknown","ipv4":"N/A","dns_servers":[],"is_auto":true,)"
              R"("metric":-1,"iftype":-1,"is_ppp":false,"gateway":"","connection_state":""})");
}

TEST(AdapterRecord, DialUpIsTheTypeOrACaseSensitiveNameMatch)
{
    struct Case {
        const char* record;
        bool is_ppp;
    };
    const Case cases[] = {
        {R"({"InterfaceIndex": 1, "IfType": 23, "InterfaceAlias": "x"})", true},
        {R"({"InterfaceIndex": 1, "IfType": 6, "InterfaceAlias": "My Dial-up"})", true},
        {R"({"InterfaceIndex": 1, "IfType": 6, "InterfaceAlias": "my dial-up"})", false},
        {R"({"InterfaceIndex": 1, "InterfaceAlias": "宽带连接"})", true},
        {R"({"InterfaceIndex": 1, "InterfaceAlias": "Broadband"})", true},
        {R"({"InterfaceIndex": 1, "InterfaceAlias": "ppp0"})", false},
        {R"({"InterfaceIndex": 1, "InterfaceAlias": "PPPoE"})", true},
    };
    for (const auto& c : cases) {
        const auto r = brinova::parse_adapter_from_json(ordered_json::parse(c.record));
        ASSERT_TRUE(r) << c.record;
        EXPECT_EQ(r->is_ppp, c.is_ppp) << c.record;
    }
}

TEST(AdapterRecord, UnreadableRecordsAreSkippedWithAWarning)
{
    const char* const cases[] = {
        R"({"InterfaceIndex": null})",
        R"({"InterfaceIndex": "twelve"})",
        R"({"InterfaceIndex": 3, "InterfaceMetric": "high"})",
        R"({"InterfaceIndex": 3, "IfType": [6]})",
        R"(42)",
        R"("text")",
    };
    for (const char* c : cases) {
        LogCapture log;
        EXPECT_FALSE(brinova::parse_adapter_from_json(ordered_json::parse(c))) << c;
        EXPECT_TRUE(log.has("WARNING", "解析网卡信息出错: ")) << c;
    }
}

TEST(DnsServerField, KeepsDistinctValidDottedQuadsAsWritten)
{
    struct Case {
        const char* raw;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {R"("8.8.8.8; 1.1.1.1,8.8.8.8 , 300.1.1.1,fe80::1")", {"8.8.8.8", "1.1.1.1"}},
        {R"(["010.001.002.003", " 9.9.9.9 ", 5, "1.2.3", "1.2.3.4.5", "9.9.9.9"])", {"010.001.002.003", "9.9.9.9"}},
        {R"("")", {}},
        {R"(null)", {}},
        {R"(0)", {}},
        {R"([])", {}},
        {R"("1.2.3.-4,1.2.3.4")", {"1.2.3.4"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(brinova::normalize_dns_servers(ordered_json::parse(c.raw)), c.expected) << c.raw;
}

TEST(AdapterScanMerge, QueryRecordsComeFirstAndNativeOnlyAdaptersFollow)
{
    LogCapture log;
    auto ppp = native_adapter(23, "", {"100.64.1.7", "100.64.1.8"});
    ppp.iftype = 23;
    ppp.is_ppp = true;
    ppp.gateways = {};
    const auto r = scan_with({true, kTwoRecords}, {native_adapter(15, "WLAN native copy", {"10.9.9.9"}), ppp});
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(aliases(r), (std::vector<std::string>{"以太网", "WLAN", "Adapter-23"}));
    EXPECT_EQ(r.adapters[0].gateway, "192.168.1.1");
    EXPECT_EQ(r.adapters[1].ipv4, ordered_json::parse(R"(["10.0.0.5","10.0.0.6"])"));
    EXPECT_EQ(r.adapters[2].to_json().dump(),
              R"({"index":23,"alias":"Adapter-23","ipv4":"100.64.1.7, 100.64.1.8","dns_servers":["192.168.9.1"],)"
              R"("is_auto":true,"metric":35,"iftype":23,"is_ppp":true,"gateway":"","connection_state":"Connected"})");
    EXPECT_TRUE(log.has("INFO", "[PS] 网卡: WLAN (Index: 15, IPv4: 10.0.0.5, 10.0.0.6, PPP: False)"));
    EXPECT_TRUE(log.has("INFO", "[Native] 补全网卡: Adapter-23 (Index: 23, IPv4: 100.64.1.7, PPP: True)"));
    EXPECT_TRUE(log.has("INFO", "共发现 3 个可用网卡（含 PPP）"));
}

TEST(AdapterScanMerge, QueryOutputShapes)
{
    struct Case {
        const char* what;
        CommandResult query;
        std::vector<std::string> expected;
        const char* warning;  // a warning that must be logged, or ""
    };
    const std::vector<AdapterFullInfo> native{native_adapter(7, "eth-native", {"192.168.9.7"})};
    const Case cases[] = {
        {"one object", {true, R"({"InterfaceIndex": 3, "InterfaceAlias": "eth0"})"}, {"eth0", "eth-native"}, ""},
        {"null in capitals", {true, "NULL"}, {"eth-native"}, "PowerShell 扫描未返回有效数据，将依赖原生枚举补全: NULL"},
        {"empty output", {true, ""}, {"eth-native"}, "PowerShell 扫描未返回有效数据"},
        {"not JSON", {true, "[{"}, {"eth-native"}, "PowerShell 输出 JSON 解析失败，将仅依赖原生枚举: "},
        {"a JSON text", {true, R"("eth0")"}, {"eth-native"}, ""},
        {"elements that are not records",
         {true, R"([7, {"InterfaceIndex": 3, "InterfaceAlias": "eth0"}, "x"])"}, {"eth0", "eth-native"},
         "解析网卡信息出错: "},
        {"same index twice",
         {true, R"([{"InterfaceIndex": 3, "InterfaceAlias": "a"}, {"InterfaceIndex": 3, "InterfaceAlias": "b"}])"},
         {"a", "eth-native"}, ""},
        {"native index already reported",
         {true, R"({"InterfaceIndex": 7, "InterfaceAlias": "from query"})"}, {"from query"}, ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const auto r = scan_with(c.query, native);
        EXPECT_TRUE(r.success) << c.what;
        EXPECT_EQ(aliases(r), c.expected) << c.what;
        if (*c.warning) {
            EXPECT_TRUE(log.has("WARNING", c.warning)) << c.what;
        }
    }
}

TEST(AdapterScanMerge, FailsOnlyWhenNeitherEngineFindsAnything)
{
    {
        LogCapture log;
        const std::string missing = "执行 PowerShell 命令出错: not_found: 未找到 ip 命令";
        const auto r = scan_with({false, missing}, {});
        EXPECT_FALSE(r.success);
        EXPECT_TRUE(r.adapters.empty());
        EXPECT_EQ(r.message, "PowerShell 执行失败且原生枚举无结果: " + missing);
        EXPECT_TRUE(log.has("ERROR", r.message));
    }
    {
        LogCapture log;
        const auto r = scan_with({false, "PowerShell 命令执行超时（15s）"},
                                 {native_adapter(4, "a", {"192.168.9.4"}), native_adapter(5, "b", {"192.168.9.5"})});
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.message, "");
        EXPECT_EQ(aliases(r), (std::vector<std::string>{"a", "b"}));
        EXPECT_TRUE(log.has("WARNING", "PowerShell 扫描未返回有效数据，将依赖原生枚举补全: PowerShell 命令执行超时（15s）"));
    }
    {
        const auto r = scan_with({true, ""}, {});
        EXPECT_TRUE(r.success);
        EXPECT_TRUE(r.adapters.empty());
    }
    {
        // A native engine that fails keeps what the query found.
        LogCapture log;
        AdapterScanSources sources;
        sources.query = [] { return CommandResult{true, R"({"InterfaceIndex": 3, "InterfaceAlias": "eth0"})"}; };
        sources.native = []() -> std::vector<AdapterFullInfo> { throw std::runtime_error("netlink gone"); };
        const auto r = brinova::scan_network_adapters(sources);
        EXPECT_TRUE(r.success);
        EXPECT_EQ(aliases(r), std::vector<std::string>{"eth0"});
        EXPECT_TRUE(log.has("WARNING", "原生枚举补全失败（不影响已扫描结果）: netlink gone"));
    }
    {
        LogCapture log;
        AdapterScanSources sources;
        sources.query = []() -> CommandResult { throw std::runtime_error("boom"); };
        sources.native = [] { return std::vector<AdapterFullInfo>{}; };
        const auto r = brinova::scan_network_adapters(sources);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, "扫描网卡时发生异常: runtime_error: boom");
    }
}

TEST(AdapterScanMerge, LongQueryFailureIsCutToItsFirst120Characters)
{
    LogCapture log;
    const auto repeat = [](int n) {
        std::string t;
        for (int i = 0; i < n; ++i)
            t += "错";
        return t;
    };
    scan_with({false, repeat(130)}, {native_adapter(4, "a", {"192.168.9.4"})});
    const std::string prefix = "PowerShell 扫描未返回有效数据，将依赖原生枚举补全: ";
    bool found = false;
    for (const auto& line : log.lines())
        if (line.find(prefix) != std::string::npos) {
            found = true;
            EXPECT_EQ(line.substr(line.find(prefix) + prefix.size()), repeat(120));
        }
    EXPECT_TRUE(found);
}

TEST(SystemCommandRunner, ReportsExitCodesTimeOutsAndMissingPrograms)
{
    LogCapture log;
    const auto sh = brinova::platform::find_system_tool("sh");
    EXPECT_EQ(brinova::run_system_command(sh, {"-c", "echo '  out  '; echo err >&2"}), (CommandResult{true, "out"}));
    EXPECT_EQ(brinova::run_system_command(sh, {"-c", "echo out; echo ' err ' >&2; exit 3"}), (CommandResult{false, "err"}));
    EXPECT_TRUE(log.has("WARNING", "PowerShell 命令执行返回非零状态码 3: err"));
    EXPECT_EQ(brinova::run_system_command(sh, {"-c", "echo only-out; exit 2"}), (CommandResult{false, "only-out"}));
    EXPECT_EQ(brinova::run_system_command(sh, {"-c", "sleep 5"}, 1), (CommandResult{false, "PowerShell 命令执行超时（1s）"}));
    EXPECT_TRUE(log.has("ERROR", "PowerShell 命令执行超时（1s）"));
    const auto missing = brinova::run_system_command("/nonexistent/tool", {});
    EXPECT_FALSE(missing.first);
    EXPECT_EQ(missing.second.rfind("执行 PowerShell 命令出错: ", 0), 0U) << missing.second;
}
