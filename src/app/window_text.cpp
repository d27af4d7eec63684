/*
 * Holds the window's texts as one bilingual row array and serves them by key. MAIN_WINDOW_TEXT()
 * turns the rows into a language-to-key map, mw_tr() picks the text for the current language and
 * fills its placeholders, and window_text_kept_in_log() reads its flag straight from the rows.
 * engine_notice_text() takes another path: its wording comes from notice_text(), and only the
 * choice of language is shared. Both text functions ask for the language on each call, so a
 * changed setting shows in the next text without rebuilding the table.
 */
#include "app/window_text.h"

#include "app/i18n.h"
#include "app/settings.h"

namespace brinova {

namespace {

// One message in both languages. A single map of values fills either text, so the placeholder
// names in `zh` and `en` must agree. Keys must be unique: with a duplicate, the table would take
// the later row's text while the log flag came from the earlier one.
struct TextRow {
    const char* key;
    // Set row by row and not implied by the key's prefix: "log_mode_changed" is false although
    // "log_error" is true.
    bool kept;  // whether the acceleration log keeps the line (the window's notices are not logged)
    const char* zh;
    const char* en;
};

// The window's own log and notice texts, in both languages.
constexpr TextRow kWindowTexts[] = {
    {"log_scan_thread_error", true, "[ERROR] 扫描线程异常: {error}", "[ERROR] Adapter scan thread error: {error}"},
    {"log_starting", true, "[启动] 准备启动双协议分流引擎，SOCKS {socks}，HTTP/HTTPS {http}，参与网卡: {nics}",
     "[Start] Starting dual-protocol engine, SOCKS {socks}, HTTP/HTTPS {http}, adapters: {nics}"},
    {"log_start_exception", true, "[启动] 分流引擎启动异常: {error}", "[Start] Engine start exception: {error}"},
    {"log_stop_requested", true, "[停止] 已发送安全停止指令，正在关闭监听并清理在途连接...",
     "[Stop] Stop requested, closing listeners and cleaning active connections..."},
    {"log_proxy_disabled", true, "[系统代理] 已强制关闭桌面的系统代理", "[System Proxy] Desktop system proxy has been disabled"},
    {"log_proxy_enabled", false, "[系统代理] 已接管桌面的系统代理: http={http};https={http};socks={socks}",
     "[System Proxy] Desktop system proxy enabled: http={http};https={http};socks={socks}"},
    {"log_proxy_enable_failed", true, "[系统代理] 启用失败，正在停止引擎: {error}",
     "[System Proxy] Enable failed, stopping engine: {error}"},
    {"log_error", true, "[错误] {message}", "[Error] {message}"},
    {"log_start_failed_cleanup", true, "[系统代理] 启动失败，已强制关闭桌面的系统代理",
     "[System Proxy] Start failed, desktop system proxy has been disabled"},
    {"log_start_cleanup_error", true, "[系统代理] 启动失败后的清理异常: {error}",
     "[System Proxy] Cleanup after start failure failed: {error}"},
    {"log_stopped", true, "[已停止] {message}", "[Stopped] {message}"},
    {"log_stop_cleanup_error", true, "[系统代理] 停止后的清理异常: {error}",
     "[System Proxy] Cleanup after stop failed: {error}"},
    {"log_stop_fallback", true, "[停止] 后台连接清理耗时过长，已释放界面并保持系统代理关闭",
     "[Stop] Background cleanup took too long; UI released and system proxy remains disabled"},
    {"log_stop_fallback_error", true, "[系统代理] 超时兜底清理异常: {error}",
     "[System Proxy] Timeout fallback cleanup failed: {error}"},
    {"log_close_cleanup_error", true, "[ERROR] 退出清理异常: {error}", "[ERROR] Exit cleanup failed: {error}"},
    {"log_close_proxy_error", true, "[ERROR] 系统代理关闭异常: {error}", "[ERROR] System proxy cleanup failed: {error}"},
    {"log_steam_running", false, "[警告] 检测到 Steam 正在运行，请重启 Steam 客户端以使多链路加速完全生效。",
     "[Warning] Steam is running. Please restart the Steam client for multi-link acceleration to take full effect."},
    {"log_mode_changed", false, "[模式] 已切换为 {mode}", "[Mode] Switched to {mode}"},
    {"log_tun_config_failed", true, "[TUN] 生成 sing-box 配置失败: {error}",
     "[TUN] Failed to generate sing-box config: {error}"},
    {"log_tun_dns_plan", true, "[TUN] DNS 上游: 系统自动出口 | 进程直连规则: {paths}",
     "[TUN] DNS upstream: automatic system outbound | Process direct rules: {paths}"},
    {"log_tun_pool_ready", true, "[TUN] 出站池 ready: {info}", "[TUN] Outbound pool ready: {info}"},
    {"log_tun_pool_failed", true, "[TUN] 出站池启动失败: {message}", "[TUN] Outbound pool startup failed: {message}"},
    {"log_tun_pool_timeout", true, "[TUN] 出站池启动超时，已取消虚拟网卡接管",
     "[TUN] Outbound pool startup timed out; Virtual NIC takeover was cancelled"},
    {"log_diag_result", false, "[体检] {name} -> {status} · {loss_label} {loss}% · {jitter_label} {jitter}ms",
     "[Health] {name} -> {status} · {loss_label} {loss}% · {jitter_label} {jitter}ms"},
    {"proxy_started_success", false, "已接管系统代理 · HTTP/HTTPS {http} · SOCKS {socks}",
     "System proxy enabled · HTTP/HTTPS {http} · SOCKS {socks}"},
};

}  // namespace

const MainWindowTextTable& MAIN_WINDOW_TEXT()
{
    // Built on the first call and constant afterwards; the language guarantees that concurrent
    // first calls build it only once, so callers may hold the reference.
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
    // A language without a table of its own gets the Chinese one. The local copy also keeps the
    // map alive that `found` points into.
    const auto lang_table = table.value(main_language(), table.value(QStringLiteral("zh")));
    const auto found = lang_table.constFind(key);
    const QString text = found != lang_table.constEnd() ? *found : brinova::tr(key);
    if (values.isEmpty())
        return text;
    QString filled;
    // With {message} given as "done", "[Stopped] {message}" becomes "[Stopped] done". When filling
    // fails, the raw text with its braces is returned, so the message is not lost.
    return fill_placeholders(text, values, filled) ? filled : text;
}

bool window_text_kept_in_log(const QString& key)
{
    // A key that has no row here, such as one mw_tr() resolves through the common table, counts as
    // not kept.
    for (const TextRow& row : kWindowTexts) {
        if (key == QLatin1String(row.key))
            return row.kept;
    }
    return false;
}

QString engine_notice_text(const EngineNotice& notice)
{
    // Only "en" selects English; whatever else main_language() might return ends up as Chinese.
    const auto language = main_language() == QLatin1String("en") ? NoticeLanguage::en : NoticeLanguage::zh;
    return QString::fromStdString(notice_text(notice, language));
}

}  // namespace brinova
