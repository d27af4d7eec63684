#include "utils/network_utils.h"

#include "platform/adapter_query.h"
#include "platform/adapters.h"
#include "platform/privileges.h"
#include "platform/process.h"
#include "platform/route_metric.h"
#include "platform/self_path.h"
#include "utils/text_decode.h"
#include "utils/text_util.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace brinova {

using nlohmann::ordered_json;

namespace {

bool all_digits(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto pos = s.find(sep, start);
        parts.push_back(s.substr(start, pos - start));
        if (pos == std::string::npos)
            return parts;
        start = pos + 1;
    }
}

std::string join(const std::vector<std::string>& items, const char* sep)
{
    std::string out;
    for (const auto& i : items)
        out += (out.empty() ? "" : sep) + i;
    return out;
}

// The name of an error's kind, for "kind: message" log texts.
std::string kind_name(const std::exception& e)
{
    if (dynamic_cast<const ordered_json::parse_error*>(&e))
        return "json_parse_error";
    if (dynamic_cast<const ordered_json::type_error*>(&e))
        return "json_type_error";
    if (dynamic_cast<const ordered_json::exception*>(&e))
        return "json_error";
    if (dynamic_cast<const std::system_error*>(&e))
        return "system_error";
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return "bad_alloc";
    if (dynamic_cast<const std::invalid_argument*>(&e))
        return "invalid_argument";
    if (dynamic_cast<const std::out_of_range*>(&e))
        return "out_of_range";
    if (dynamic_cast<const std::runtime_error*>(&e))
        return "runtime_error";
    if (dynamic_cast<const std::logic_error*>(&e))
        return "logic_error";
    return "exception";
}

const char* truth(bool b)
{
    return b ? "True" : "False";
}

// A JSON value as text, the way a record's reader shows it.
std::string value_text(const ordered_json& v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_boolean())
        return truth(v.get<bool>());
    if (v.is_null())
        return "None";
    if (v.is_array()) {
        std::vector<std::string> items;
        for (const auto& e : v)
            items.push_back(value_text(e));
        return join(items, ", ");
    }
    return v.dump();
}

// Whether a field counts as not given: absent values are handled by the
// caller; null, 0, false and "" count as empty.
bool is_empty_value(const ordered_json& v)
{
    return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
           (v.is_string() && v.get<std::string>().empty());
}

// A field converted to an integer: integers, whole-valued numbers, truth
// values and decimal text convert; anything else throws.
int to_int(const ordered_json& v, const char* field)
{
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) {
        const auto n = v.get<long long>();
        if (n < INT32_MIN || n > INT32_MAX)
            throw std::out_of_range(std::string(field) + " 超出范围: " + v.dump());
        return static_cast<int>(n);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d < INT32_MIN || d > INT32_MAX)
            throw std::out_of_range(std::string(field) + " 超出范围: " + v.dump());
        return static_cast<int>(std::trunc(d));
    }
    if (v.is_string()) {
        const std::string t = strip_whitespace(v.get<std::string>());
        const std::string digits = !t.empty() && (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
        if (!all_digits(digits) || digits.size() > 9)
            throw std::invalid_argument(std::string(field) + " 不是整数: " + v.dump());
        return std::stoi(t);
    }
    throw std::invalid_argument(std::string(field) + " 不是整数: " + v.dump());
}

// The first `n` characters (not bytes) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n)
{
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        ++count;
    }
    return text.substr(0, std::min(i, text.size()));
}

bool is_dotted_quad(const std::string& text)
{
    const auto parts = split(text, '.');
    if (parts.size() != 4)
        return false;
    for (const auto& p : parts) {
        if (!all_digits(p))
            return false;
        const auto first = p.find_first_not_of('0');
        if (first != std::string::npos && (p.size() - first > 3 || std::stoi(p.substr(first)) > 255))
            return false;
    }
    return true;
}

std::mutex& runner_mutex()
{
    static std::mutex m;
    return m;
}

