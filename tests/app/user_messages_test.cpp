// What the user reads for a failure: the program's own message for it,
// unchanged, then what to do about it in the interface language.
#include "app/user_messages.h"

#include "app/i18n.h"
#include "platform/user_home.h"
#include "utils/routing_backup.h"
#include "utils/routing_backup_file.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

using namespace brinova;

namespace {

// Redirects user-scope QSettings storage to a temporary directory, so whatever a test stores
// through QSettings does not reach the settings of the user running it. GoogleTest builds a new
// fixture for each test, which gives each one an empty directory.
class UserMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with the
        // settings redirected to an unusable path.
        ASSERT_TRUE(dir.isValid());
        // setPath changes one format at a time and affects only QSettings objects created
        // afterwards, so both formats must be redirected before the test body creates one.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
    }
    // Deletes the directory when the fixture is destroyed, so it has to live as long as the test.
    QTemporaryDir dir;
};

// The first line is spelled out in both languages, while the advice is held as a translation key.
// Rewording the advice therefore leaves these cases valid; choosing the wrong advice does not.
struct EngineCase {
    EngineNotice notice;
    const char* zh;  // the engine's own text, as the error notification opens
    const char* en;
    const char* key;  // what to do, on the line after it
    // Placeholder values for the advice text, empty where the case passes none.
    QVariantMap values;
};

}  // namespace

TEST_F(UserMessages, EngineFailuresShowTheEnginesTextThenWhatToDo)
{
    using K = NoticeKind;
    // Varies only the error text between two cases, which shows that the advice for one and the
    // same notice kind is picked by the error it carries.
    const auto listen = [](const char* error) {
        return EngineNotice(K::proxy_listen_failed,
                            {{"host", "127.0.0.1"}, {"socks_port", "10800"}, {"http_port", "10801"}, {"error", error}});
    };
    // The log's real place, named in full: "~" would be the desktop user's home.
    const QString log_file = QString::fromStdString((platform::user_home_folder() / ".brinova/logs/app.log").string());
    // The three proxy_listen_failed cases share a first line but lead to three keys: port in use,
    // port denied, and a general one for other errors. In the out-of-range case the first line
    // shows "70000 / 0", but the advice is given only "70000": the port that is 0 is left out.
    const EngineCase cases[] = {
        {listen("Address already in use"),
         "无法监听 127.0.0.1:10800 / 10801 -- Address already in use",
         "Failed to listen on 127.0.0.1:10800 / 10801 -- Address already in use",
         "error_port_in_use",
         {{"ports", "10800 / 10801"}}},
        {listen("Permission denied"),
         "无法监听 127.0.0.1:10800 / 10801 -- Permission denied",
         "Failed to listen on 127.0.0.1:10800 / 10801 -- Permission denied",
         "error_port_denied",
         {{"ports", "10800 / 10801"}}},
        {EngineNotice(
             K::proxy_listen_failed,
             {{"host", "127.0.0.1"}, {"socks_port", "70000"}, {"http_port", "0"}, {"error", "port out of range"}}),
         "无法监听 127.0.0.1:70000 / 0 -- port out of range",
         "Failed to listen on 127.0.0.1:70000 / 0 -- port out of range",
         "error_listen_failed",
         {{"ports", "70000"}}},
        {EngineNotice(K::tun_kernel_exited, {{"code", "-15"}}),
         "sing-box 内核意外退出 (code=-15)",
         "sing-box kernel exited unexpectedly (code=-15)",
         "tun_kernel_exited",
         {}},
        {EngineNotice(K::pool_listen_failed, {{"error", "Address already in use"}}),
         "多端口出站池监听失败: Address already in use",
         "Multi-port outbound pool failed to listen: Address already in use",
         "error_pool_listen_failed",
         {}},
        {EngineNotice(K::proxy_crashed, {{"error_kind", "exception"}, {"error", "std::bad_alloc"}}),
         "代理内核异常退出: exception: std::bad_alloc",
         "Proxy engine exited unexpectedly: exception: std::bad_alloc",
         "error_engine_failed",
         {{"path", log_file}}},
    };
    for (const char* lang : {"zh", "en"}) {
        // engine_error_text takes no language and follows the current one, so this must come
        // before the comparisons.
        set_language(QString::fromLatin1(lang));
        for (const EngineCase& c : cases) {
            // Wrapping one side in std::string compares the characters; two plain const char*
            // would compare addresses.
            const QString engine = QString::fromUtf8(lang == std::string("zh") ? c.zh : c.en);
            // tr_in is told the language explicitly, so the expected advice does not depend on
            // set_language having worked. Exactly one newline may stand between the two parts.
            EXPECT_EQ(engine_error_text(c.notice),
                      engine + QLatin1Char('\n') +
                          tr_in(QString::fromLatin1(lang), QString::fromLatin1(c.key), c.values))
                << lang << " " << c.key;
        }
    }
    // A missing sing-box names the path it looked at in both lines.
    set_language(QStringLiteral("en"));
    // Kept out of the table because the path occurs in both parts: the opening is checked as
    // literal text up to its newline, the advice on its own.
    const EngineNotice missing(K::tun_singbox_missing, {{"path", "/opt/brinova/bin/sing-box"}});
    EXPECT_TRUE(engine_error_text(missing).startsWith(
        QStringLiteral("sing-box was not found: /opt/brinova/bin/sing-box; cannot start Virtual NIC mode\n")));
    // engine_error_advice returns just the second part, without the engine's text or the newline
    // before it.
    EXPECT_EQ(engine_error_advice(missing),
              tr_in("en", "tun_singbox_missing", {{"path", "/opt/brinova/bin/sing-box"}}));
}

