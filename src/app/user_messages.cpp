/*
 * Builds the text shown for engine notices, failed routing-rule imports and failed updates. The
 * *_error_text functions put the message first and let with_advice add what the matching *_advice
 * function picked. Advice is chosen as a translation key: by notice kind for engines, by exception
 * type and kind for imports, and by comparing text for updates, where only a string arrives.
 * Nothing is kept between calls except the constant lookup data in update_advice, which is built
 * on first use.
 */
#include "app/user_messages.h"

#include "app/i18n.h"
#include "app/window_text.h"
#include "utils/acceleration_log.h"
#include "utils/routing_backup.h"
#include "utils/routing_backup_file.h"

#include <QRegularExpression>

namespace brinova {

namespace {

// The keys are ASCII literals, so decoding them as Latin-1 leaves them unchanged.
QString t(const char* key, const QVariantMap& values = {})
{
    return brinova::tr(QString::fromLatin1(key), values);
}

}  // namespace

QString with_advice(const QString& message, const QString& advice)
{
    // Empty advice adds no line break, so the message stands alone; update_advice relies on this
    // when it returns an empty string for the unknown-error text.
    return advice.isEmpty() ? message : message + QLatin1Char('\n') + advice;
}

QString engine_error_text(const EngineNotice& notice)
{
    return with_advice(engine_notice_text(notice), engine_error_advice(notice));
}

QString engine_error_advice(const EngineNotice& notice)
{
    const auto field = [&](const char* name) { return QString::fromStdString(notice.field(name)); };
    switch (notice.kind) {
    case NoticeKind::proxy_listen_failed: {
        QString ports = field("socks_port");
        const QString http = field("http_port");
        // An HTTP port that is empty or "0" is left out: 1080 with 8080 gives "1080 / 8080", while
        // 1080 with 0 gives just "1080".
        if (!http.isEmpty() && http != QLatin1String("0"))
            ports += QStringLiteral(" / ") + http;
        // The system's reason, in the C library's words for the process's locale.
        const QString why = field("error");
        // Looks for a fragment, in English or Chinese, so "Address already in use" matches through
        // "in use". A reason worded in a way that neither this test nor the next one knows ends at
        // error_listen_failed, which still names the ports.
        if (why.contains(QStringLiteral("in use"), Qt::CaseInsensitive) || why.contains(QStringLiteral("占用")))
            return t("error_port_in_use", {{QStringLiteral("ports"), ports}});
        if (why.contains(QStringLiteral("permission"), Qt::CaseInsensitive) || why.contains(QStringLiteral("权限")))
            return t("error_port_denied", {{QStringLiteral("ports"), ports}});
        return t("error_listen_failed", {{QStringLiteral("ports"), ports}});
    }
    case NoticeKind::pool_listen_failed: return t("error_pool_listen_failed");
    case NoticeKind::pool_dns_preflight_failed: return t("tun_dns_preflight_failed");
    case NoticeKind::tun_singbox_missing: return t("tun_singbox_missing", {{QStringLiteral("path"), field("path")}});
    case NoticeKind::tun_spawn_failed: return t("tun_singbox_start_failed");
    case NoticeKind::tun_config_missing:
    case NoticeKind::tun_check_timeout:
    case NoticeKind::tun_check_unavailable:
    case NoticeKind::tun_check_failed: return t("tun_config_rejected");
    case NoticeKind::tun_kernel_exited: return t("tun_kernel_exited");
    default:
        // The real file: run as root through sudo or pkexec it is root's, not the desktop user's.
        return t("error_engine_failed",
                 {{QStringLiteral("path"), QString::fromStdString(default_acceleration_log_path().string())}});
    }
}

QString routing_import_error_text(const std::exception& error)
{
    return with_advice(t("routing_import_failed", {{QStringLiteral("error"), QString::fromUtf8(error.what())}}),
                       routing_import_advice(error));
}

QString routing_import_advice(const std::exception& error)
{
    // A pointer dynamic_cast gives null on a mismatch instead of throwing, so the two known
    // exception types can be tried in turn. A kind that no case handles drops out of its switch
    // and ends, like any other exception, at the general text on the last line.
    if (const auto* refused = dynamic_cast<const RoutingBackupError*>(&error)) {
        // The index is passed on as it stands, with no offset added for display.
        const QVariantMap at{{QStringLiteral("index"), qulonglong(refused->index)}};
        switch (refused->kind) {
        case RoutingBackupError::Kind::format: return t("routing_import_not_a_backup");
        case RoutingBackupError::Kind::version: return t("routing_import_other_version");
        case RoutingBackupError::Kind::not_a_list: return t("routing_import_no_rules");
        case RoutingBackupError::Kind::invalid_rule: return t("routing_import_bad_rule", at);
        case RoutingBackupError::Kind::missing_name: return t("routing_import_no_name", at);
        case RoutingBackupError::Kind::invalid_outbound: return t("routing_import_bad_outbound", at);
        case RoutingBackupError::Kind::invalid_name: return t("routing_import_bad_name", at);
        case RoutingBackupError::Kind::too_many:
            return t("routing_import_too_many", {{QStringLiteral("limit"), qulonglong(MAX_ROUTING_RULES)}});
        }
    }
    if (const auto* unread = dynamic_cast<const RoutingBackupReadError*>(&error)) {
        switch (unread->kind) {
        case RoutingBackupReadError::Kind::unreadable:
        case RoutingBackupReadError::Kind::not_a_file: return t("routing_import_unreadable");
        case RoutingBackupReadError::Kind::too_large: return t("routing_import_too_large");
        case RoutingBackupReadError::Kind::not_utf8:
        case RoutingBackupReadError::Kind::not_json: return t("routing_import_not_json");
        }
    }
    return t("routing_import_unreadable");
}

QString update_error_text(const QString& key, const QString& reason)
{
    // The reason is used twice: inside the translated sentence, and bare for update_advice, which
    // could not match it once it was wrapped in other text.
    return with_advice(brinova::tr(key, {{QStringLiteral("error"), reason}}), update_advice(reason));
}

// Tests run from narrow to broad: the fixed texts, an HTTP status, the unknown-error text, then a
// catch-all that treats the rest as a connection failure. The unknown-error text is translated at
// the moment of the call, so it matches only if the reason was made in the same interface
// language.
QString update_advice(const QString& raw)
{
    struct Known {
        const char* message;  // the update step's fixed text, or its beginning
        const char* key;
        bool prefix;
    };
    // These strings must stay identical to the ones the update step produces. If one is reworded
    // there and not here, it no longer matches and the user gets the advice of a later test,
    // usually the connection-failure one.
    static const Known known[] = {
        {"无法连接 GitHub，请检查网络后重试", "update_unreachable", false},
        {"无法从 GitHub 下载安装包，请检查网络后重试", "update_unreachable", false},
        {"GitHub 返回了无效的更新信息", "update_invalid_answer", false},
        {"GitHub 发布信息中的", "update_release_unusable", true},
        {"GitHub 最新发布的版本号无效", "update_release_unusable", false},
        {"GitHub 最新发布未包含安装包", "update_release_unusable", false},
        {"GitHub 安装包大小无效", "update_release_unusable", false},
        {"GitHub 最新发布未找到 Brinova 安装包", "update_release_unusable", false},
        {"GitHub 安装包未提供 SHA-256 校验值", "update_no_digest", true},
        {"安装包大小校验失败", "update_installer_corrupt", true},
        {"安装包 SHA-256 校验失败", "update_installer_corrupt", false},
        {"下载的安装包不存在", "update_installer_missing", false},
        {"更新已取消", "update_cancelled", false},
    };
    for (const Known& k : known) {
        const QString message = QString::fromUtf8(k.message);
        // A prefix entry accepts a reason with more text after it, for messages that end in
        // details; the others must equal the whole reason, so one extra character makes them fail.
        if (k.prefix ? raw.startsWith(message) : raw == message)
            return t(k.key);
    }
    // "GitHub HTTP 403", "GitHub 下载失败（HTTP 404）": the service's status code.
    static const QRegularExpression status(QStringLiteral("^GitHub (?:HTTP |下载失败（HTTP )(\\d+)"));
    // The pattern is anchored only at the start, so in the download form the closing bracket after
    // 404 is ignored and captured(1) is "404".
    if (const auto m = status.match(raw); m.hasMatch())
        return t("update_http_status", {{QStringLiteral("code"), m.captured(1)}});
    // The worker's own text for anything unknown already says what to do.
    if (raw == t("about_update_unknown_error"))
        return {};
    // Anything else is the system's description of a failed connection.
    return t("update_connection_failed");
}

}  // namespace brinova
