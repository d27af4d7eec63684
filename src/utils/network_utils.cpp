/*
 * Lists the machine's network adapters and changes their route metrics, turning failures into
 * logged results. get_adapter_full_info and scan_network_adapters start from the same kind of
 * platform listing but filter it differently and fill different records. The metric commands go
 * through set_adapter_metric, which checks its arguments, calls a replaceable runner and words the
 * outcome. The default runner prepares route calls and hands them to run_system_command under one
 * shared deadline. The current runner is shared state, guarded by a mutex.
 */
#include "utils/network_utils.h"

#include "platform/dotted_quad.h"
#include "platform/privileges.h"
#include "platform/process.h"
#include "platform/route_metric.h"
#include "platform/self_path.h"
#include "utils/text_decode.h"
#include "utils/text_util.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace brinova {

namespace {

std::string join(const Ipv4List& addresses)
{
    std::string out;
    for (const auto& a : addresses)
        out += (out.empty() ? "" : ", ") + a.to_string();
    return out;
}

std::vector<std::string> texts_of(const Ipv4List& addresses)
{
    std::vector<std::string> out;
    out.reserve(addresses.size());
    for (const auto& a : addresses)
        out.push_back(a.to_string());
    return out;
}

// The name of an error's kind, for "kind: message" log texts.
std::string kind_name(const std::exception& e)
{
    // Derived types are tested before their bases: system_error is a runtime_error, and
    // invalid_argument and out_of_range are logic_errors. Testing a base first would hide the more
    // exact name.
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

bool contains_any(const std::string& text, std::initializer_list<const char*> words)
{
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
}

// Whether an interface counts as usable for the scan (see adapter_records).
bool is_scan_adapter(const platform::SystemAdapter& a)
{
    if (!a.admin_up || !a.lower_up || a.ipv4.empty())
        return false;
    // The name is lowered first, so the ASCII words here must be in lower case to match. A dial-up
    // link passes without the `up` flag, but it still needs the three conditions above.
    const bool dial_up = a.iftype == platform::kIfTypePpp ||
                         contains_any(ascii_lower(a.name), {"ppp", "宽带", "broadband", "dial"});
    return (a.up && a.iftype != platform::kIfTypeSoftwareLoopback) || dial_up;
}

std::mutex& runner_mutex()
{
    static std::mutex m;
    return m;
}

// The default runner. A preparation error is returned before anything is run, and the first
// failing call ends the sequence with its own result. On success the output of the calls is
// dropped.
CommandResult run_prepared_metric_change(unsigned if_index, std::optional<int> fixed_metric)
{
    const auto cmd = platform::prepare_metric_change(if_index, fixed_metric);
    if (!cmd.error.empty())
        return {false, cmd.error};
    // One change, one 10 s limit, however many route calls it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto& args : cmd.calls) {
        // run_system_command takes whole seconds, so the time left is rounded up: 9.4 s becomes
        // 10. Once the deadline has passed, the floor of 1 still gives each remaining call a
        // second.
        const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
        auto result = run_system_command(cmd.program, args, int(std::max<long long>(left, 1)));
        if (!result.first)
            return result;
    }
    return {true, ""};
}

// Read or replace this only while holding runner_mutex.
MetricCommandRunner& metric_runner()
{
    static MetricCommandRunner runner = run_prepared_metric_change;
    return runner;
}

// Logs the text and returns it, so a caller that only passes this result on must not log it again.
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

std::string AdapterInfo::ip() const
{
    return ipv4.empty() ? std::string() : ipv4.front().to_string();
}

std::string AdapterInfo::gateway() const
{
    return join(gateways);
}

// Flattens the record into texts: DNS servers become a list of strings, the gateways one joined
// string, and only the first IPv4 address is carried over.
std::optional<SelectedNic> selected_nic(const AdapterInfo& adapter)
{
    if (adapter.ipv4.empty())
        return std::nullopt;
    SelectedNic nic;
    nic.index = adapter.index;
    nic.name = adapter.alias;
    nic.ip = adapter.ip();
    nic.dns_servers = texts_of(adapter.dns_servers);
    nic.iftype = adapter.iftype;
    nic.is_ppp = adapter.is_ppp;
    nic.metric = adapter.metric;
    nic.is_auto = adapter.is_auto;
    nic.gateway = adapter.gateway();
    nic.connection_state = adapter.connection_state;
    return nic;
}

// ---- native engine ---------------------------------------------------------

bool is_routable_ipv4(const asio::ip::address_v4& ip)
{
    const auto b = ip.to_bytes();
    // Private ranges such as 10.x and 192.168.x pass. The test on a first byte of 0 also covers
    // the unspecified address 0.0.0.0.
    return !(b[0] == 127 || b[0] == 0 || (b[0] == 169 && b[1] == 254));
}

bool is_routable_ipv4(const std::string& ip)
{
    // Only the first two parts matter, and a value past 255 is simply not one
    // of the excluded ranges.
    const auto quad = platform::read_dotted_quad(ip);
    if (!quad)
        return false;
    const unsigned a = quad->parts[0];
    const unsigned b = quad->parts[1];
    return !(a == 127 || a == 0 || (a == 169 && b == 254));
}

std::vector<AdapterFullInfo> get_adapter_full_info(const platform::DnsSources& dns)
{
    std::vector<AdapterFullInfo> result;
    try {
        const auto listing = platform::list_system_adapters(true);
        // The caller gets the same empty list as for a machine with no usable adapter; only the
        // log tells the two apart.
        if (!listing.ok) {
            network_logger().warning("get_adapter_full_info: netlink 返回 " + std::to_string(listing.error_code));
            return result;
        }
        const auto servers = platform::read_dns_servers(dns);
        int ppp = 0;
        for (const auto& a : listing.adapters) {
            if (!a.up || a.index == 0 || a.iftype == platform::kIfTypeSoftwareLoopback || a.iftype == platform::kIfTypeTunnel)
                continue;
            AdapterFullInfo info;
            std::copy_if(a.ipv4.begin(), a.ipv4.end(), std::back_inserter(info.ipv4_list),
                         [](const auto& ip) { return is_routable_ipv4(ip); });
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
            network_logger().warning("netlink 返回错误码 " + std::to_string(listing.error_code));
            return {};
        }
        for (const auto& a : listing.adapters) {
            if (!a.up || a.index == 0)
                continue;
            // When two adapters hold the same address, the later one in the listing overwrites the
            // earlier.
            for (const auto& ip : a.ipv4)
                map[ip.to_string()] = static_cast<int>(a.index);
        }
        network_logger().info("netlink 解析出 " + std::to_string(map.size()) + " 个 IPv4->IfIndex 映射");
    } catch (const std::exception& e) {
        network_logger().error("netlink 调用异常: " + kind_name(e) + ": " + e.what());
    }
    return map;
}

std::optional<int> resolve_if_index(const std::string& ipv4, std::optional<int> fallback)
{
    if (ipv4.empty())
        return fallback;
    // Each call enumerates the system anew, so to look up many addresses, take the map once
    // instead. The match is on the exact text that to_string writes. A failed enumeration gives an
    // empty map and so ends in the fallback.
    const auto map = get_adapter_if_indices();
    const auto it = map.find(ipv4);
    return it == map.end() ? fallback : std::optional<int>(it->second);
}

// ---- command runner --------------------------------------------------------

CommandResult run_system_command(const std::string& program, const std::vector<std::string>& args, int timeout_seconds,
                                 const std::string& stdin_data)
{
    try {
        // Thrown so that a missing program takes the same path, log line and wording as one that
        // could not be started below.
        if (program.empty())
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "系统命令未安装");
        platform::ProcessOptions opts;
        opts.timeout = std::chrono::seconds(std::max(timeout_seconds, 0));
        opts.stdin_data = stdin_data;
        // Keeps command messages untranslated and in UTF-8. set_adapter_metric looks for English
        // phrases in them to recognise missing rights, so a localised message would be classed as
        // a plain failure.
        opts.env_overrides = {{"LC_ALL", "C.UTF-8"}};
        const auto r = platform::run_process(program, args, opts);
        // Tested before the start and exit checks; any output collected up to the timeout is not
        // returned.
        if (r.timed_out) {
            const std::string text = "系统命令执行超时（" + std::to_string(timeout_seconds) + "s）";
            network_logger().error(text);
            return {false, text};
        }
        if (!r.started)
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), r.error);
        const std::string out = strip_whitespace(decode_utf8_lossy(r.out));
        const std::string err = strip_whitespace(decode_utf8_lossy(r.err));
        if (r.exit_code == 0)
            return {true, out};
        // Standard error is preferred; some commands explain a failure only on standard output, so
        // that is the fallback.
        const std::string message = err.empty() ? out : err;
        // With a negative exit_code the signal number is shown negated, so a process ended by
        // signal 9 is reported as -9.
        const int code = r.exit_code >= 0 ? r.exit_code : -r.term_signal;
        network_logger().warning("系统命令执行返回非零状态码 " + std::to_string(code) + ": " + message);
        return {false, message};
    } catch (const std::exception& e) {
        const std::string text = "执行系统命令出错: " + kind_name(e) + ": " + e.what();
        network_logger().error(text);
        return {false, text};
    }
}