// The check's own English message stands after "Failed to import split rules: ",
// unchanged in both languages; the advice names the rule in the interface language.
TEST_F(UserMessages, RefusedBackupsShowTheChecksMessageThenWhatToDo)
{
    // Pairs a refused backup with the exact message of the check and the key of the advice
    // expected for it.
    struct Case {
        std::string json;
        const char* message;
        const char* key;
        // Position of the offending rule counted from 1, or 0 when the refusal concerns the backup
        // as a whole.
        int index;
    };
    // Both an object with "rules" and a bare list reach the rule checks. In the fourth case the
    // first rule passes although it has no outbound, and the 7 after it is reported as index 2,
    // not 1.
    const Case cases[] = {
        {R"({"format": "other"})", "unsupported backup format", "routing_import_not_a_backup", 0},
        {R"({"format": "brinova-routing-rules", "version": 2, "rules": []})", "unsupported backup version",
         "routing_import_other_version", 0},
        {R"({"rules": 5})", "rules must be a list", "routing_import_no_rules", 0},
        {R"([{"process_name": "a"}, 7])", "invalid rule at index 2", "routing_import_bad_rule", 2},
        {R"([{"outbound": "direct"}])", "missing process name at index 1", "routing_import_no_name", 1},
        {R"([{"process_name": "a", "outbound": "tunnel"}])", "invalid outbound at index 1",
         "routing_import_bad_outbound", 1},
        {R"([{"process_name": "a"}, {"process_name": "/usr/bin/x"}])", "invalid process name at index 2",
         "routing_import_bad_name", 2},
    };
    // The Chinese opening ends in a full-width colon with no space, the English one in a colon and
    // a space; the message is appended directly to either.
    const std::pair<const char*, const char*> openings[] = {{"zh", "导入分流规则失败："},
                                                            {"en", "Failed to import split rules: "}};
    for (const auto& [lang, opening] : openings) {
        set_language(QString::fromLatin1(lang));
        for (const Case& c : cases) {
            try {
                // Each text is valid JSON, so a refusal comes from the backup check and not from
                // the JSON parser, whose exceptions the handler below is not meant for.
                parse_routing_rules_backup(ordered_json::parse(c.json));
                // Without this a backup that is wrongly accepted would pass silently, as the
                // comparison sits in the handler. The failure is not fatal, so the remaining cases
                // still run.
                ADD_FAILURE() << c.json << " was accepted";
            } catch (const RoutingBackupError& e) {
                // The index is handed to tr_in for each key, including the ones with index 0, so
                // one comparison serves the whole table.
                EXPECT_EQ(routing_import_error_text(e),
                          QString::fromUtf8(opening) + QString::fromLatin1(c.message) + QLatin1Char('\n') +
                              tr_in(QString::fromLatin1(lang), QString::fromLatin1(c.key), {{"index", c.index}}))
                    << c.json;
            }
        }
    }
    set_language(QStringLiteral("zh"));
    // Built by hand because this error belongs to reading the file, a step that the table above
    // bypasses by parsing its texts itself.
    const RoutingBackupReadError not_json(RoutingBackupReadError::Kind::not_json,
                                          "the file is not valid JSON: parse error");
    EXPECT_EQ(routing_import_error_text(not_json),
              QString::fromUtf8("导入分流规则失败：the file is not valid JSON: parse error\n") +
                  tr_in("zh", "routing_import_not_json"));
    const RoutingRulesLimitError too_many;
    // The expected limit comes from the constant, so raising it needs no change here. The cast
    // gives QVariant an integer type it can be built from directly.
    EXPECT_EQ(routing_import_advice(too_many),
              tr_in("zh", "routing_import_too_many", {{"limit", qulonglong(MAX_ROUTING_RULES)}}));
}

