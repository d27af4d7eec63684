/*
 * Holds the interface texts in Chinese and English and looks them up by key. A constant table of
 * rows is turned, at the first lookup, into one map per language, which is only read afterwards. A
 * lookup goes from tr(), which asks the settings for the language, to tr_in(), which picks the map
 * and the text and has fill_placeholders() put the values into its braces. Mistakes do not raise
 * errors: an unknown language falls back to Chinese, an unknown key comes back as itself, and a
 * text that cannot be filled comes back unfilled.
 */
#include "app/i18n.h"

#include "app/settings.h"

#include <QLocale>
#include <QMetaType>

namespace brinova {

namespace {

// One entry of the table below. Plain pointers to string literals let kRows be constexpr, so the
// table costs no work at program start; the QStrings are made later, in build_table(). Both texts
// of a row should use the same placeholder names, because a caller passes one set of values
// whichever language is shown.
struct Row {
    // Looked up exactly as written, case included. Keys must differ: build_table() inserts the
    // rows from top to bottom, and a second row with the same key would replace the texts of the
    // first in both languages without any message.
    const char* key;
    // The Chinese text, also shown when the language asked for is not in the table. Braces are
    // reserved for placeholders: {count} takes a value in its plain form, {value:.2f} takes a
    // number with two decimals. There is no escape for a literal brace, so a text that contains
    // one cannot be filled.
    const char* zh;
    // The English text. Neighbouring literals, as in some longer rows, are joined into one string,
    // so the space between the parts has to stand inside one of them: "with what " followed by
    // "could be read" gives "with what could be read".
    const char* en;
};

// One row per key; "·" is U+00B7 and "…" U+2026 throughout.
constexpr Row kRows[] = {
    {"window_title", "Brinova - 多网卡双协议分流加速", "Brinova - Multi-NIC Dual-Protocol Traffic Splitting"},
    {"subtitle", "多网卡双协议分流加速", "Multi-NIC dual-protocol traffic splitting"},
    {"speed_caption", "总下行速度", "Total download speed"},
    {"up_format", "上行 {value:.2f} MB/s", "Up {value:.2f} MB/s"},
    {"conn_format", "总连接数 {value}", "Connections {value}"},
    {"select_all", "全选", "Select All"},
    {"deselect_all", "取消全选", "Deselect All"},
    {"port_label", "本地端口", "Local port"},
    {"log_steam_running", "[警告] 检测到 Steam 正在运行，请重启 Steam 客户端以使多链路加速完全生效。",
     "[Warning] Steam is running. Please restart the Steam client for multi-link acceleration to take full effect."},

    {"settings_btn", "设置", "Settings"},
    {"settings_back", "返回", "Back"},
    {"settings_title", "系统设置", "Settings"},
    {"settings_global", "全局设置", "Global Settings"},
    {"settings_language", "软件语言 (Language)", "Language"},
    {"settings_language_zh", "中文", "Chinese"},
    {"settings_language_en", "English", "English"},
    {"settings_proxy_port", "本地代理端口", "Local Proxy Ports"},
    {"settings_http_label", "HTTP:", "HTTP:"},
    {"settings_socks_label", "SOCKS5:", "SOCKS5:"},
    {"settings_close_behavior", "关闭行为", "Close Behavior"},
    {"settings_close_to_tray", "最小化到系统托盘", "Minimize to system tray"},
    {"settings_close_to_exit", "直接退出程序", "Exit program"},
    {"settings_autostart", "开机自动启动", "Launch at startup"},
    {"settings_autostart_hint", "开机时静默启动并最小化到系统托盘", "Start silently and minimize to the system tray on boot"},
    {"settings_autostart_on", "已开启开机自启", "Launch at startup enabled"},
    {"settings_autostart_off", "已关闭开机自启", "Launch at startup disabled"},
    {"settings_autostart_failed", "开机自启设置失败，请检查系统权限", "Failed to set launch at startup, check system permissions"},
    {"settings_about", "关于", "About"},
    {"settings_version", "当前版本: v{version}", "Version: v{version}"},
    {"settings_lang_saved", "界面语言已切换", "Language switched"},
    {"settings_sponsorship_title", "赞助项目", "Sponsorship"},
    {"settings_sponsorship_text",
     "Brinova 是一个完全出于技术热情、由作者在业余时间独立开发与维护的开源项目，作者目前仍是在校学生，项目的深度开发与日常维护（如高频使用 AI 工具辅助重构、API 测试等）存在一定的实际开销。如果你觉得这个工具对你有帮助，欢迎请作者喝杯咖啡，支持本项目的持续迭代！\n\n温馨提示：量力而行。赞赏纯属自愿，无论是否赞赏，你都可以永久免费使用 Brinova 的核心功能！\n\n赞助请留下您的昵称！",
     "Brinova is an open-source project developed and maintained independently by the author during their spare time, purely out of technical passion. The author is currently a student, and the in-depth development and daily maintenance of the project (such as high-frequency use of AI tools for refactoring, API testing, etc.) incur certain practical expenses. If you feel that this tool has effectively solved your network pain points, you are welcome to buy the author a cup of coffee to support the continuous iteration of this project!\n\nFriendly Reminder: Please act within your means. Sponsorship is purely voluntary. Whether you sponsor or not, you can use the core functions of Brinova for free permanently!\n\nPlease leave your nickname when sponsoring!"},
    {"settings_theme", "界面主题", "Theme"},
    {"settings_theme_hint", "切换浅色 / 深色 / 跟随系统", "Switch between light / dark / follow system"},
    {"settings_theme_light", "浅色", "Light"},
    {"settings_theme_dark", "深色", "Dark"},
    {"settings_theme_auto", "跟随系统", "Follow System"},
    {"settings_mica_effect", "窗口材质", "Window Material"},
    {"settings_mica_effect_hint", "窗口背景带一层主题色柔光；关闭后为纯色背景。可即时切换且不会闪屏",
     "Gives the window background a soft wash of the accent colour; off gives a plain background. Switches instantly without flicker"},
    {"settings_config_group", "配置与启动", "Config & Startup"},
    {"settings_network_dns", "网络与 DNS 设置", "Network and DNS Settings"},
    {"settings_advanced_network", "高级网络 / 特殊网络环境", "Advanced / Special Network Environment"},
    {"settings_blocked_domains_manage", "单网卡被墙域名记录", "Per-NIC Blocked Domain Records"},
    {"settings_blocked_domains_manage_hint", "查看、刷新或清除已自动记录的域名。", "View, refresh, or clear automatically recorded domains."},
    {"settings_blocked_domains_open", "管理", "Manage"},
    {"settings_dns_server", "传统 DNS 兜底服务器", "Traditional DNS fallback server"},
    {"settings_dns_fallback_hint", "仅在 DoH 不可用时作为 53 端口兜底使用", "Used only as a port-53 fallback when DoH is unavailable"},
    {"settings_dns_placeholder", "例如 223.5.5.5", "Example 223.5.5.5"},
    {"settings_doh_policy", "DoH 解析策略", "DoH Resolution Policy"},
    {"settings_doh_auto", "自动优选", "Auto"},
    {"settings_doh_alidns", "阿里 DNS", "AliDNS"},
    {"settings_doh_dnspod", "腾讯 DNSPod", "DNSPod"},
    {"settings_doh_google", "Google DNS", "Google DNS"},
    {"settings_doh_hint", "虚拟网卡模式优先使用 HTTPS/443 DoH 解析；传统 DNS 仅作为 53 端口兜底。",
     "TUN mode prefers HTTPS/443 DoH resolution; traditional DNS is only used as a port-53 fallback."},
    {"settings_dns_saved", "DNS 设置已保存", "DNS settings saved"},
    {"settings_dns_invalid", "DNS 地址格式无效，请输入合法 IPv4 地址", "Invalid DNS address, enter a valid IPv4 address"},
    {"settings_dns_save_failed", "DNS 设置保存失败，请检查配置文件权限", "Failed to save DNS settings, check config file permissions"},
    {"settings_config_path", "配置文件位置", "Config file location"},

    {"status_loading", "状态: 正在加载网卡...", "Status: Loading adapters..."},
    {"status_no_adapters", "状态: 未发现可用网卡", "Status: No available adapters"},
    {"status_loaded", "状态: 已加载 {count} 个网卡，就绪", "Status: {count} adapter(s) loaded, ready"},
    {"status_load_failed", "状态: 加载网卡失败", "Status: Failed to load adapters"},
    {"status_starting", "状态: 正在启动分流引擎...", "Status: Starting engine..."},
    {"status_stopping", "状态: 正在停止分流引擎...", "Status: Stopping engine..."},
    {"status_stopped", "状态: 已停止", "Status: Stopped"},
    {"status_start_failed", "状态: 启动失败", "Status: Start failed"},
    {"status_running", "状态: 双协议分流引擎运行中 @ {endpoint}", "Status: Dual-protocol engine running @ {endpoint}"},
    {"status_running_live", "状态: 分流运行中 · 下行 {down:.2f} MB/s · 连接 {conn}",
     "Status: Running · Down {down:.2f} MB/s · Conn {conn}"},

    {"col_select", "选择", "Select"},
    {"col_alias", "网卡名称", "Adapter"},
    {"col_ipv4", "IPv4 地址", "IPv4 Address"},
    {"col_speed", "实时速度", "Speed"},
    {"col_conn", "连接数", "Connections"},

    {"boost_start", "开始加速", "Start Acceleration"},
    {"boost_stop", "停止加速", "Stop Acceleration"},

    {"warn_boosting_refresh", "加速运行中，请先停止加速再重新扫描网卡", "Acceleration is running. Stop it before rescanning adapters."},
    {"warn_no_adapters", "未发现可用网卡，请检查网络连接", "No available adapters found. Check your network connections."},
    {"warn_no_selection", "请先勾选至少一张拥有有效 IPv4 的网卡", "Please select at least one adapter with a valid IPv4"},
    {"warn_steam_running", "检测到 Steam 正在运行，请重启 Steam 客户端以使多链路加速完全生效。",
     "Steam is running. Please restart the Steam client for multi-link acceleration to take full effect."},
    {"warn_foreign_tun_route", "检测到第三方虚拟隧道 {name} 正在接管默认路由，请先关闭该代理或 VPN 后再启动虚拟网卡模式",
     "Detected third-party virtual tunnel {name} taking over the default route. Close that proxy or VPN before starting Virtual NIC mode."},

    {"error_load_adapters", "加载网卡失败:\n\n{error}", "Failed to load adapters:\n\n{error}"},
    {"error_start_failed", "分流引擎启动失败:\n\n{error}", "Engine start failed:\n\n{error}"},
    {"error_proxy_write", "双协议引擎已监听，但无法写入桌面的系统代理设置:\n\n{error}",
     "Engine is listening but cannot write system proxy:\n\n{error}"},

    {"infobar_info", "提示", "Info"},
    {"infobar_success", "成功", "Success"},
    {"infobar_warning", "警告", "Warning"},
    {"infobar_error", "错误", "Error"},

    {"diag_btn", "网卡体检", "Health Check"},
    {"diag_running", "正在诊断 {name} ...", "Diagnosing {name} ..."},
    {"diag_no_selection", "请先勾选至少一张拥有有效 IPv4 的网卡再开始体检", "Select at least one adapter with a valid IPv4 before the health check"},
    {"diag_title", "网卡链路体检", "Adapter Link Health Check"},
    {"diag_status_available", "可用", "Available"},
    {"diag_status_unstable", "不稳定", "Unstable"},
    {"diag_status_unavailable", "不可用", "Unavailable"},
    {"diag_desc_available", "链路稳定，0 丢包，延迟抖动极低，可放心加入加速池。",
     "Stable link, 0 packet loss, very low jitter. Safe to add to the boost pool."},
    {"diag_desc_unstable", "链路存在波动：丢包或抖动偏高，加速时可能出现卡顿。",
     "Link fluctuates: packet loss or jitter is high, stutter may occur while boosting."},
    {"diag_desc_unavailable", "链路不可用：100% 丢包或源 IP 绑定失败（可能是网卡被架空/掉线）。",
     "Link unavailable: 100% packet loss or source IP bind failure (adapter may be down/superseded)."},
    {"diag_metric_loss", "丢包率", "Packet Loss"},
    {"diag_metric_latency", "平均延迟", "Avg Latency"},
    {"diag_metric_jitter", "抖动", "Jitter"},
    {"diag_card_line", "{name} · {ip}", "{name} · {ip}"},
    {"diag_check_source_binding", "源地址绑定", "Source Binding"},
    {"diag_check_gateway", "默认网关", "Default Gateway"},
    {"diag_check_dns", "DNS 配置", "DNS Configuration"},
    {"diag_check_metric", "路由优先级", "Route Priority"},
    {"diag_check_missing", "未配置或未读取到", "Not configured or unavailable"},
    {"diag_check_source_bind_failed", "无法从该网卡的地址发出（网卡可能已断开或地址已变），请刷新网卡列表后重试",
     "Cannot send from this adapter's address (it may be down or its address changed). Refresh the adapter list and try again"},
    {"diag_not_run", "未能体检：{reason}", "The check could not run: {reason}"},
    {"diag_not_run_missing", "未找到探测程序 diagnostic，它应与 Brinova 位于同一文件夹。请重新安装 Brinova；从源码构建时请一并构建 diagnostic。",
     "The probe program diagnostic was not found; it belongs in Brinova's own folder. Reinstall Brinova, or build diagnostic along with it from the source."},
    {"diag_not_run_retry", "请稍后重试；详细原因已写入运行日志。", "Try again later; the log has the details."},
    {"diag_status_not_run", "未能体检", "Not checked"},
    {"diag_check_metric_auto", "自动跃点", "Automatic metric"},
    {"diag_check_metric_fixed", "固定跃点", "Fixed metric"},

    {"nav_home", "加速首页", "Home"},
    {"nav_routing", "分流规则", "Split Rules"},
    {"nav_tools", "网卡体检", "Health Check"},
    {"nav_settings", "系统设置", "Settings"},
    {"nav_about", "关于", "About"},
    {"nav_blocked_domains", "被墙域名", "Blocked Domains"},

    {"home_engine_title", "加速引擎", "Acceleration Engine"},
    {"home_engine_on", "加速中", "Accelerating"},
    {"home_engine_off", "未加速", "Not accelerating"},
    {"home_engine_control", "分流引擎", "Splitting Engine"},
    {"home_engine_control_hint", "开启后，新连接将按所选模式分摊到勾选的网卡", "New connections use the checked adapters"},
    {"home_engine_switch_on", "已开启", "Enabled"},
    {"home_engine_switch_off", "已关闭", "Disabled"},
    {"home_engine_transitioning", "处理中…", "Working…"},
    {"home_engine_ports", "SOCKS {socks} · HTTP/HTTPS {http}", "SOCKS {socks} · HTTP/HTTPS {http}"},
    {"home_total_speed", "总下行速度", "Total Download"},
    {"home_speed_unit", "MB/s", "MB/s"},
    {"home_up_conn", "上行 {up:.2f} MB/s · 总连接 {conn}", "Up {up:.2f} MB/s · Connections {conn}"},
    {"home_adapters_title", "网卡链路遥测", "Adapter Link Telemetry"},
    {"home_no_adapters", "未发现可用网卡，请点击刷新重试", "No available adapters, click refresh to retry"},
    {"home_refresh_tip", "重新扫描网卡", "Rescan adapters"},
    {"home_select_all", "全选", "Select All"},
    {"home_deselect_all", "取消全选", "Deselect All"},
    {"home_card_speed", "{value:.2f} MB/s", "{value:.2f} MB/s"},
    {"home_card_conn", "连接 {value}", "Conn {value}"},
    {"home_row_traffic", "{speed:.2f} MB/s · {conn} 条连接", "{speed:.2f} MB/s · {conn} connections"},
    {"home_metric_connections", "活动连接", "Active Connections"},
    {"home_metric_connections_value", "{value} 个活动链路", "{value} active links"},
    {"home_metric_accelerated", "本次加速流量", "Accelerated This Run"},
    {"home_metric_latency", "节点抖动", "Node Jitter"},
    {"home_metric_latency_value", "{value} ms", "{value} ms"},
    {"home_metric_kernel", "内核状态", "Kernel State"},
    {"home_kernel_idle", "空闲", "Idle"},
    {"home_kernel_proxy", "系统代理接管", "System Proxy Managed"},
    {"home_kernel_tun", "TUN 驱动接管", "TUN Driver Managed"},
    {"home_health_unknown", "未体检", "Not checked"},
    {"home_log_title", "运行日志", "Log"},
    {"home_card_ppp", "拨号", "Dial-up"},
    {"home_weighted_toggle", "权重调度器", "Weighted Scheduler"},
    {"home_weighted_status", "权重调度器：{state}", "Weighted scheduler: {state}"},
    {"home_weighted_hint", "开启后按各网卡的权重分配新连接；关闭时轮流分配",
     "By adapter weight when on; in turn when off"},
    {"home_bw_column", "权重", "Weight"},
    // The scheduler switch while acceleration runs: its state stays readable and the lock is named.
    {"home_weighted_locked", "{state} · 已锁定", "{state} · locked"},
    {"home_weighted_locked_hint", "加速运行中不可更改权重调度器；停止加速后即可切换。",
     "The weighted scheduler cannot be changed while acceleration runs; stop acceleration to switch it."},
    {"home_bw_column_hint", "权重是新连接的相对分配比例，默认为 1，不会限制网卡速度",
     "The weight is the adapter's relative share of new connections (1 by default); it never limits its speed"},

    {"routing_title", "进程级分流规则", "Per-Process Split Rules"},
    {"routing_hint", "为指定进程指派固定出口：单网卡降延迟，或聚合通道带宽叠加。未命中规则的流量默认走聚合通道。",
     "Pin a process to a fixed outbound: a single NIC for low latency, or the aggregation channel for bandwidth stacking. Unmatched traffic defaults to the aggregation channel."},
    {"routing_col_process", "进程名", "Process"},
    {"routing_col_target", "目标地址", "Target"},
    {"routing_col_rule", "规则", "Rule"},
    {"routing_col_nic", "出口通道", "Outbound"},
    {"routing_empty", "暂无分流规则，点击“添加规则”开始", "No split rules yet. Click Add Rule to begin."},
    {"routing_add", "添加规则", "Add Rule"},
    {"routing_remove", "删除选中", "Remove Selected"},
    {"routing_select_process", "选择运行中进程", "Select Running Process"},
    {"routing_process_loading", "正在读取进程...", "Loading processes..."},
    {"routing_process_dialog_title", "选择运行中进程", "Select Running Process"},
    {"routing_process_search_placeholder", "搜索进程名", "Search process name"},
    {"routing_process_empty", "没有匹配的进程", "No matching processes"},
    {"routing_dialog_ok", "确定", "OK"},
    {"routing_dialog_cancel", "取消", "Cancel"},
    {"routing_outbound_aggregation", "多卡聚合叠加", "Multi-NIC Aggregation"},
    {"routing_outbound_direct", "直连", "Direct"},
    {"routing_placeholder_process", "例如 firefox", "e.g. firefox"},
    {"routing_duplicate_hint", "检测到重复进程规则：{names}。运行时将以第一条为准，请删除或修改重复项。",
     "Duplicate process rules detected: {names}. The first rule takes precedence; remove or edit the duplicates."},
    {"routing_duplicate_process", "进程 {name} 已存在，请直接编辑原规则。", "Process {name} already exists. Edit the existing rule instead."},
    {"routing_restart_required", "分流规则已保存，重启加速后生效。", "Split rules were saved and will apply after acceleration is restarted."},
    {"routing_backup_group", "备份与分享", "Backup & Share"},
    {"routing_list_title", "规则列表", "Rule List"},
    {"routing_rule_count", "共 {count} 条", "{count} rule(s)"},
    {"routing_export", "导出规则", "Export Rules"},
    {"routing_import", "导入规则", "Import Rules"},
    {"routing_export_title", "导出分流规则", "Export Split Rules"},
    {"routing_import_title", "导入分流规则", "Import Split Rules"},
    {"routing_backup_file_filter", "Brinova 分流规则 (*.json)", "Brinova Split Rules (*.json)"},
    {"routing_export_success", "已导出 {count} 条分流规则。", "Exported {count} split rule(s)."},
    {"routing_export_failed", "导出分流规则失败：{error}", "Failed to export split rules: {error}"},
    {"routing_import_confirm_title", "确认导入分流规则", "Confirm Split-Rule Import"},
    {"routing_import_confirm_content", "将用导入的 {count} 条规则替换当前规则表，是否继续？",
     "Replace the current rule table with {count} imported rule(s)?"},
    {"routing_import_confirm", "导入并替换", "Import and Replace"},
    {"routing_import_success", "已导入 {count} 条分流规则。", "Imported {count} split rule(s)."},
    {"routing_import_failed", "导入分流规则失败：{error}", "Failed to import split rules: {error}"},
    {"routing_import_too_many", "备份中的规则超过 {limit} 条上限。请删去一些规则后再导入。",
     "The backup holds more than {limit} rules. Remove some and import it again."},
    {"routing_rule_count_full", "共 {count} 条（已达上限）", "{count} rule(s), the most allowed"},

    {"stored_file_moved_aside", "{file} 无法完整读取，已原样另存为 {aside}。程序将使用其中可读取的部分，其余为默认值。",
     "{file} could not be read as it was. It has been kept unchanged as {aside}; the program goes on with what "
     "could be read from it and the defaults."},
    {"stored_file_left_unread", "无法读取 {file}（{reason}）。该文件保持原样，本次运行不会覆盖它，所做的更改不会保存到其中。",
     "{file} could not be read ({reason}). It has been left as it is and will not be written over in this run; "
     "changes made now are not saved to it."},
    {"stored_file_over_limit", "{file} 中的分流规则超过 {limit} 条上限，仅使用前 {limit} 条；完整文件已原样另存为 {aside}。",
     "{file} holds more than {limit} split rules; the first {limit} are used. The whole file has been kept unchanged "
     "as {aside}."},

    {"mode_label", "运行模式", "Run Mode"},
    {"mode_proxy", "系统代理模式", "System Proxy Mode"},
    {"mode_tun", "虚拟网卡模式", "Virtual NIC Mode"},

    {"tun_need_admin_title", "需要管理员权限", "Administrator Required"},
    {"tun_need_admin_content",
     "虚拟网卡模式需要管理员权限（root，或 CAP_NET_ADMIN 网络权限）以创建 TUN 加速设备。请以 root 身份重新启动 Brinova，或者切换回「系统代理模式」继续使用。",
     "Virtual NIC mode needs administrator rights (root, or the CAP_NET_ADMIN network capability) to create the TUN acceleration device. Start Brinova again as root, or switch back to System Proxy Mode to continue."},
    {"tun_starting", "正在启动虚拟网卡内核...", "Starting virtual NIC kernel..."},
    {"tun_preflighting", "正在检查选中网卡…", "Checking selected adapters…"},
    {"tun_started", "虚拟网卡内核已接管全局流量", "Virtual NIC kernel has taken over global traffic"},
    {"tun_validating", "正在验证虚拟网卡的 DNS 与 HTTPS 联网能力", "Validating DNS and HTTPS connectivity through the virtual NIC"},
    {"tun_validation_failed", "虚拟网卡联网验证失败，已自动停止并恢复网络设置",
     "Virtual NIC connectivity validation failed. Acceleration was stopped and network settings were restored."},
    {"tun_validation_timeout", "虚拟网卡联网验证超时，已自动停止并恢复网络设置",
     "Virtual NIC connectivity validation timed out. Acceleration was stopped and network settings were restored."},
    {"tun_watchdog_rollback", "检测到物理网络正常但虚拟网卡连续无法联网，已自动停止加速并恢复网络设置",
     "The physical network is available, but the virtual NIC repeatedly failed. Acceleration was stopped and network settings were restored."},
    {"tun_stopped", "虚拟网卡内核已停止", "Virtual NIC kernel stopped"},
    {"tun_unexpected_stop", "虚拟网卡内核意外停止，已自动回滚并恢复网络设置",
     "Virtual NIC kernel stopped unexpectedly. Acceleration was rolled back and network settings were restored."},
    {"tun_singbox_missing", "未找到 sing-box 程序：{path}。请将 sing-box 放到该位置（或重新安装 Brinova），或切换到「系统代理模式」。",
     "sing-box was not found at {path}. Put the sing-box program there (or reinstall Brinova), or switch to System Proxy Mode."},
    {"tun_pool_start_timeout", "出站池启动超时，已取消虚拟网卡接管", "Outbound pool startup timed out; Virtual NIC takeover was cancelled"},

    {"tools_title", "网卡链路体检", "Adapter Link Health Check"},
    {"tools_hint", "调用 native 诊断内核，对选中网卡逐张发射 ICMP 探针，评估丢包与抖动，给出红/黄/绿三级链路质量。",
     "Invoke the native diagnostic kernel to send ICMP probes per selected adapter, measuring loss and jitter for a red/yellow/green quality grade."},
    {"tools_start", "开始网卡体检", "Start Health Check"},
    {"tools_running", "正在体检...", "Checking..."},
    {"tools_no_result", "尚未体检，点击上方按钮开始。", "No results yet. Click the button above to start."},

    {"about_intro", "Brinova 是一款面向 Linux 桌面的开源免费多网卡双协议分流加速工具。",
     "Brinova is a multi-NIC dual-protocol traffic-splitting accelerator for the Linux desktop. It aggregates the bandwidth of multiple adapters (including PPPoE dial-up links) and ships a native diagnostic kernel that grades each link red/yellow/green."},
    {"about_open_github", "GitHub", "GitHub"},
    {"about_check_update", "检查更新", "Check for Updates"},
    {"about_checking_update", "正在检查…", "Checking…"},
    {"about_update_current", "已是最新版本（v{version}）", "You're up to date (v{version})."},
    {"about_update_check_failed", "检查更新失败：{error}", "Update check failed: {error}"},
    {"about_update_download_failed", "下载安装包失败：{error}", "Installer download failed: {error}"},
    {"about_update_install_failed", "无法启动安装程序：{error}", "Could not start the installer: {error}"},
    {"about_update_unknown_error", "发生未知错误，请稍后重试", "An unknown error occurred. Please try again later."},
    {"about_update_available_title", "发现新版本", "Update Available"},
    {"about_update_available_content",
     "当前版本：v{current}\n最新版本：v{latest}\n\n更新说明：\n{notes}\n\n立即更新会从 Brinova 的 GitHub Release 下载官方安装包，下载完成后将关闭程序并自动安装。",
     "Current version: v{current}\nLatest version: v{latest}\n\nWhat's new:\n{notes}\n\nUpdate now downloads the official installer from Brinova's GitHub Release, then exits and installs automatically."},
    {"about_update_notes_empty", "此版本暂无更新说明。", "No release notes were provided for this version."},
    {"about_update_now", "立即更新", "Update Now"},
    {"about_update_later", "稍后", "Later"},
    {"about_update_downloading", "正在下载更新… {percent}%", "Downloading update… {percent}%"},
    {"about_update_installing", "下载完成，正在退出并启动安装程序…", "Download complete. Exiting to start the installer…"},
    {"about_notice_title", "网络与合规声明", "Network & Compliance Notice"},
    {"about_notice_text",
     "Brinova 是一个透明、开源的网络工具，仅用于用户本人拥有授权的设备与网络连接，不应用于绕过第三方访问控制、网络限制、平台规则或任何未经授权的安全措施。\n\nBrinova 会在运行时动态调整桌面的系统代理与路由设置，以实现多网卡加速。加速流量将在本地进行安全代理与分流，其他流量将通过高级分流规则直接放行。\n\n软件在停止或卸载时会自动完整恢复所有系统网络设置。对于竞技类端游等对延迟极度敏感的应用，请确保它们已正确配置在直连分流规则中，或在游戏时暂停本工具。",
     "Brinova is a transparent, open-source network utility intended only for authorized use on the user's own devices and network connections. It is not intended to bypass third-party access controls, network restrictions, platform rules, or security measures without authorization.\n\nBrinova temporarily modifies the desktop's system proxy and routing settings to enable multi-network acceleration. Accelerated traffic is securely proxied locally, while other traffic is bypassed via advanced split tunneling.\n\nAll changes are fully restored when the tool is stopped or uninstalled. For latency-sensitive applications such as competitive online games, please ensure they are correctly configured in the bypass rules or suspend the tool."},
    {"about_sponsorship_title", "赞助项目", "Sponsorship"},
    {"about_wechat", "微信支付", "WeChat Pay"},
    {"about_alipay", "支付宝", "Alipay"},
    {"about_qr_missing", "收款码未找到", "QR code not found"},
    // A web link that no browser took: the address, so the user can open it by hand.
    {"about_open_link_failed", "无法打开浏览器。请手动访问：{url}", "Could not open a web browser. Visit this address yourself: {url}"},

    {"tray_show_main", "显示主界面", "Show Main Window"},
    {"tray_exit", "退出", "Exit"},
    {"tray_tooltip", "Brinova - 多网卡加速", "Brinova - Multi-NIC Acceleration"},
    // The balloon at the first close into the tray: the program has not ended.
    {"tray_still_running", "Brinova 仍在后台运行。双击托盘图标可重新打开窗口，在托盘菜单中选择「退出」可结束程序。",
     "Brinova keeps running in the background. Double-click the tray icon to open the window again, or choose Exit in its menu to quit."},

    {"blocked_title", "单网卡被墙域名", "Per-NIC Blocked Domains"},
    {"blocked_hint", "当某网卡连接目标域名失败、但其他网卡可连通时，自动记录该域名为该网卡的黑名单。后续分流将自动规避。",
     "When a domain fails to connect on one NIC but works on others, it is automatically recorded as blocked for that NIC. Future connections will bypass the blocked NIC."},
    {"blocked_enable", "启用自动分流清单", "Enable Auto Bypass List"},
    {"blocked_enable_hint", "开启后与加速引擎捆绑生效；关闭后暂停规避功能。仅建议学校/企业有特殊需求的用户使用，普通家庭用户不建议使用。",
     "Bundled with the acceleration engine when enabled; paused when disabled. Recommended only for school/enterprise users with special needs; not advised for regular home users."},
    {"blocked_no_data", "暂无记录，在加速期间遇到连通失败的域名将在此显示",
     "No records yet. Domains that fail on some NICs during acceleration will appear here."},
    {"blocked_nic_label", "网卡", "NIC"},
    {"blocked_domain_count", "{count} 个被墙域名", "{count} blocked domain(s)"},
    {"blocked_delete_domain", "移除此域名", "Remove this domain"},
    {"blocked_clear_all", "清空全部", "Clear All"},
    {"blocked_verify_blocked", "已验证被墙", "Verified blocked"},
    {"blocked_refresh", "刷新", "Refresh"},
    {"blocked_expiry_toggle", "黑名单自动过期", "Auto-Expire Blacklist"},
    {"blocked_expiry_hint", "开启后黑名单条目 30 分钟后自动恢复。关闭后条目永不自动移除。",
     "When enabled, blocked entries auto-recover after 30 min. When disabled, entries never expire automatically."},
    {"blocked_permanent", "永久拦截", "Permanent"},
    {"blocked_expire_min", "{min} 分后恢复", "Recover in {min}m"},
    {"blocked_expire_sec", "{sec} 秒后恢复", "Recover in {sec}s"},

    // Between the items of a short list in a sentence ("1、3" / "1, 3").
    {"list_separator", "、", ", "},

    // routing page: a name no rule may carry (the backup import's own message in {error})
    {"routing_invalid_name_hint", "第 {rows} 条规则未保存：进程名不能包含 /、\\、: 或空字符，且最多 260 个字符。",
     "Rule {rows} not saved: a process name cannot contain /, \\, : or NUL and is at most 260 characters."},

    // About page: builds that do not install updates themselves send the user to the release page.
    {"about_update_available_content_browser",
     "当前版本：v{current}\n最新版本：v{latest}\n\n更新说明：\n{notes}\n\n此版本不会自动安装更新：将在浏览器中打开 Brinova 的 GitHub Release 页面，请从那里获取新版本。",
     "Current version: v{current}\nLatest version: v{latest}\n\nWhat's new:\n{notes}\n\nThis build does not install updates itself: Brinova's GitHub Release page opens in your browser, where you can get the new version."},
    {"about_update_open_release_page", "打开发布页", "Open Release Page"},

    // Routing backup export: ".json" put in place of the chosen name's extension names a file that exists.
    {"routing_export_overwrite_title", "替换已有文件？", "Replace the existing file?"},
    {"routing_export_overwrite_content", "导出文件将保存为 {name}，该文件已存在。是否替换它？",
     "The export will be saved as {name}, which already exists. Replace it?"},
    {"routing_export_overwrite_confirm", "替换", "Replace"},

    // Failures as the user reads them: what went wrong and what to do (details go to the log).
    {"error_port_in_use", "本地端口 {ports} 已被其他程序占用。请关闭占用它的程序，或在「系统设置」中更换本地代理端口后重试。",
     "Local port {ports} is already in use by another program. Close that program, or choose other local proxy ports in Settings, then try again."},
    {"error_port_denied", "没有权限监听本地端口 {ports}。请在「系统设置」中改用 1024 以上的端口后重试。",
     "Brinova may not listen on local port {ports}. Choose ports above 1024 in Settings, then try again."},
    {"error_listen_failed", "无法在本地端口 {ports} 上监听。请在「系统设置」中更换本地代理端口后重试；详细原因已写入运行日志。",
     "Brinova cannot listen on local port {ports}. Choose other local proxy ports in Settings and try again; the log has the details."},
    {"error_pool_listen_failed", "虚拟网卡模式的出站池无法在本地端口上监听，已取消启动。请稍后重试，或改用「系统代理模式」。",
     "The Virtual NIC mode's outbound pool cannot listen on its local ports, so the start was cancelled. Try again later, or use System Proxy Mode."},
    {"tun_dns_preflight_failed", "至少一张已选网卡无法完成域名解析，已取消虚拟网卡接管。请检查这些网卡的网络连接与 DNS 设置，或在首页取消勾选它们后重试。",
     "At least one selected adapter cannot resolve domain names, so Virtual NIC mode was not started. Check those adapters' connection and DNS settings, or uncheck them on the home page, then try again."},
    {"tun_singbox_start_failed", "无法启动 sing-box 程序，已取消虚拟网卡接管。请确认 Brinova 安装完整、sing-box 可以执行，或改用「系统代理模式」。",
     "The sing-box program could not be started, so Virtual NIC mode was not started. Make sure Brinova is installed completely and sing-box can run, or use System Proxy Mode."},
    {"tun_config_rejected", "sing-box 未能接受生成的配置，已取消虚拟网卡接管。请改用「系统代理模式」；原因已写入运行日志。",
     "sing-box did not accept the configuration Brinova wrote, so Virtual NIC mode was not started. Use System Proxy Mode; the log has the reason."},
    {"tun_kernel_exited", "虚拟网卡内核 sing-box 意外退出，已停止加速并恢复网络设置。请重新开启加速；若问题重复出现，请查看运行日志。",
     "The Virtual NIC kernel (sing-box) exited unexpectedly; acceleration was stopped and network settings were restored. Switch acceleration on again; if it keeps happening, see the log."},
    {"error_engine_failed", "加速引擎意外出错，已停止加速。请重新开启；若问题重复出现，请查看运行日志 {path}。",
     "The acceleration engine failed and was stopped. Switch it on again; if it keeps happening, see the log at {path}."},
    {"error_internal", "程序内部出错，请重试；详细原因已写入运行日志。", "Something went wrong inside Brinova. Try again; the log has the details."},
    {"error_adapters_unreadable", "无法读取网卡列表，请稍后点击刷新重试。", "The list of adapters could not be read. Click refresh to try again in a moment."},
    {"error_proxy_write_advice", "请在桌面的网络设置中手动设置代理，或改用「虚拟网卡模式」。",
     "Set the proxy by hand in the desktop's network settings, or use Virtual NIC mode."},
    {"diag_failed", "网络检查未能完成，请稍后重试；详细原因已写入运行日志。", "The network check could not finish. Try again later; the log has the details."},
    {"routing_export_cannot_write", "无法写入所选位置，请换一个有写入权限的文件夹。", "The chosen place cannot be written to. Choose a folder you may write in."},
    {"routing_import_unreadable", "无法读取该文件，请确认它存在且有读取权限。", "The file cannot be read. Make sure it exists and you may read it."},
    {"routing_import_too_large", "该文件太大，不是分流规则备份。请选择 Brinova 导出的备份文件。",
     "The file is too large to be a split-rule backup. Choose a backup that Brinova exported."},
    {"routing_import_not_json", "该文件不是有效的 JSON 文本。请选择 Brinova 导出的备份文件。",
     "The file is not valid JSON text. Choose a backup that Brinova exported."},
    {"routing_import_not_a_backup", "该文件不是 Brinova 的分流规则备份。请选择 Brinova 导出的备份文件。",
     "The file is not a Brinova split-rule backup. Choose a backup that Brinova exported."},
    {"routing_import_other_version", "该备份来自不支持的版本。请用当前版本的 Brinova 重新导出。",
     "The backup comes from a version Brinova cannot read. Export it again with this version."},
    {"routing_import_no_rules", "该文件中没有规则列表。请选择 Brinova 导出的备份文件。",
     "The file holds no list of rules. Choose a backup that Brinova exported."},
    {"routing_import_bad_rule", "第 {index} 条规则格式无效，请修正或删除后再导入。", "Rule {index} is not a valid rule. Correct or remove it, then import again."},
    {"routing_import_no_name", "第 {index} 条规则缺少进程名，请补上后再导入。", "Rule {index} has no process name. Add one, then import again."},
    {"routing_import_bad_outbound", "第 {index} 条规则的出口通道无效，请改为聚合、直连或某张网卡后再导入。",
     "Rule {index} has an outbound Brinova does not know. Change it to aggregation, direct or an adapter, then import again."},
    {"routing_import_bad_name", "第 {index} 条规则的进程名无效：不能包含 /、\\、: 或空字符，且最多 260 个字符。请修正后再导入。",
     "Rule {index} has a process name Brinova cannot use: it may not contain /, \\, : or NUL and is at most 260 characters. Correct it, then import again."},
    {"update_unreachable", "无法连接 GitHub，请检查网络后重试。", "GitHub cannot be reached. Check the network and try again."},
    {"update_invalid_answer", "GitHub 返回了无法识别的更新信息，请稍后重试。", "GitHub sent update information that cannot be read. Try again later."},
    {"update_release_unusable", "GitHub 上最新发布的信息不完整，暂时无法自动更新。请稍后重试，或在 GitHub 发布页手动下载。",
     "The latest release on GitHub is incomplete, so it cannot be installed automatically. Try again later, or download it from the GitHub release page."},
    {"update_no_digest", "该发布的安装包没有 SHA-256 校验值，为安全起见未下载。请在 GitHub 发布页手动下载。",
     "The release's installer has no SHA-256 digest, so it was not downloaded, for safety. Download it from the GitHub release page."},
    {"update_installer_corrupt", "下载的安装包未通过校验，已删除。请重新检查更新后再试。",
     "The downloaded installer failed its check and was deleted. Check for updates again and retry."},
    {"update_installer_missing", "下载的安装包不见了。请重新检查更新后再试。", "The downloaded installer is gone. Check for updates again and retry."},
    {"update_cancelled", "更新已取消。", "The update was cancelled."},
    {"update_http_status", "GitHub 返回了错误（HTTP {code}），请稍后重试。", "GitHub answered with an error (HTTP {code}). Try again later."},
    {"update_connection_failed", "与 GitHub 的连接中断，请检查网络后重试。", "The connection to GitHub broke off. Check the network and try again."},

    // A start without administrator rights: the boxes shown before the program exits.
    {"rights_box_title", "需要管理员权限", "Administrator Rights Needed"},
    {"rights_box_needed",
     "Brinova 需要管理员权限来修改网卡配置与路由。\n\n请以 root 身份运行本程序，或为它授予网络权限：\nsudo setcap cap_net_admin,cap_net_raw+ep {path}",
     "Brinova needs administrator rights to change adapter settings and routes.\n\nRun it as root, or give it the network capabilities:\nsudo setcap cap_net_admin,cap_net_raw+ep {path}"},
    {"rights_box_needed_source",
     "Brinova 需要管理员权限来修改网卡配置与路由。\n\n请通过 sudo 以 root 身份运行：\nsudo {path}\n\n或按 README 的说明，将它安装到 root 的文件夹，只授予 brinova 组的用户网络权限。请勿为构建文件夹中的程序授予网络权限：你自己的用户可以改写它。",
     "Brinova needs administrator rights to change adapter settings and routes.\n\nRun it as root through sudo:\nsudo {path}\n\nor install it into a folder of root's for the group brinova with the two network capabilities, as the README describes. Do not give the capabilities to the program in the build folder: your own user can change it."},
    {"rights_box_refused",
     "未获得管理员授权，Brinova 无法修改网卡配置与路由，已退出。\n\n请重新启动 Brinova，并在系统弹出的授权窗口中输入密码；或以 root 身份运行本程序。",
     "Brinova did not get administrator rights, so it cannot change adapter settings and routes, and has quit.\n\nStart Brinova again and enter your password in the system's authorization window, or run it as root."},
    {"rights_box_source_title", "需要管理员权限 (源码调试)", "Administrator Rights Needed (Source Run)"},
    {"rights_box_source",
     "当前正在以源码模式运行，Brinova 需要请求管理员权限来继续调试。\n\n点击「确定」将尝试触发本地提权拉起。",
     "Brinova is running from the source tree and needs administrator rights to go on.\n\nChoose OK to ask for them through the system's authorization window."},

    // The widget kit's own words (button texts, names read out by screen readers).
    {"kit_on", "开", "On"},
    {"kit_off", "关", "Off"},
    {"kit_ok", "确定", "OK"},
    {"kit_cancel", "取消", "Cancel"},
    {"kit_close", "关闭", "Close"},
    {"kit_clear", "清除", "Clear"},
    {"kit_search", "搜索", "Search"},
    {"kit_minimise", "最小化", "Minimise"},
    {"kit_maximise", "最大化", "Maximise"},
    {"kit_restore", "还原", "Restore"},
    {"kit_increase", "增大", "Increase"},
    {"kit_decrease", "减小", "Decrease"},
    {"kit_back", "返回", "Back"},
    {"kit_toggle_navigation", "展开或收起导航", "Open or close navigation"},

    // Acceleration control: adapters that cannot carry pinned sockets.
    {"pinning_no_default_route",
     "[网卡] {name} 没有自己的默认路由，绑定到它的连接无法出网。请为它添加默认路由，例如：ip route add default via <网关> dev {name} metric 200",
     "[Adapter] {name} has no default route of its own, so connections pinned to it cannot get out. Add one, for example: ip route add default via <gateway> dev {name} metric 200"},
    {"pinning_strict_rp_filter",
     "[网卡] {name} 启用了严格反向路径过滤，经它返回的应答会被丢弃。请改为宽松模式：sysctl -w net.ipv4.conf.{name}.rp_filter=2",
     "[Adapter] {name} uses strict reverse-path filtering, which drops the replies that come back through it. Switch it to loose mode: sysctl -w net.ipv4.conf.{name}.rp_filter=2"},
};

// Makes the language maps from kRows. Each row is entered in both, so the maps have the same keys
// and a key is known either in both languages or in neither. A third language would need a new
// field in Row, a text in each row and one more insert here; get_language() and tr_in() would then
// accept its code without a change.
I18nTable build_table()
{
    I18nTable table;
    for (const Row& row : kRows) {
        // The [] operator creates a language's map when the first row is entered, so no set-up is
        // needed. As kRows is not empty, "zh" exists afterwards, and tr_in() relies on that when
        // it falls back. The literals hold UTF-8 bytes, hence fromUtf8.
        table["zh"].insert(QString::fromUtf8(row.key), QString::fromUtf8(row.zh));
        // The codes "zh" and "en" are matched exactly against the language asked for. A longer or
        // differently written code, such as "en_US" or "EN", finds no map and ends up with
        // Chinese.
        table["en"].insert(QString::fromUtf8(row.key), QString::fromUtf8(row.en));
    }
    return table;
}

// Tells whether a value may be used with a numeric format such as .2f. It goes by the stored type,
// not by whether a conversion would work: QVariant can turn the text "1.5" into a double, but a
// text is refused here. Words passed where a number belongs then show up as an unfilled
// placeholder and not as 0.00.
bool is_number(const QVariant& v)
{
    // An invalid QVariant has the type id QMetaType::UnknownType, which matches no case and is
    // refused by the default.
    switch (v.typeId()) {
    // A bool counts as a number here: true with .2f becomes "1.00". Without a format it is written
    // as the word "true", since format_value() does not ask this function then.
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    // Long and ULong are type ids of their own, apart from LongLong and ULongLong, even where both
    // have 64 bits as on 64-bit Linux. Without these two cases a long stored through
    // QVariant::fromValue would not count as a number.
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// One value in its format: "" (plain) or ".Nf" (fixed notation, N decimals).
bool format_value(const QVariant& value, QStringView spec, QString& out)
{
    // The format is empty for {name} and also for {name:}, which has nothing after its colon. This
    // branch takes a value of whatever type and does not fail.
    if (spec.isEmpty()) {
        // Floating-point values get the fewest digits that still read back as the same number: 0.1
        // is written "0.1" and 3.0 is written "3". Integers and strings take QVariant's own text
        // in the other branch.
        if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
            out = QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
        else
            out = value.toString();
        // Also reached for a value that has no text form. toString() then yields an empty string,
        // so the placeholder disappears from the sentence and the caller still gets true.
        return true;
    }
    // The shortest valid format is ".0f", with three characters, so ".f" fails on its size. A
    // width as in "5.1f" fails on the first character, and another notation as in ".2e" on the
    // last. A value that is not a number is refused even if the format itself is well formed.
    if (spec.size() < 3 || spec.front() != u'.' || spec.back() != u'f' || !is_number(value))
        return false;
    bool ok = false;
    // Cuts off the dot and the f. For ".2f" the size is 3, so mid(1, 1) leaves "2"; for ".12f" the
    // size is 4 and mid(1, 2) leaves "12".
    const int decimals = spec.mid(1, spec.size() - 2).toInt(&ok);
    // With ".xf" the conversion fails and ok is false. ".-1f" does parse, as -1, hence the lower
    // bound. The upper bound stops a mistyped format such as ".200f" from making a text of
    // hundreds of characters. Both ends are allowed, so .0f and .20f work.
    if (!ok || decimals < 0 || decimals > 20)
        return false;
    // Rounds to the wanted decimals and pads with zeros: 3.14159 with .2f gives "3.14", and the
    // integer 3 gives "3.00". QString::number uses the C locale, so the decimal sign is a dot in
    // both languages and thousands are not grouped.
    out = QString::number(value.toDouble(), 'f', decimals);
    return true;
}

}  // namespace

// Gives access to the one table, which is built at the first call and kept until the program ends.
// As it sits inside a function, it is also ready for a static object in another source file that
// looks up a text while it is being constructed; a global table might not have been built by then.
const I18nTable& I18N_MAP()
{
    // C++ runs the initialiser of a local static once, even if two threads make the first call
    // together: the second waits until the first has built the table.
    static const I18nTable table = build_table();
    // Returned as a const reference, so callers share the table without copying it and cannot add
    // an empty language by using [] with an unknown code.
    return table;
}

// Gives the code of a language that has a map. The stored code is checked here, when it is read,
// and not when it is stored, so an unknown one still leads to readable texts. The stored setting
// is not corrected; the fallback applies to the answer alone.
QString get_language()
{
    // Asked for anew at each call. No copy of the language is kept here, so set_language() has
    // nothing else in this file to bring up to date.
    const QString lang = Settings::stored_language();
    // For example, a stored "en" is returned as it is, while "fr" has no map and becomes "zh".
    return I18N_MAP().contains(lang) ? lang : QStringLiteral("zh");
}

// Hands the code on unchecked; get_language() judges it later. Texts fetched earlier are plain
// strings and stay in their old language, so whoever shows them has to call tr() again after a
// change.
void set_language(const QString& lang_code)
{
    Settings::store_language(lang_code);
}

// Replaces each {name} or {name:.Nf} in text with its value, in one pass from left to right. It
// succeeds as a whole or not at all: a stray brace, an unknown name or a format that does not fit
// the value gives false and leaves out as it was. With value = 1.5, "Up {value:.2f} MB/s" becomes
// "Up 1.50 MB/s".
bool fill_placeholders(const QString& text, const QVariantMap& values, QString& out)
{
    QString result;
    // The 16 extra characters leave room for values longer than their placeholders. They are only
    // memory reserved ahead: the string still grows beyond that when long values, such as paths or
    // release notes, are put in.
    result.reserve(text.size() + 16);
    qsizetype i = 0;
    // i is the position of the next character not handled yet. A plain character moves it on by
    // one and a field moves it past the closing brace, so each turn makes progress and the loop
    // ends.
    while (i < text.size()) {
        const QChar c = text[i];
        // The closing brace of a field is jumped over at the end of the loop, so one met here has
        // no partner. Doubling is no escape either: "}}" fails at this test, and "{{a}}" fails
        // further down, at the test for a brace inside a field.
        if (c == u'}')
            return false;  // a lone closing brace
        // Text outside the braces is copied one UTF-16 unit at a time. A character made of two
        // units comes through whole, since neither half can equal a brace.
        if (c != u'{') {
            result += c;
            ++i;
            continue;
        }
        // Finds the nearest closing brace after the opening one. In "Up {value:.2f} MB/s" the
        // opening brace is at index 3 and close becomes 13. The result is -1 when the field is
        // left open up to the end of the text, and the whole filling is then refused.
        const qsizetype close = text.indexOf(u'}', i + 1);
        if (close < 0)
            return false;
        // The part between the braces, in the example 13 - 3 - 1 = 9 characters from index 4:
        // "value:.2f". The view points into text and copies nothing, so text must stay unchanged
        // while the loop runs. "{}" gives an empty field, which is refused further down for want
        // of a name.
        const QStringView field = QStringView(text).mid(i + 1, close - i - 1);
        // Catches a field that was not closed before the next one began. In "{a {b}" the nearest
        // closing brace belongs to b, so the field would be "a {b", which is no usable name.
        if (field.contains(u'{'))
            return false;
        // The first colon parts the name from the format, so a name cannot contain one. In
        // "value:.2f" it is at index 5, which gives "value" and ".2f". In "count" there is none:
        // the result is -1 and the whole field is the name.
        const qsizetype colon = field.indexOf(u':');
        // Made into a QString because the map's keys are QStrings. Nothing is trimmed and case
        // counts: "{ count }" would look for a key with both spaces in it.
        const QString name = (colon < 0 ? field : field.left(colon)).toString();
        // Begins right after the first colon. A second colon stays part of the format, and
        // format_value() refuses it.
        const QStringView spec = colon < 0 ? QStringView() : field.mid(colon + 1);
        // constFind() tells a name that was not passed from one passed with an empty value.
        // value() would answer both with a default QVariant, and a forgotten value would leave a
        // gap in the sentence unnoticed.
        const auto it = values.constFind(name);
        QString piece;
        // The order of the tests matters: *it may only be read once the end iterator has been
        // ruled out. Values that no placeholder asks for are ignored. A name that stands twice in
        // a text, as {name} does in the pinning_no_default_route row, is looked up and filled at
        // each place.
        if (name.isEmpty() || it == values.constEnd() || !format_value(*it, spec, piece))
            return false;
        result += piece;
        // Goes on behind the closing brace, at index 14 in the example. i runs over text and not
        // over result, so a value is not scanned after it has been put in: an error message that
        // itself contains braces goes in unchanged and does not make the filling fail.
        i = close + 1;
    }
    // The one place where out is written, after the whole text has been gone through; this is what
    // keeps a failed call from leaving a half-filled string behind. It also means that out may be
    // the same string as text.
    out = result;
    return true;
}

// Looks the key up in the given language and fills in the values. It does not read the settings,
// so it also serves for a text in a language other than the one in use. A wrong language, key or
// value is not reported to the caller; each has a fallback below that still gives something to
// show.
QString tr_in(const QString& lang_code, const QString& key, const QVariantMap& values)
{
    const I18nTable& table = I18N_MAP();
    // An iterator to the language's map, so the map with its hundreds of texts is not copied for a
    // lookup.
    auto lang = table.constFind(lang_code);
    // The second search cannot miss, because build_table() enters "zh" with its first row. That is
    // why lang is dereferenced below without a further test.
    if (lang == table.constEnd())
        lang = table.constFind(QStringLiteral("zh"));
    // The second argument is what value() returns for an unknown key. A misspelt key therefore
    // appears on the screen under its own name, for example "tun_startd", where it is easier to
    // notice than an empty label.
    const QString text = lang->value(key, key);
    // Without values the text goes out as it stands, placeholders included, so a caller can fetch
    // the bare template and fill it later. A text with literal braces also passes this way,
    // although fill_placeholders() would refuse it.
    if (values.isEmpty())
        return text;
    QString filled;
    // If filling fails, the whole template is shown and not a sentence filled in part. One missing
    // value is enough: status_running_live with down but without conn comes back with both
    // placeholders still in it, and their names hint at what the caller forgot.
    return fill_placeholders(text, values, filled) ? filled : text;
}

// Looks a text up in the language in use, which is determined at each call. Inside a class derived
// from QObject it has to be written brinova::tr, because there the bare name finds QObject::tr
// first, and that function knows nothing of this table.
QString tr(const QString& key, const QVariantMap& values)
{
    return tr_in(get_language(), key, values);
}

}  // namespace brinova
