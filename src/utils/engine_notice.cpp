/*
 * Holds the wording and handling of engine notices in one table and renders them on demand. An
 * engine creates an EngineNotice from a kind and named values; the constructor looks up the
 * severity, and the text is put together only when notice_text is called, so one notice can be
 * shown in either language. The lookups go through row_of, which uses the kind as an index, and
 * the compile-time checks after the table keep that index valid. notice_kept_in_log applies the
 * row's log rule and renders the text only when the rule depends on it. The table is constant, so
 * the lookups share no changing state.
 */
#include "utils/engine_notice.h"

#include "utils/acceleration_log.h"

#include <array>
#include <cstddef>

namespace brinova {

namespace {

// What the acceleration log does with a kind: keep every line, drop every line
// (one connection's or flow's own progress), or keep a relayed line of another
// program only when it reports a failure.
enum class LogRule : std::uint8_t { keep, drop, keep_failures };

// One kind's fixed data. The texts are templates whose {name} parts are filled from the notice's
// fields. Both languages draw on the same fields, so a placeholder used in either text needs a
// field of exactly that name. Filling goes by name, so the order may differ between languages:
// blocked_verify_try puts {nic} before {domain} in Chinese and after {port} in English. The
// pointers refer to string literals, which live as long as the program, so views of them may be
// handed out freely.
struct NoticeRow {
    NoticeKind kind;
    const char* name;
    NoticeSeverity severity;
    LogRule log;
    const char* zh;
    const char* en;
};

using S = NoticeSeverity;
using L = LogRule;
using K = NoticeKind;

// Every kind's texts, in the order of NoticeKind. The Chinese texts are the
// ones the log file keeps; the English ones are what an English interface shows.
constexpr NoticeRow NOTICE_TABLE[] = {
    // ---- the system-proxy engine ----
    {K::proxy_started, "proxy_started", S::info, L::keep,
     "[Brinova] SOCKS5+HTTP 分发引擎已启动 | SOCKS {socks} | HTTP {http} | 参与分流网卡: {nics}",
     "[Brinova] SOCKS5+HTTP dispatch engine started | SOCKS {socks} | HTTP {http} | adapters taking part: {nics}"},
    {K::proxy_stop_received, "proxy_stop_received", S::info, L::keep,
     "[Brinova] 收到停止指令，已强制关闭监听并销毁所有在途连接",
     "[Brinova] Stop command received; listeners force-closed, all connections in flight destroyed"},
    {K::proxy_listen_failed, "proxy_listen_failed", S::error, L::keep,
     "无法监听 {host}:{socks_port} / {http_port} -- {error}",
     "Failed to listen on {host}:{socks_port} / {http_port} -- {error}"},
    {K::proxy_crashed, "proxy_crashed", S::error, L::keep, "代理内核异常退出: {error_kind}: {error}",
     "Proxy engine exited unexpectedly: {error_kind}: {error}"},
    {K::proxy_stopped, "proxy_stopped", S::info, L::keep, "代理已停止", "Proxy stopped"},
    {K::proxy_passthrough_on, "proxy_passthrough_on", S::info, L::drop,
     "[Steam] 已切换为直连保活模式，本地代理仅用于防止 Steam 离线",
     "[Steam] Switched to direct keep-alive mode; the local proxy only keeps Steam online"},
    {K::listener_close_timeout, "listener_close_timeout", S::warning, L::keep,
     "[停止] {listener}监听关闭等待超时，已跳过",
     "[Stop] The {listener} listener did not close in time; no longer waited for"},
    {K::system_resolver_paused, "system_resolver_paused", S::warning, L::keep,
     "[DNS故障切换] 系统解析器无法解析 {domain}（{error}），{seconds} 秒内改经所选网卡解析域名",
     "[DNS failover] The system resolver could not resolve {domain} ({error}); for {seconds} s names are "
     "resolved through the selected adapters"},
    {K::adapter_silent, "adapter_silent", S::warning, L::keep,
     "[故障切换] [{nic}] 连续 {timeouts} 个不同目标建连超时，视为链路中断，暂停分配 {seconds} 秒",
     "[Failover] [{nic}] Connects to {timeouts} different targets in a row timed out; its link counts as down, "
     "no new connections for {seconds} s"},
    {K::adapter_silent_reached_elsewhere, "adapter_silent_reached_elsewhere", S::warning, L::keep,
     "[故障切换] [{nic}] 建连超时，另一网卡却连通了同一目标 {target}，视为链路中断，暂停分配 {seconds} 秒",
     "[Failover] [{nic}] A connect timed out, yet another adapter reached the same target {target}; its link counts "
     "as down, no new connections for {seconds} s"},
    {K::adapter_silent_dns, "adapter_silent_dns", S::warning, L::keep,
     "[故障切换] [{nic}] 域名解析超时，另一网卡却解析了 {domain}，视为链路中断，暂停分配 {seconds} 秒",
     "[Failover] [{nic}] A name look-up timed out, yet another adapter resolved {domain}; its link counts as down, "
     "no new connections for {seconds} s"},

    // ---- the SOCKS5 front end of the system-proxy engine ----
    {K::socks_unresolved, "socks_unresolved", S::warning, L::keep, "[DNS失败] 无法解析域名 {target}: {error}",
     "[DNS failure] Cannot resolve domain {target}: {error}"},
    {K::socks_target_refused, "socks_target_refused", S::warning, L::keep, "[连接失败] {target}:{port}: {error}",
     "[Connect failure] {target}:{port}: {error}"},
    {K::socks_connect_failed, "socks_connect_failed", S::warning, L::keep,
     "[连接失败] 网卡: {nic} -> {target}: {error_kind}: {error}",
     "[Connect failure] Adapter: {nic} -> {target}: {error_kind}: {error}"},
    {K::socks_bind_failed, "socks_bind_failed", S::warning, L::keep,
     "[绑定失败] 网卡: {nic} -> {target}: {error_kind}: {error}",
     "[Bind failure] Adapter: {nic} -> {target}: {error_kind}: {error}"},
    {K::socks_retry, "socks_retry", S::warning, L::keep,
     "[故障切换] [{nic}] 建连失败，正在尝试另一张网卡: {target}:{port}",
     "[Failover] [{nic}] Connect failed, trying another adapter: {target}:{port}"},
    {K::socks_dispatched, "socks_dispatched", S::detail, L::drop,
     "[调度分配] 新连接 -> [{nic}] | 目标: {target}:{port}",
     "[Dispatch] New connection -> [{nic}] | target: {target}:{port}"},
    {K::socks_session_failed, "socks_session_failed", S::warning, L::keep, "[连接异常] {error_kind}: {error}",
     "[Connection error] {error_kind}: {error}"},

    // ---- the HTTP front end of the system-proxy engine ----
    {K::http_unresolved, "http_unresolved", S::warning, L::keep, "[HTTP 连通失败] {target} -- DNS 解析失败: {error}",
     "[HTTP connect failure] {target} -- DNS resolution failed: {error}"},
    {K::http_connect_failed, "http_connect_failed", S::warning, L::keep, "[HTTP 连通失败] {target} -- {error}",
     "[HTTP connect failure] {target} -- {error}"},
    {K::http_retry, "http_retry", S::warning, L::keep,
     "[HTTP 故障切换] [{nic}] 建连失败 ({error_kind})，正在尝试另一张网卡",
     "[HTTP failover] [{nic}] Connect failed ({error_kind}), trying another adapter"},
    {K::http_dispatched, "http_dispatched", S::detail, L::drop,
     "[HTTP 调度分配] 新连接 -> [{nic}] | 目标: {host}({address}):{port}",
     "[HTTP dispatch] New connection -> [{nic}] | target: {host}({address}):{port}"},
    {K::http_session_failed, "http_session_failed", S::warning, L::keep, "[HTTP 连接异常] {error_kind}: {error}",
     "[HTTP connection error] {error_kind}: {error}"},

    // ---- the outbound pool ----
    {K::pool_listen_failed, "pool_listen_failed", S::error, L::keep, "多端口出站池监听失败: {error}",
     "Multi-port outbound pool failed to listen: {error}"},
    {K::pool_port_fallback, "pool_port_fallback", S::warning, L::keep,
     "[出站池] 本地端口 {port} 不可用（{error}），{channel} 已自动改用 {actual}",
     "[Outbound pool] Local port {port} is not available ({error}); {channel} uses {actual} instead"},
    {K::pool_dns_preflight_result, "pool_dns_preflight_result", S::info, L::keep, "[出站池][DNS预检] {detail}",
     "[Outbound pool][DNS preflight] {detail}"},
    {K::pool_dns_preflight_failed, "pool_dns_preflight_failed", S::error, L::keep,
     "多端口出站池 DNS 预检失败：至少一张已选网卡无法完成域名解析，已取消 TUN 接管",
     "Multi-port outbound pool DNS preflight failed: at least one selected adapter cannot resolve names; the TUN "
     "takeover was cancelled"},
    {K::pool_ready, "pool_ready", S::info, L::keep,
     "[出站池] 三通道已就绪 | 有线 {host}:{ethernet} | 无线 {host}:{wifi} | 聚合 {host}:{aggregation}",
     "[Outbound pool] Three channels ready | wired {host}:{ethernet} | wireless {host}:{wifi} | aggregation "
     "{host}:{aggregation}"},
    {K::pool_dns_plan, "pool_dns_plan", S::info, L::keep, "[出站池][DNS] DoH优先 {doh} | 53兜底 {port53}",
     "[Outbound pool][DNS] DoH first {doh} | port 53 fallback {port53}"},
    {K::pool_stop_received, "pool_stop_received", S::info, L::keep, "[出站池] 收到停止指令，已关闭三通道并清理在途连接",
     "[Outbound pool] Stop command received; the three channels are closed and connections in flight cleared"},
    {K::pool_crashed, "pool_crashed", S::error, L::keep, "多端口出站池异常退出: {error_kind}: {error}",
     "Multi-port outbound pool exited unexpectedly: {error_kind}: {error}"},
    {K::pool_stopped, "pool_stopped", S::info, L::keep, "多端口出站池已停止", "Multi-port outbound pool stopped"},

    // ---- a channel of the pool ----
    {K::pool_unresolved, "pool_unresolved", S::warning, L::keep,
     "[出站池-{channel}][DNS失败] {nic} -> {target}: {error_kind}: {error}",
     "[Outbound pool-{channel}][DNS failure] {nic} -> {target}: {error_kind}: {error}"},
    {K::pool_target_refused, "pool_target_refused", S::warning, L::keep,
     "[出站池-{channel}][连通失败] {target}:{port} ({address}) | {error}",
     "[Outbound pool-{channel}][Connect failure] {target}:{port} ({address}) | {error}"},
    {K::pool_dispatched, "pool_dispatched", S::detail, L::drop,
     "[出站池-{channel}][TCP] {nic} -> {target}:{port} ({address})",
     "[Outbound pool-{channel}][TCP] {nic} -> {target}:{port} ({address})"},
    {K::pool_connect_failed, "pool_connect_failed", S::warning, L::keep,
     "[出站池-{channel}][连通失败] {nic} -> {target}:{port} ({address}) | {error_kind}: {error}",
     "[Outbound pool-{channel}][Connect failure] {nic} -> {target}:{port} ({address}) | {error_kind}: {error}"},
    {K::pool_bind_failed, "pool_bind_failed", S::warning, L::keep,
     "[出站池-{channel}][绑定失败] {nic} -> {target}:{port} ({address}) | {error_kind}: {error}",
     "[Outbound pool-{channel}][Bind failure] {nic} -> {target}:{port} ({address}) | {error_kind}: {error}"},
    {K::pool_retry, "pool_retry", S::warning, L::keep,
     "[出站池-{channel}][故障切换] [{nic}] 建连失败，正在尝试另一张网卡",
     "[Outbound pool-{channel}][Failover] [{nic}] Connect failed, trying another adapter"},
    {K::pool_failover_succeeded, "pool_failover_succeeded", S::detail, L::drop,
     "[出站池-{channel}][故障切换成功] {nic} -> {connected} | {target}:{port}",
     "[Outbound pool-{channel}][Failover succeeded] {nic} -> {connected} | {target}:{port}"},
    {K::pool_adapter_silent, "pool_adapter_silent", S::warning, L::keep,
     "[出站池-{channel}][故障切换] [{nic}] 连续 {timeouts} 个不同目标建连超时，视为链路中断，暂停分配 {seconds} 秒",
     "[Outbound pool-{channel}][Failover] [{nic}] Connects to {timeouts} different targets in a row timed out; its "
     "link counts as down, no new connections for {seconds} s"},
    {K::pool_adapter_silent_reached_elsewhere, "pool_adapter_silent_reached_elsewhere", S::warning, L::keep,
     "[出站池-{channel}][故障切换] [{nic}] 建连超时，另一网卡却连通了同一目标 {target}，视为链路中断，暂停分配 "
     "{seconds} 秒",
     "[Outbound pool-{channel}][Failover] [{nic}] A connect timed out, yet another adapter reached the same target "
     "{target}; its link counts as down, no new connections for {seconds} s"},
    {K::pool_session_failed, "pool_session_failed", S::warning, L::keep,
     "[出站池-{channel}][连接异常] {error_kind}: {error}",
     "[Outbound pool-{channel}][Connection error] {error_kind}: {error}"},
    {K::pool_udp_failed, "pool_udp_failed", S::warning, L::keep, "[出站池-{channel}][UDP异常] {error_kind}: {error}",
     "[Outbound pool-{channel}][UDP error] {error_kind}: {error}"},

    // ---- every engine's stop ----
    {K::tasks_left, "tasks_left", S::warning, L::keep, "[停止] {label}仍有 {count} 个任务未及时退出，已强制跳过等待",
     "[Stop] {label}: {count} task(s) did not end in time; no longer waited for"},

    // ---- the TUN supervisor ----
    {K::tun_singbox_missing, "tun_singbox_missing", S::error, L::keep, "未找到 sing-box: {path}，无法启动虚拟网卡模式",
     "sing-box was not found: {path}; cannot start Virtual NIC mode"},
    {K::tun_config_missing, "tun_config_missing", S::error, L::keep, "sing-box 配置不存在: {path}",
     "sing-box config does not exist: {path}"},
    {K::tun_check_timeout, "tun_check_timeout", S::error, L::keep, "sing-box 配置检查超时，已取消虚拟网卡接管",
     "sing-box config check timed out; the Virtual NIC takeover was cancelled"},
    {K::tun_check_unavailable, "tun_check_unavailable", S::error, L::keep, "无法检查 sing-box 配置: os_error: {error}",
     "Cannot check the sing-box config: os_error: {error}"},
    {K::tun_check_failed, "tun_check_failed", S::error, L::keep, "sing-box 配置检查失败 (code={code}): {output}",
     "sing-box config check failed (code={code}): {output}"},
    {K::tun_check_passed, "tun_check_passed", S::info, L::keep, "[TUN] sing-box 配置检查通过",
     "[TUN] sing-box config check passed"},
    {K::tun_leftover_sweep, "tun_leftover_sweep", S::info, L::keep, "[TUN] 正在清理残留 sing-box 内核进程",
     "[TUN] Ending leftover sing-box kernel processes"},
    {K::tun_leftover_sweep_timeout, "tun_leftover_sweep_timeout", S::warning, L::keep,
     "[TUN] 启动前残留进程清理超时，继续尝试拉起内核",
     "[TUN] Ending leftover processes before the start timed out; starting the kernel anyway"},
    {K::tun_leftover_sweep_failed, "tun_leftover_sweep_failed", S::warning, L::keep,
     "[TUN] 启动前清理 sing-box 残留进程异常: {error}",
     "[TUN] Ending leftover sing-box processes before the start failed: {error}"},
    {K::tun_leftover_killed, "tun_leftover_killed", S::info, L::keep, "[TUN] 已结束残留 sing-box 进程 (PID={pids})",
     "[TUN] Ended leftover sing-box processes (PID={pids})"},
    {K::tun_adapter_cleanup_timeout, "tun_adapter_cleanup_timeout", S::warning, L::keep,
     "[TUN] 虚拟网卡适配器清理超时，继续尝试拉起内核",
     "[TUN] Removing the virtual NIC adapter timed out; starting the kernel anyway"},
    {K::tun_adapter_tool_missing, "tun_adapter_tool_missing", S::warning, L::keep,
     "[TUN] 未找到 ip 工具，跳过适配器清理", "[TUN] The ip tool was not found; the adapter clean-up is skipped"},
    {K::tun_adapter_cleanup_failed, "tun_adapter_cleanup_failed", S::warning, L::keep,
     "[TUN] 虚拟网卡适配器清理异常: {error}", "[TUN] Removing the virtual NIC adapter failed: {error}"},
    {K::tun_adapter_checked, "tun_adapter_checked", S::info, L::keep,
     "[TUN] 虚拟网卡适配器清理: 检查残留 {interface} 设备{output}",
     "[TUN] Virtual NIC adapter clean-up: looked for a leftover {interface} device{output}"},
    {K::tun_adapter_removed, "tun_adapter_removed", S::info, L::keep,
     "[TUN] 虚拟网卡适配器清理: 检查残留 {interface} 设备\n已移除残留 {interface} 设备{output}",
     "[TUN] Virtual NIC adapter clean-up: looked for a leftover {interface} device\nRemoved the leftover "
     "{interface} device{output}"},
    {K::tun_adapter_tool_error, "tun_adapter_tool_error", S::info, L::keep, "[TUN] 虚拟网卡适配器清理: {output}",
     "[TUN] Virtual NIC adapter clean-up: {output}"},
    {K::tun_spawn_failed, "tun_spawn_failed", S::error, L::keep, "启动 sing-box 失败: {error}",
     "Failed to start sing-box: {error}"},
    {K::tun_kernel_spawned, "tun_kernel_spawned", S::info, L::keep,
     "[TUN] sing-box 内核进程已拉起 (PID={pid})，等待稳定接管",
     "[TUN] sing-box kernel process started (PID={pid}), waiting for it to settle"},
    {K::tun_kernel_stable, "tun_kernel_stable", S::info, L::keep,
     "[TUN] sing-box 内核已稳定运行，虚拟网卡 {interface} 接管中",
     "[TUN] sing-box kernel runs steadily; virtual NIC {interface} is taking over"},
    {K::tun_kernel_exited, "tun_kernel_exited", S::error, L::keep, "sing-box 内核意外退出 (code={code})",
     "sing-box kernel exited unexpectedly (code={code})"},
    {K::tun_terminate_timeout, "tun_terminate_timeout", S::warning, L::keep,
     "[TUN] sing-box 温和终止超时，执行强制 kill", "[TUN] sing-box did not end when asked in time; killing it"},
    {K::singbox_output, "singbox_output", S::detail, L::keep_failures, "[sing-box:{stream}] {line}",
     "[sing-box:{stream}] {line}"},
    {K::singbox_line_cut, "singbox_line_cut", S::warning, L::keep,
     "[TUN] 读取 sing-box {stream} 日志异常: 单行超过 {limit} 字节，已截断",
     "[TUN] Reading sing-box {stream} output failed: a line over {limit} bytes was cut"},
    {K::singbox_read_failed, "singbox_read_failed", S::warning, L::keep,
     "[TUN] 读取 sing-box {stream} 日志异常: {error}", "[TUN] Reading sing-box {stream} output failed: {error}"},
    {K::tun_crashed, "tun_crashed", S::error, L::keep, "TUN 内核守护异常: {error_kind}: {error}",
     "TUN kernel watchdog failed: {error_kind}: {error}"},
    {K::tun_stopped, "tun_stopped", S::info, L::keep, "TUN 内核已停止", "TUN kernel stopped"},

    // ---- the blocked-domain tracker's verification ----
    {K::blocked_verify_started, "blocked_verify_started", S::info, L::keep,
     "[被墙检测] 网卡 [{nic}] 连接 {domain} 失败，启动后台验证...",
     "[Blocked-domain check] Connecting through [{nic}] to {domain} failed; verifying in the background..."},
    {K::blocked_verify_try, "blocked_verify_try", S::info, L::keep,
     "[被墙检测] 第 {attempt}/{retries} 次验证: 用 [{nic}] 测试 {domain}:{port}",
     "[Blocked-domain check] Verification {attempt}/{retries}: testing {domain}:{port} through [{nic}]"},
    {K::blocked_verify_attempt_failed, "blocked_verify_attempt_failed", S::info, L::keep,
     "[被墙检测] 第 {attempt} 次验证失败: [{nic}] {domain}",
     "[Blocked-domain check] Verification {attempt} failed: [{nic}] {domain}"},
    {K::blocked_quick_veto, "blocked_quick_veto", S::info, L::keep,
     "[被墙检测] 快速否决: 其他网卡也无法连接 {domain}，非单网卡被墙",
     "[Blocked-domain check] Quick veto: the other adapters cannot reach {domain} either; not blocked on one adapter"},
    {K::blocked_verify_short, "blocked_verify_short", S::info, L::keep,
     "[被墙检测] 验证未达标: [{nic}] -> {domain} ({successes}/{retries})",
     "[Blocked-domain check] Not confirmed: [{nic}] -> {domain} ({successes}/{retries})"},
    {K::blocked_confirmed, "blocked_confirmed", S::warning, L::keep,
     "[被墙确认] 网卡 [{nic}] 无法访问 {domain}（其他网卡 {successes}/{retries} 次成功，{minutes} 分钟后自动恢复）",
     "[Blocked domain] Adapter [{nic}] cannot reach {domain} (the other adapters succeeded {successes}/{retries} "
     "times; released after {minutes} minutes)"},
    {K::blocked_list_cleared, "blocked_list_cleared", S::info, L::keep,
     "[被墙检测] 验证期间清单已被清空，放弃写入 [{nic}] -> {domain}",
     "[Blocked-domain check] The list was cleared during the verification; [{nic}] -> {domain} is not recorded"},
    {K::blocked_verify_error, "blocked_verify_error", S::warning, L::keep,
     "[被墙检测] 验证异常: [{nic}] -> {domain}: {error_kind}: {error}",
     "[Blocked-domain check] Verification failed: [{nic}] -> {domain}: {error_kind}: {error}"},
    {K::blocked_probe_unresolved, "blocked_probe_unresolved", S::info, L::keep,
     "[被墙检测] [{nic}] DNS解析失败: {error}", "[Blocked-domain check] [{nic}] DNS resolution failed: {error}"},
    {K::blocked_probe_no_index, "blocked_probe_no_index", S::info, L::drop, "[被墙检测] [{nic}] 无有效 IfIndex",
     "[Blocked-domain check] [{nic}] has no usable interface index"},
    {K::blocked_probe_timeout, "blocked_probe_timeout", S::info, L::keep,
     "[被墙检测] [{nic}] TCP连接 {domain}:{port} 超时({seconds}s)",
     "[Blocked-domain check] [{nic}] TCP connect to {domain}:{port} timed out ({seconds}s)"},
    {K::blocked_probe_failed, "blocked_probe_failed", S::info, L::keep,
     "[被墙检测] [{nic}] 连接 {domain}:{port} 失败: {error_kind}: {error}",
     "[Blocked-domain check] [{nic}] Connect to {domain}:{port} failed: {error_kind}: {error}"},
};

// Catches a kind added without a row, or a row without a kind, while compiling. The count alone is
// not enough: two swapped rows, or one row doubled and another left out, would still add up, which
// is why the order is checked as well.
static_assert(std::size(NOTICE_TABLE) == NOTICE_KIND_COUNT, "one row per notice kind");

// Confirms that each row's position equals the numeric value of its kind, which is what lets
// row_of index the table instead of searching it. It must be constexpr, and stand after the table,
// for the assertion below to evaluate it.
constexpr bool rows_in_kind_order()
{
    for (std::size_t i = 0; i < std::size(NOTICE_TABLE); ++i) {
        // Counting starts at 0, so the enumeration has to start at 0 and have no gaps.
        // proxy_listen_failed, for example, stands in the third row and must have the value 2. A
        // new kind therefore goes to the same place in both lists.
        if (static_cast<std::size_t>(NOTICE_TABLE[i].kind) != i)
            return false;
    }
    return true;
}
// Fails the build when a row is out of place; otherwise a notice would silently take the text,
// severity and log rule of its neighbour. Only `kind` is checked: the `name` string beside it has
// to be kept in step by hand.
static_assert(rows_in_kind_order(), "the rows stand in the order of NoticeKind");

// Finds the row in one step, without a search. The reference points into the constant table, so it
// stays valid for the whole run and callers may keep views of the row's texts.
const NoticeRow& row_of(NoticeKind kind)
{
    // The conversion to an unsigned type lets the single comparison below cover both ends: a
    // negative value would turn into a very large index and be caught there too.
    const auto index = static_cast<std::size_t>(kind);
    // A value outside the enumeration, such as one cast from a bad number, gets the first row
    // instead of a read past the table. Such a notice would then show the proxy_started text with
    // that row's severity and log rule.
    return NOTICE_TABLE[index < std::size(NOTICE_TABLE) ? index : 0];
}

// Replaces the {name} parts of a template in a single pass from left to right. Inserted values are
// copied as they are and not scanned again, so braces inside an error message or a relayed output
// line cannot trigger another replacement. There is no escape for a literal brace in a template.
std::string fill(std::string_view text, const NoticeFields& fields)
{
    std::string out;
    // The extra 32 bytes are only a guess at what the values add, to save reallocations; longer
    // values simply make the string grow.
    out.reserve(text.size() + 32);
    // `pos` is the first template character not yet handled; everything before it has already been
    // written to `out`. For "code={code})" with the value 1, the first round writes "code=" and
    // "1", and the second copies the closing ")".
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('{', pos);
        // No further placeholder: the rest of the template is copied and the loop ends. A template
        // without any placeholder, such as that of proxy_stopped, takes this path in its first
        // round and comes out unchanged.
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open - pos));
        const std::size_t close = text.find('}', open + 1);
        // An opening brace that is never closed is ordinary text; it is copied together with
        // everything after it, so nothing of the template is lost.
        if (close == std::string_view::npos) {
            out.append(text.substr(open));
            break;
        }
        // The name is what stands between the braces. In "code={code})" the braces are at 5 and
        // 10, so four characters from position 6 are taken: "code". Spaces are not trimmed and
        // case counts, so the field must be spelled the same way.
        const std::string_view name = text.substr(open + 1, close - open - 1);
        // A pointer tells a missing field from one whose value is empty. An empty value removes
        // the placeholder, which templates such as tun_adapter_checked allow for: {output} follows
        // "device" without a space, so the line simply ends there, and a value that needs a
        // separator must bring its own.
        const NoticeField* found = nullptr;
        // A linear search from the front; if a name was given twice, the first one is used, as in
        // EngineNotice::field. The two should stay alike, or the rendered text and a direct query
        // could disagree.
        for (const NoticeField& f : fields) {
            if (name == f.name) {
                found = &f;
                break;
            }
        }
        // A placeholder without a field stays visible, braces included, so a wrong or forgotten
        // field name shows up in the message instead of leaving a gap.
        if (found)
            out.append(found->value);
        else
            out.append(text.substr(open, close - open + 1));
        // Continues after the closing brace. As `close` is always beyond `pos`, each round moves
        // forward and the loop ends.
        pos = close + 1;
    }
    return out;
}

}  // namespace