CommandResult run_prepared_metric_change(unsigned if_index, std::optional<int> fixed_metric)
{
    const auto cmd = platform::prepare_metric_change(if_index, fixed_metric);
    if (!cmd.error.empty())
        return {false, cmd.error};
    // One change, one 10 s limit, however many route calls it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto& args : cmd.calls) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
        auto result = run_system_command(cmd.program, args, int(std::max<long long>(left, 1)));
        if (!result.first)
            return result;
    }
    return {true, ""};
}

MetricCommandRunner& metric_runner()
{
    static MetricCommandRunner runner = run_prepared_metric_change;
    return runner;
}

CommandResult metric_failure(const std::string& message)
{
    network_logger().error(message);
    return {false, message};
}

}  // namespace

const Logger& network_logger()
{
    static const Logger logger("utils.network_utils");
    return logger;
}

// ---- adapter records -------------------------------------------------------

ordered_json AdapterInfo::to_json() const
{
    ordered_json j;
    j["index"] = index;
    j["alias"] = alias;
    j["ipv4"] = ipv4;
    j["dns_servers"] = dns_servers;
    j["is_auto"] = is_auto;
    j["metric"] = metric;
    j["iftype"] = iftype;
    j["is_ppp"] = is_ppp;
    j["gateway"] = gateway;
    j["connection_state"] = connection_state;
    return j;
}

std::vector<std::string> AdapterInfo::ipv4_texts() const
{
    std::vector<std::string> out;
    const auto add = [&](const std::string& text) {
        for (const auto& piece : split(text, ',')) {
            const auto t = strip_whitespace(piece);
            if (!t.empty())
                out.push_back(t);
        }
    };
    if (ipv4.is_array()) {
        for (const auto& e : ipv4)
            add(value_text(e));
    } else if (ipv4.is_string()) {
        add(ipv4.get<std::string>());
    }
    return out;
}

bool AdapterInfo::is_auto_metric() const
{
    return !is_empty_value(is_auto) && !(is_auto.is_array() && is_auto.empty()) && !(is_auto.is_object() && is_auto.empty());
}

// ---- native engine ---------------------------------------------------------

bool is_routable_ipv4(const std::string& ip)
{
    if (ip.empty())
        return false;
    const auto parts = split(ip, '.');
    if (parts.size() != 4 || !std::all_of(parts.begin(), parts.end(), all_digits))
        return false;
    // Long digit runs would overflow; only the first two octets matter and a
    // value past 255 is simply not one of the excluded ranges.
    const auto value = [](const std::string& p) { return p.size() > 4 ? 9999 : std::stoi(p); };
    const int a = value(parts[0]);
    const int b = value(parts[1]);
    if (a == 127 || a == 0)
        return false;
    if (a == 169 && b == 254)
        return false;
    return true;
}

std::vector<AdapterFullInfo> get_adapter_full_info(const platform::DnsSources& dns)
{
    std::vector<AdapterFullInfo> result;
    try {
        const auto listing = platform::list_system_adapters(true);
        if (!listing.ok) {
            network_logger().warning("get_adapter_full_info: GetAdaptersAddresses 返回 " + std::to_string(listing.error_code));
            return result;
        }
        const auto servers = platform::read_dns_servers(dns);
        int ppp = 0;
        for (const auto& a : listing.adapters) {
            if (!a.up || a.index == 0 || a.iftype == platform::kIfTypeSoftwareLoopback || a.iftype == platform::kIfTypeTunnel)
                continue;
            AdapterFullInfo info;
            for (const auto& ip : a.ipv4)
                if (is_routable_ipv4(ip))
                    info.ipv4_list.push_back(ip);
            if (info.ipv4_list.empty())
                continue;
            info.index = static_cast<int>(a.index);
            info.iftype = a.iftype;
            info.is_ppp = a.iftype == platform::kIfTypePpp;
            info.friendly = a.name;
            info.dns_servers = servers.for_link(a.index);
            info.gateways = a.gateways;
            info.metric = a.metric;
            ppp += info.is_ppp ? 1 : 0;
            result.push_back(std::move(info));
        }
        network_logger().info("get_adapter_full_info: 枚举到 " + std::to_string(result.size()) + " 个可用网卡（含 PPP=" +
                              std::to_string(ppp) + "）");
    } catch (const std::exception& e) {
        network_logger().error("get_adapter_full_info 调用异常: " + kind_name(e) + ": " + e.what());
    }
    return result;
}