// The update step's reason stands unchanged in the failure message ("GitHub
// HTTP 403" in both languages); the advice follows in the interface language.
TEST_F(UserMessages, UpdateFailuresShowTheReasonUnchangedThenWhatToDo)
{
    // A reason as the update step words it, with the advice key and placeholder values it must be
    // mapped to.
    struct Case {
        const char* raw;
        const char* key;
        QVariantMap values;
    };
    // The advice is found from the wording of the reason alone. The HTTP status is picked out of
    // two different phrasings, "GitHub HTTP 403" and one with full-width brackets around "HTTP
    // 404", and is passed on as text.
    const Case cases[] = {
        {"无法连接 GitHub，请检查网络后重试", "update_unreachable", {}},
        {"GitHub HTTP 403", "update_http_status", {{"code", "403"}}},
        {"GitHub 下载失败（HTTP 404）", "update_http_status", {{"code", "404"}}},
        {"GitHub 返回了无效的更新信息", "update_invalid_answer", {}},
        {"GitHub 发布信息中的 发布页地址 无效", "update_release_unusable", {}},
        {"安装包大小校验失败（预期 10，实际 9）", "update_installer_corrupt", {}},
        {"Connection closed", "update_connection_failed", {}},
    };
    // English is set while most reasons are Chinese, so a reason that got translated or dropped on
    // the way would show up.
    set_language(QStringLiteral("en"));
    for (const Case& c : cases) {
        // Checking the advice alone first separates a wrong mapping, where both expectations fail,
        // from a wrong assembly, where just the next one does.
        EXPECT_EQ(update_advice(QString::fromUtf8(c.raw)), tr_in("en", QString::fromLatin1(c.key), c.values)) << c.raw;
        EXPECT_EQ(update_error_text(QStringLiteral("about_update_check_failed"), QString::fromUtf8(c.raw)),
                  QStringLiteral("Update check failed: ") + QString::fromUtf8(c.raw) + QLatin1Char('\n') +
                      tr_in("en", QString::fromLatin1(c.key), c.values))
            << c.raw;
    }
    set_language(QStringLiteral("zh"));
    // Repeats one reason under the download heading and in Chinese: the heading and the advice
    // change, the reason does not.
    EXPECT_EQ(update_error_text(QStringLiteral("about_update_download_failed"), QStringLiteral("GitHub HTTP 403")),
              QString::fromUtf8("下载安装包失败：GitHub HTTP 403\n") +
                  tr_in("zh", "update_http_status", {{"code", "403"}}));
    // The worker's own text for an unknown failure already says what to do.
    EXPECT_EQ(update_error_text(QStringLiteral("about_update_check_failed"), tr("about_update_unknown_error")),
              QString::fromUtf8("检查更新失败：发生未知错误，请稍后重试"));
}