// Takes over the fields and copies the severity from the table, so creators cannot give a kind a
// severity that differs from its row. In the initialisers `kind` and `fields` mean the parameters,
// so the lookup does not depend on the order in which the members are declared.
EngineNotice::EngineNotice(NoticeKind kind, NoticeFields fields)
    : kind(kind), severity(row_of(kind).severity), fields(std::move(fields))
{
}

// Looks up one value by exact name and returns a reference into this notice, which is valid only
// while the notice lives and its fields are left unchanged. Copy the value to keep it longer.
const std::string& EngineNotice::field(std::string_view name) const
{
    // A reference has to refer to something even when no field matches, so one shared empty string
    // serves all such calls. The caller therefore cannot tell a missing field from an empty one.
    static const std::string none;
    for (const NoticeField& f : fields) {
        if (name == f.name)
            return f.value;
    }
    return none;
}

// Builds the text anew at each call and stores nothing in the notice. Only the template depends on
// the language; field values go in unchanged, so a value that is itself worded in one language
// appears that way in both texts.
std::string notice_text(const EngineNotice& notice, NoticeLanguage language)
{
    return fill(notice_template(notice.kind, language), notice.fields);
}

// Decides by the kind's log rule and not by its severity: proxy_passthrough_on and
// blocked_probe_no_index are info like many kept kinds, yet they are dropped. Changing a severity
// in the table thus leaves the log's contents alone.
bool notice_kept_in_log(const EngineNotice& notice)
{
    switch (row_of(notice.kind).log) {
    case LogRule::keep: return true;
    case LogRule::drop: return false;
    // The decision is made on the finished line, prefix included, so the text has to be rendered
    // first. The rule belongs to singbox_output, whose two templates are identical, so the
    // language used here makes no difference. A kind with differing texts would make the result
    // depend on the language passed.
    case LogRule::keep_failures: return AccelerationLogStore::reports_failure(notice_text(notice));
    }
    // Every named rule returns above, so this is reached only by a value outside LogRule; such a
    // notice is kept rather than lost.
    return true;
}

// Gives the kind's stable text name, the same in both languages. The view refers to a literal in
// the table and needs no copy to outlive the notice.
std::string_view notice_kind_name(NoticeKind kind) { return row_of(kind).name; }

// Answers for a bare kind, without a notice at hand, from the same row the EngineNotice
// constructor reads, so the two agree for a newly created notice.
NoticeSeverity notice_severity(NoticeKind kind) { return row_of(kind).severity; }

// Returns the template with its {name} parts still in place; notice_text is the function that
// fills them. This suits a caller that wants the wording without the values.
std::string_view notice_template(NoticeKind kind, NoticeLanguage language)
{
    const NoticeRow& row = row_of(kind);
    // English must be asked for explicitly; any other value gets the Chinese text, so a further
    // language would need its own column in the row and its own case here.
    return language == NoticeLanguage::en ? row.en : row.zh;
}

}  // namespace brinova