InterfaceIndexMap get_adapter_if_indices()
{
    InterfaceIndexMap map;
    try {
        const auto listing = platform::list_system_adapters(false);
        if (!listing.ok) {
            network_logger().warning("GetAdaptersAddresses 返回错误码 " + std::to_string(listing.error_code));
            return {};
        }
        for (const auto& a : listing.adapters) {
            if (!a.up || a.index == 0)
                continue;
            for (const auto& ip : a.ipv4)
                map[ip] = static_cast<int>(a.index);
        }
        network_logger().info("GetAdaptersAddresses 解析出 " + std::to_string(map.size()) + " 个 IPv4->IfIndex 映射");
    } catch (const std::exception& e) {
        network_logger().error("GetAdaptersAddresses 调用异常: " + kind_name(e) + ": " + e.what());
    }
    return map;
}

std::optional<int> resolve_if_index(const std::string& ipv4, std::optional<int> fallback)
{
    if (ipv4.empty())
        return fallback;
    const auto map = get_adapter_if_indices();
    const auto it = map.find(ipv4);
    return it == map.end() ? fallback : std::optional<int>(it->second);
}

// ---- runner and query engine -----------------------------------------------

CommandResult run_system_command(const std::string& program, const std::vector<std::string>& args, int timeout_seconds,
                                 const std::string& stdin_data)
{
    try {
        if (program.empty())
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "系统命令未安装");
        platform::ProcessOptions opts;
        opts.timeout = std::chrono::seconds(std::max(timeout_seconds, 0));
        opts.stdin_data = stdin_data;
        opts.env_overrides = {{"LC_ALL", "C.UTF-8"}};
        const auto r = platform::run_process(program, args, opts);
        if (r.timed_out) {
            const std::string text = "PowerShell 命令执行超时（" + std::to_string(timeout_seconds) + "s）";
            network_logger().error(text);
            return {false, text};
        }
        if (!r.started)
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), r.error);
        const std::string out = strip_whitespace(decode_utf8_lossy(r.out));
        const std::string err = strip_whitespace(decode_utf8_lossy(r.err));
        if (r.exit_code == 0)
            return {true, out};
        const std::string message = err.empty() ? out : err;
        const int code = r.exit_code >= 0 ? r.exit_code : -r.term_signal;
        network_logger().warning("PowerShell 命令执行返回非零状态码 " + std::to_string(code) + ": " + message);
        return {false, message};
    } catch (const std::exception& e) {
        const std::string text = "执行 PowerShell 命令出错: " + kind_name(e) + ": " + e.what();
        network_logger().error(text);
        return {false, text};
    }
}

CommandResult query_adapter_records(const platform::DnsSources& dns, int timeout_seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    std::vector<std::string> outputs;
    for (const auto& cmd : platform::adapter_query_commands()) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        if (cmd.program.empty()) {
            const std::string text = "执行 PowerShell 命令出错: not_found: 未找到 " + cmd.name + " 命令";
            network_logger().error(text);
            return {false, text};
        }
        if (left.count() <= 0) {
            const std::string text = "PowerShell 命令执行超时（" + std::to_string(timeout_seconds) + "s）";
            network_logger().error(text);
            return {false, text};
        }
        auto [ok, text] = run_system_command(cmd.program, cmd.args, static_cast<int>(left.count()));
        if (!ok)
            return {false, text};
        outputs.push_back(std::move(text));
    }
    try {
        const auto servers = platform::read_dns_servers(dns);
        return {true, platform::build_adapter_records(outputs.at(0), outputs.at(1), servers, platform::is_wireless_interface)};
    } catch (const std::exception& e) {
        const std::string text = "执行 PowerShell 命令出错: " + kind_name(e) + ": " + e.what();
        network_logger().error(text);
        return {false, text};
    }
}