// ---- the scan --------------------------------------------------------------

std::vector<AdapterInfo> adapter_records(const platform::AdapterListing& listing, const platform::DnsServerTable& dns)
{
    std::vector<AdapterInfo> records;
    for (const auto& a : listing.adapters) {
        if (!is_scan_adapter(a))
            continue;
        AdapterInfo info;
        info.index = static_cast<int>(a.index);
        info.alias = a.name;
        // Taken unfiltered, unlike in get_adapter_full_info: an adapter whose only address is
        // link-local still gets a record here.
        info.ipv4 = a.ipv4;
        info.dns_servers = dns.for_link(a.index);
        info.is_auto = !a.fixed_metric;
        // A default route without a metric counts as no metric, as a missing one does.
        info.metric = a.metric > 0 ? a.metric : -1;
        info.iftype = a.iftype > 0 ? a.iftype : -1;
        // The record's mark takes the name as written, unlike the filter above.
        info.is_ppp = info.iftype == platform::kIfTypePpp || contains_any(info.alias, {"PPP", "宽带", "Broadband", "Dial"});
        info.gateways = a.gateways;
        info.connection_state = "Connected";
        records.push_back(std::move(info));
    }
    return records;
}

AdapterScanResult scan_network_adapters(const AdapterScanSources& sources)
{
    try {
        // A supplied list function replaces the system enumeration entirely; the DNS sources are
        // passed on separately below.
        const auto listing = sources.list ? sources.list() : platform::list_system_adapters(true);
        if (!listing.ok) {
            const std::string message = "netlink 枚举网卡无结果: " + listing.error;
            network_logger().error(message);
            return {false, {}, message};
        }
        // The DNS servers cost a question to the system's resolver: only asked
        // for when there is an adapter to give them to.
        const bool any = std::any_of(listing.adapters.begin(), listing.adapters.end(), is_scan_adapter);
        // adapter_records applies the same is_scan_adapter test, so the empty table is used only
        // when no record will be made. If the two tests differed, records could silently lack
        // their servers.
        auto records = adapter_records(listing, any ? platform::read_dns_servers(sources.dns) : platform::DnsServerTable{});
        for (const auto& r : records)
            network_logger().info("[netlink] 网卡: " + r.alias + " (Index: " + std::to_string(r.index) +
                                  ", IPv4: " + join(r.ipv4) + ", PPP: " + truth(r.is_ppp) + ")");
        network_logger().info("共发现 " + std::to_string(records.size()) + " 个可用网卡（含 PPP）");
        // Finding no usable adapter is still a success, with an empty list. Failure means that the
        // enumeration reported an error or something threw.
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
        // A reported error is only logged; the answer that came with it is still returned. Only an
        // exception forces false.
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
    // False is returned both here and when the request fails, so a caller that must tell the cases
    // apart has to ask is_admin itself. True says that the request was made, not that rights were
    // granted.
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
        network_logger().info("已发起 pkexec 提权请求，程序将重新启动...");
        return true;
    } catch (const std::exception& e) {
        network_logger().error(std::string("pkexec 提权失败: ") + e.what());
        return false;
    }
}

