#include "app/window_text.h"

#include "app/i18n.h"
#include "app/settings.h"

#include <utility>

namespace brinova {

namespace {

struct TextRow {
    const char* key;
    const char* zh;
    const char* en;
};

// The window's own log and notice texts, in both languages.
constexpr TextRow kWindowTexts[] = {
    {"log_scan_thread_error", "[ERROR] 扫描线程异常: {error}", "[ERROR] Adapter scan thread error: {error}"},
    {"log_starting", "[启动] 准备启动双协议分流引擎，SOCKS {socks}，HTTP/HTTPS {http}，参与网卡: {nics}",
     "[Start] Starting dual-protocol engine, SOCKS {socks}, HTTP/HTTPS {http}, adapters: {nics}"},
    {"log_start_exception", "[启动] 分流引擎启动异常: {error}", "[Start] Engine start exception: {error}"},
    {"log_stop_requested", "[停止] 已发送安全停止指令，正在关闭监听并清理在途连接...",
     "[Stop] Stop requested, closing listeners and cleaning active connections..."},
    {"log_proxy_disabled", "[系统代理] 已强制关闭桌面的系统代理", "[System Proxy] Desktop system proxy has been disabled"},
    {"log_proxy_enabled", "[系统代理] 已接管桌面的系统代理: http={http};https={http};socks={socks}",
     "[System Proxy] Desktop system proxy enabled: http={http};https={http};socks={socks}"},
    {"log_proxy_enable_failed", "[系统代理] 启用失败，正在停止引擎: {error}",
     "[System Proxy] Enable failed, stopping engine: {error}"},
    {"log_error", "[错误] {message}", "[Error] {message}"},
    {"log_start_failed_cleanup", "[系统代理] 启动失败，已强制关闭桌面的系统代理",
     "[System Proxy] Start failed, desktop system proxy has been disabled"},
    {"log_start_cleanup_error", "[系统代理] 启动失败后的清理异常: {error}",
     "[System Proxy] Cleanup after start failure failed: {error}"},
    {"log_stopped", "[已停止] {message}", "[Stopped] {message}"},
    {"log_stop_cleanup_error", "[系统代理] 停止后的清理异常: {error}", "[System Proxy] Cleanup after stop failed: {error}"},
    {"log_stop_fallback", "[停止] 后台连接清理耗时过长，已释放界面并保持系统代理关闭",
     "[Stop] Background cleanup took too long; UI released and system proxy remains disabled"},
    {"log_stop_fallback_error", "[系统代理] 超时兜底清理异常: {error}",
     "[System Proxy] Timeout fallback cleanup failed: {error}"},
    {"log_close_cleanup_error", "[ERROR] 退出清理异常: {error}", "[ERROR] Exit cleanup failed: {error}"},
    {"log_close_proxy_error", "[ERROR] 系统代理关闭异常: {error}", "[ERROR] System proxy cleanup failed: {error}"},
    {"log_steam_running", "[警告] 检测到 Steam 正在运行，请重启 Steam 客户端以使多链路加速完全生效。",
     "[Warning] Steam is running. Please restart the Steam client for multi-link acceleration to take full effect."},
    {"log_mode_changed", "[模式] 已切换为 {mode}", "[Mode] Switched to {mode}"},
    {"log_tun_config_failed", "[TUN] 生成 sing-box 配置失败: {error}", "[TUN] Failed to generate sing-box config: {error}"},
    {"log_tun_dns_plan", "[TUN] DNS 上游: 系统自动出口 | 进程直连规则: {paths}",
     "[TUN] DNS upstream: automatic system outbound | Process direct rules: {paths}"},
    {"log_tun_pool_ready", "[TUN] 出站池 ready: {info}", "[TUN] Outbound pool ready: {info}"},
    {"log_tun_pool_failed", "[TUN] 出站池启动失败: {message}", "[TUN] Outbound pool startup failed: {message}"},
    {"log_tun_pool_timeout", "[TUN] 出站池启动超时，已取消虚拟网卡接管",
     "[TUN] Outbound pool startup timed out; Virtual NIC takeover was cancelled"},
    {"log_diag_result", "[体检] {name} -> {status} · {loss_label} {loss}% · {jitter_label} {jitter}ms",
     "[Health] {name} -> {status} · {loss_label} {loss}% · {jitter_label} {jitter}ms"},
    {"proxy_started_success", "已接管系统代理 · HTTP/HTTPS {http} · SOCKS {socks}",
     "System proxy enabled · HTTP/HTTPS {http} · SOCKS {socks}"},
};

// Engine stop and failure messages rendered whole in English.
constexpr std::pair<const char*, const char*> kExactMap[] = {
    {"代理已停止", "Proxy stopped"},
    {"多端口出站池已停止", "Multi-port outbound pool stopped"},
    {"TUN 内核已停止", "TUN kernel stopped"},
};

// Message beginnings rendered in English; the rest of the message is kept.
constexpr std::pair<const char*, const char*> kPrefixMap[] = {
    {"代理内核异常退出: ", "Proxy engine exited unexpectedly: "},
    {"无法监听 ", "Failed to listen on "},
    {"多端口出站池异常退出: ", "Multi-port outbound pool exited unexpectedly: "},
    {"多端口出站池监听失败: ", "Multi-port outbound pool failed to listen: "},
    {"TUN 内核守护异常: ", "TUN kernel watchdog failed: "},
    {"sing-box 配置不存在: ", "sing-box config does not exist: "},
    {"未找到 sing-box: ", "sing-box was not found: "},
    {"启动 sing-box 失败: ", "Failed to start sing-box: "},
    {"sing-box 内核意外退出 ", "sing-box kernel exited unexpectedly "},
};

}  // namespace

const MainWindowTextTable& MAIN_WINDOW_TEXT()
{
    static const MainWindowTextTable table = [] {
        MainWindowTextTable t;
        for (const TextRow& row : kWindowTexts) {
            t[QStringLiteral("zh")][QString::fromUtf8(row.key)] = QString::fromUtf8(row.zh);
            t[QStringLiteral("en")][QString::fromUtf8(row.key)] = QString::fromUtf8(row.en);
        }
        return t;
    }();
    return table;
}

QString main_language()
{
    return Settings::window_language();
}

QString mw_tr(const QString& key, const QVariantMap& values)
{
    const MainWindowTextTable& table = MAIN_WINDOW_TEXT();
    const auto lang_table = table.value(main_language(), table.value(QStringLiteral("zh")));
    const auto found = lang_table.constFind(key);
    const QString text = found != lang_table.constEnd() ? *found : brinova::tr(key);
    if (values.isEmpty())
        return text;
    QString filled;
    return fill_placeholders(text, values, filled) ? filled : text;
}

QString localize_runtime_message(const QString& message)
{
    if (main_language() != QLatin1String("en"))
        return message;
    for (const auto& [zh, en] : kExactMap) {
        if (message == QString::fromUtf8(zh))
            return QString::fromUtf8(en);
    }
    for (const auto& [zh, en] : kPrefixMap) {
        const QString prefix = QString::fromUtf8(zh);
        if (message.startsWith(prefix))
            return QString::fromUtf8(en) + message.mid(prefix.size());
    }
    return message;
}

}  // namespace brinova