// ---- parsing and the scan --------------------------------------------------

std::vector<std::string> normalize_dns_servers(const ordered_json& raw)
{
    std::vector<std::string> candidates;
    if (raw.is_array()) {
        for (const auto& e : raw)
            candidates.push_back(value_text(e));
    } else if (!is_empty_value(raw) && !(raw.is_object() && raw.empty())) {
        std::string text = value_text(raw);
        std::replace(text.begin(), text.end(), ';', ',');
        candidates = split(text, ',');
    }
    std::vector<std::string> kept;
    for (const auto& c : candidates) {
        const std::string t = strip_whitespace(c);
        if (is_dotted_quad(t) && std::find(kept.begin(), kept.end(), t) == kept.end())
            kept.push_back(t);
    }
    return kept;
}

std::optional<AdapterInfo> parse_adapter_from_json(const ordered_json& adapter_json)
{
    try {
        if (!adapter_json.is_object())
            throw std::invalid_argument("网卡记录不是 JSON 对象: " + adapter_json.dump());
        const auto field = [&](const char* key) -> const ordered_json* {
            const auto it = adapter_json.find(key);
            return it == adapter_json.end() ? nullptr : &*it;
        };
        const auto optional_int = [&](const char* key) {
            const auto* v = field(key);
            return v == nullptr || is_empty_value(*v) ? -1 : to_int(*v, key);
        };
        const auto optional_text = [&](const char* key) {
            const auto* v = field(key);
            return v == nullptr || is_empty_value(*v) ? std::string() : strip_whitespace(value_text(*v));
        };

        AdapterInfo info;
        info.iftype = optional_int("IfType");
        if (const auto* alias = field("InterfaceAlias"))
            info.alias = alias->is_string() ? alias->get<std::string>() : value_text(*alias);
        info.is_ppp = info.iftype == kIfTypePpp;
        for (const char* word : {"PPP", "宽带", "Broadband", "Dial"})
            info.is_ppp = info.is_ppp || info.alias.find(word) != std::string::npos;
        // A null index is an unreadable record, not a missing one.
        if (const auto* index = field("InterfaceIndex"))
            info.index = to_int(*index, "InterfaceIndex");
        if (const auto* ipv4 = field("IPv4Address"))
            info.ipv4 = *ipv4;
        info.dns_servers = normalize_dns_servers(field("DNSServers") ? *field("DNSServers") : ordered_json());
        if (const auto* is_auto = field("AutomaticMetric"))
            info.is_auto = *is_auto;
        info.metric = optional_int("InterfaceMetric");
        info.gateway = optional_text("DefaultGateway");
        info.connection_state = optional_text("ConnectionState");
        return info;
    } catch (const std::exception& e) {
        network_logger().warning(std::string("解析网卡信息出错: ") + e.what());
        return std::nullopt;
    }
}