// ---- metric commands -------------------------------------------------------

MetricCommandRunner set_metric_command_runner(MetricCommandRunner runner)
{
    std::lock_guard lock(runner_mutex());
    auto previous = std::move(metric_runner());
    // The slot is refilled under the same lock that emptied it, and an empty runner is swapped for
    // the default. set_adapter_metric therefore never copies an empty function.
    metric_runner() = runner ? std::move(runner) : MetricCommandRunner(run_prepared_metric_change);
    return previous;
}

CommandResult set_adapter_metric(long long if_index, std::optional<long long> metric, bool auto_metric)
{
    try {
        // The upper bound protects the cast to a 32-bit unsigned below: 4294967296 would otherwise
        // wrap to 0 and name a different interface.
        if (if_index <= 0 || if_index > UINT32_MAX)
            return metric_failure("无效的接口索引: " + std::to_string(if_index));
        // In automatic mode the metric is ignored, whatever it holds. Otherwise this check is what
        // makes the later dereferences of metric valid and its cast to int lossless.
        if (!auto_metric && (!metric || *metric < 1 || *metric > 9999))
            return metric_failure("当禁用自动跃点时，跃点数必须为 1-9999 之间的整数，得到: " +
                                  (metric ? std::to_string(*metric) : std::string("None")));
        const std::string index = std::to_string(if_index);
        const std::string action = auto_metric ? "恢复接口 " + index + " 为自动跃点模式"
                                               : "设置接口 " + index + " 的跃点数为 " + std::to_string(*metric);
        network_logger().info("执行操作: " + action);
        MetricCommandRunner runner;
        {
            // Only the copy is made under the lock. The call itself may take seconds, and running
            // it unlocked keeps set_metric_command_runner from waiting and lets a runner replace
            // itself without deadlock.
            std::lock_guard lock(runner_mutex());
            runner = metric_runner();
        }
        // An empty optional tells the runner to go back to the automatic metric.
        const auto [ok, output] = runner(static_cast<unsigned>(if_index),
                                         auto_metric ? std::nullopt : std::optional<int>(static_cast<int>(*metric)));
        if (ok) {
            const std::string message = "成功: " + action;
            network_logger().info(message);
            return {true, message};
        }
        // The lowered copy serves the English phrases, while the Chinese word is sought in the
        // output as it came. The match only selects the prefix of the message; the result is a
        // failure either way.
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
    // A fixed metric of 10, the same value that jiggle_adapter_metric uses as its default base.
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
    // A failed entry does not stop the rest. Results follow the input order, one for each entry,
    // and a repeated interface is changed again each time. An empty list returns true with no
    // results.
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
        // The limit is 9998 and not 9999 because the raised value, one higher, must still pass the
        // 1-9999 check in set_adapter_metric.
        if (base_metric < 1 || base_metric > 9998)
            return metric_failure("无效的基准跃点数: " + std::to_string(base_metric));
        const long long raised = base_metric + 1;
        // With the default base of 10, the metric goes to 11 and then back to 10. If this first
        // step fails, there is no wait and no second change.
        const auto [raise_ok, raise_message] = set_adapter_metric(if_index, raised, false);
        if (!raise_ok)
            return {false, "抖动阶段失败: " + raise_message};
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0LL, jiggle_delay_ms)));
        // The interface is left with base_metric as a fixed value; the metric it had before the
        // call is not read. Callers should therefore pass the value they want to remain.
        const auto [restore_ok, restore_message] = set_adapter_metric(if_index, base_metric, false);
        // This prefix tells the caller that the raise had already succeeded, unlike the prefix for
        // a failed first step.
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
    // Nothing is run; the requested state appears only in the message, and each call logs an
    // error.
    return metric_failure("执行失败: 此系统不支持死网关检测 (deadgatewaydetection=" + state + ")，未做任何更改");
}

}  // namespace brinova
