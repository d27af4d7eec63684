#pragma once

#include <QMetaType>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brinova {

// How much a notice matters. `detail` is one connection's or flow's ordinary
// progress; `warning` a failure that ended one connection, one step or one
// attempt (the engine goes on); `error` one that ends the engine's run: only
// these go out on error_signal.
enum class NoticeSeverity : std::uint8_t { detail, info, warning, error };

// What an engine (or the blocked-domain tracker) has to say. Each kind has one
// row in the notice table (engine_notice.cpp): its severity, whether the
// acceleration log keeps it, and its text in Chinese and in English with the
// fields it names in braces.
enum class NoticeKind : std::uint16_t {
    // The system-proxy engine.
    proxy_started,
    proxy_stop_received,
    proxy_listen_failed,
    proxy_crashed,
    proxy_stopped,
    proxy_passthrough_on,
    listener_close_timeout,
    system_resolver_paused,
    adapter_silent,
    adapter_silent_reached_elsewhere,
    adapter_silent_dns,
    // Its SOCKS5 front end.
    socks_unresolved,
    socks_target_refused,
    socks_connect_failed,
    socks_bind_failed,
    socks_retry,
    socks_dispatched,
    socks_session_failed,
    // Its HTTP front end.
    http_unresolved,
    http_connect_failed,
    http_retry,
    http_dispatched,
    http_session_failed,
    // The outbound pool.
    pool_listen_failed,
    pool_port_fallback,
    pool_dns_preflight_result,
    pool_dns_preflight_failed,
    pool_ready,
    pool_dns_plan,
    pool_stop_received,
    pool_crashed,
    pool_stopped,
    // A channel of the pool.
    pool_unresolved,
    pool_target_refused,
    pool_dispatched,
    pool_connect_failed,
    pool_bind_failed,
    pool_retry,
    pool_failover_succeeded,
    pool_adapter_silent,
    pool_adapter_silent_reached_elsewhere,
    pool_session_failed,
    pool_udp_failed,
    // Every engine's stop.
    tasks_left,
    // The TUN supervisor.
    tun_singbox_missing,
    tun_config_missing,
    tun_check_timeout,
    tun_check_unavailable,
    tun_check_failed,
    tun_check_passed,
    tun_leftover_sweep,
    tun_leftover_sweep_timeout,
    tun_leftover_sweep_failed,
    tun_leftover_killed,
    tun_adapter_cleanup_timeout,
    tun_adapter_tool_missing,
    tun_adapter_cleanup_failed,
    tun_adapter_checked,
    tun_adapter_removed,
    tun_adapter_tool_error,
    tun_spawn_failed,
    tun_kernel_spawned,
    tun_kernel_stable,
    tun_kernel_exited,
    tun_terminate_timeout,
    singbox_output,
    singbox_line_cut,
    singbox_read_failed,
    tun_crashed,
    tun_stopped,
    // The blocked-domain tracker's verification.
    blocked_verify_started,
    blocked_verify_try,
    blocked_verify_attempt_failed,
    blocked_quick_veto,
    blocked_verify_short,
    blocked_confirmed,
    blocked_list_cleared,
    blocked_verify_error,
    blocked_probe_unresolved,
    blocked_probe_no_index,
    blocked_probe_timeout,
    blocked_probe_failed,
};
// One past the last kind.
inline constexpr std::size_t NOTICE_KIND_COUNT = static_cast<std::size_t>(NoticeKind::blocked_probe_failed) + 1;

// A named value of a notice; `name` is a literal the kind's texts name in braces.
struct NoticeField {
    const char* name;
    std::string value;
};
using NoticeFields = std::vector<NoticeField>;

// One notice: a kind, its severity and the values its texts name. Engines emit
// it on notice_signal; the texts are made where they are read.
struct EngineNotice {
    NoticeKind kind = NoticeKind::proxy_stopped;
    NoticeSeverity severity = NoticeSeverity::info;
    NoticeFields fields;

    EngineNotice() = default;
    // The severity is the kind's own.
    explicit EngineNotice(NoticeKind kind, NoticeFields fields = {});

    // The value of the field `name`, "" when there is none.
    const std::string& field(std::string_view name) const;
};

enum class NoticeLanguage : std::uint8_t { zh, en };

// The kind's text in `language` with the fields filled in. A field the text
// does not name is left out; a name in braces without a field stays as it is.
std::string notice_text(const EngineNotice& notice, NoticeLanguage language = NoticeLanguage::zh);

// Whether the acceleration log keeps the notice: the kind decides, except for a
// line relayed from sing-box's own output, kept when it reports a failure.
bool notice_kept_in_log(const EngineNotice& notice);

// The kind's name as written above ("socks_dispatched"), for tools and tests.
std::string_view notice_kind_name(NoticeKind kind);
NoticeSeverity notice_severity(NoticeKind kind);
// The kind's text before its fields are filled in.
std::string_view notice_template(NoticeKind kind, NoticeLanguage language);

}  // namespace brinova

Q_DECLARE_METATYPE(brinova::EngineNotice)