AdapterScanResult scan_network_adapters(const AdapterScanSources& sources)
{
    try {
        const auto [query_ok, query_text] =
            sources.query ? sources.query() : query_adapter_records(sources.dns, 15);
        std::vector<AdapterInfo> records;
        std::vector<int> seen;
        const auto is_seen = [&](int index) { return std::find(seen.begin(), seen.end(), index) != seen.end(); };

        if (query_ok && !query_text.empty() && ascii_lower(query_text) != "null") {
            ordered_json doc;
            bool parsed = true;
            try {
                doc = ordered_json::parse(query_text);
            } catch (const ordered_json::parse_error& e) {
                parsed = false;
                network_logger().warning(std::string("PowerShell 输出 JSON 解析失败，将仅依赖原生枚举: ") + e.what());
            }
            if (parsed) {
                if (doc.is_object())
                    doc = ordered_json::array({doc});
                if (doc.is_array()) {
                    for (const auto& element : doc) {
                        auto info = parse_adapter_from_json(element);
                        if (!info || is_seen(info->index))
                            continue;
                        seen.push_back(info->index);
                        network_logger().info("[PS] 网卡: " + info->alias + " (Index: " + std::to_string(info->index) +
                                              ", IPv4: " + value_text(info->ipv4) + ", PPP: " + truth(info->is_ppp) + ")");
                        records.push_back(std::move(*info));
                    }
                }
            }
        } else {
            network_logger().warning("PowerShell 扫描未返回有效数据，将依赖原生枚举补全: " + first_chars(query_text, 120));
        }

        try {
            const auto native = sources.native ? sources.native() : get_adapter_full_info(sources.dns);
            for (const auto& n : native) {
                if (is_seen(n.index))
                    continue;
                const std::string display = n.ipv4_list.empty() ? std::string() : n.ipv4_list.front();
                if (display.empty())
                    continue;
                AdapterInfo info;
                info.index = n.index;
                info.alias = n.friendly.empty() ? "Adapter-" + std::to_string(n.index) : n.friendly;
                info.ipv4 = join(n.ipv4_list, ", ");
                info.dns_servers = n.dns_servers;
                info.is_auto = true;
                info.metric = n.metric;
                info.iftype = n.iftype;
                info.is_ppp = n.is_ppp;
                info.gateway = join(n.gateways, ", ");
                info.connection_state = "Connected";
                seen.push_back(n.index);
                network_logger().info("[Native] 补全网卡: " + info.alias + " (Index: " + std::to_string(n.index) +
                                      ", IPv4: " + display + ", PPP: " + truth(n.is_ppp) + ")");
                records.push_back(std::move(info));
            }
        } catch (const std::exception& e) {
            network_logger().warning(std::string("原生枚举补全失败（不影响已扫描结果）: ") + e.what());
        }

        if (!query_ok && records.empty()) {
            const std::string message = "PowerShell 执行失败且原生枚举无结果: " + query_text;
            network_logger().error(message);
            return {false, {}, message};
        }
        network_logger().info("共发现 " + std::to_string(records.size()) + " 个可用网卡（含 PPP）");
        return {true, std::move(records), ""};
    } catch (const std::exception& e) {
        const std::string message = "扫描网卡时发生异常: " + kind_name(e) + ": " + e.what();
        network_logger().error(message);
        return {false, {}, message};
    }
}

// ---- administrator rights --------------------------------------------------

bool is_admin()
{
    try {
        std::string error;
        const bool admin = platform::has_network_admin_rights(&error);
        if (!error.empty())
            network_logger().error("检测管理员权限时出错: " + error);
        return admin;
    } catch (const std::exception& e) {
        network_logger().error(std::string("检测管理员权限时出错: ") + e.what());
        return false;
    }
}

bool elevate_privileges()
{
    if (is_admin()) {
        network_logger().info("程序已以管理员身份运行");
        return false;
    }
    try {
        std::string error;
        const auto exe = platform::current_executable_path();
        if (exe.empty())
            throw std::runtime_error("无法确定当前程序的路径");
        // A refused or dismissed prompt brings the program back to say so.
        if (!platform::request_elevated_start(exe.string(), {}, &error, RIGHTS_REFUSED_FLAG))
            throw std::runtime_error(error);
        network_logger().info("已发起 UAC 提权请求，程序将重新启动...");
        return true;
    } catch (const std::exception& e) {
        network_logger().error(std::string("UAC 提权失败: ") + e.what());
        return false;
    }
}

// ---- metric commands -------------------------------------------------------

MetricCommandRunner set_metric_command_runner(MetricCommandRunner runner)
{
    std::lock_guard lock(runner_mutex());
    auto previous = std::move(metric_runner());
    metric_runner() = runner ? std::move(runner) : MetricCommandRunner(run_prepared_metric_change);
    return previous;
}

CommandResult set_adapter_metric(long long if_index, std::optional<long long> metric, bool auto_metric)
{
    try {
        if (if_index <= 0 || if_index > UINT32_MAX)
            return metric_failure("无效的接口索引: " + std::to_string(if_index));
        if (!auto_metric && (!metric || *metric < 1 || *metric > 9999))
            return metric_failure("当禁用自动跃点时，跃点数必须为 1-9999 之间的整数，得到: " +
                                  (metric ? std::to_string(*metric) : std::string("None")));
        const std::string index = std::to_string(if_index);
        const std::string action = auto_metric ? "恢复接口 " + index + " 为自动跃点模式"
                                               : "设置接口 " + index + " 的跃点数为 " + std::to_string(*metric);
        network_logger().info("执行操作: " + action);
        MetricCommandRunner runner;
        {
            std::lock_guard lock(runner_mutex());
            runner = metric_runner();
        }
        const auto [ok, output] = runner(static_cast<unsigned>(if_index),
                                         auto_metric ? std::nullopt : std::optional<int>(static_cast<int>(*metric)));
        if (ok) {
            const std::string message = "成功: " + action;
            network_logger().info(message);
            return {true, message};
        }
        const std::string lower = ascii_lower(output);
        const bool denied = lower.find("access is denied") != std::string::npos ||
                            lower.find("operation not permitted") != std::string::npos ||
                            output.find("权限") != std::string::npos;
        return metric_failure((denied ? "权限不足（需要管理员权限）: " : "执行失败: ") + output);
    } catch (const std::exception& e) {
        return metric_failure("修改网卡跃点数时发生异常: " + kind_name(e) + ": " + e.what());
    }
}

CommandResult boost_adapter_metric(long long if_index)
{
    return set_adapter_metric(if_index, 10, false);
}

CommandResult reset_adapter_metric(long long if_index)
{
    return set_adapter_metric(if_index, std::nullopt, true);
}

std::pair<bool, std::vector<MetricEntryResult>> batch_set_adapter_metrics(const std::vector<MetricEntry>& adapter_metrics)
{
    bool all_ok = true;
    std::vector<MetricEntryResult> results;
    for (const auto& [if_index, metric, auto_metric] : adapter_metrics) {
        const auto [ok, message] = set_adapter_metric(if_index, metric, auto_metric);
        results.push_back({if_index, ok, message});
        all_ok = all_ok && ok;
    }
    return {all_ok, results};
}

CommandResult jiggle_adapter_metric(long long if_index, long long base_metric, long long jiggle_delay_ms)
{
    try {
        if (if_index <= 0 || if_index > UINT32_MAX)
            return metric_failure("无效的接口索引: " + std::to_string(if_index));
        if (base_metric < 1 || base_metric > 9998)
            return metric_failure("无效的基准跃点数: " + std::to_string(base_metric));
        const long long raised = base_metric + 1;
        const auto [raise_ok, raise_message] = set_adapter_metric(if_index, raised, false);
        if (!raise_ok)
            return {false, "抖动阶段失败: " + raise_message};
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0LL, jiggle_delay_ms)));
        const auto [restore_ok, restore_message] = set_adapter_metric(if_index, base_metric, false);
        if (!restore_ok)
            return {false, "复位阶段失败: " + restore_message};
        const std::string message = "接口 " + std::to_string(if_index) + " 完成跃点微调抖动 (" + std::to_string(base_metric) +
                                    "->" + std::to_string(raised) + "->" + std::to_string(base_metric) + ")";
        network_logger().info(message);
        return {true, message};
    } catch (const std::exception& e) {
        return metric_failure("跃点微调抖动时发生异常: " + kind_name(e) + ": " + e.what());
    }
}

CommandResult set_dead_gateway_detection(bool enabled)
{
    const std::string state = enabled ? "enabled" : "disabled";
    return metric_failure("执行失败: 此系统不支持死网关检测 (deadgatewaydetection=" + state + ")，未做任何更改");
}

}  // namespace brinova
