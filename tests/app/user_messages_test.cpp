// What the user reads for a failure: in the interface language, with what to
// do, never the raw words of the system or of a library.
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

class UserMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
    }
    QTemporaryDir dir;
};

struct EngineCase {
    EngineNotice notice;
    const char* key;
    QVariantMap values;
    const char* never_shown;  // a piece of the engine's own words that must not reach the user
};

}  // namespace

TEST_F(UserMessages, EngineFailuresSayWhatHappenedAndWhatToDo)
{
    using K = NoticeKind;
    const auto listen = [](const char* error) {
        return EngineNotice(K::proxy_listen_failed,
                            {{"host", "127.0.0.1"}, {"socks_port", "10800"}, {"http_port", "10801"}, {"error", error}});
    };
    // The log's real place, named in full: "~" would be the desktop user's home.
    const QString log_file = QString::fromStdString((platform::user_home_folder() / ".brinova/logs/app.log").string());
    const EngineCase cases[] = {
        {listen("Address already in use"), "error_port_in_use", {{"ports", "10800 / 10801"}}, "Address already in use"},
        {listen("地址已在使用中，已被占用"), "error_port_in_use", {{"ports", "10800 / 10801"}}, "已被占用"},
        {listen("Permission denied"), "error_port_denied", {{"ports", "10800 / 10801"}}, "Permission denied"},
        {EngineNotice(K::proxy_listen_failed,
                      {{"host", "127.0.0.1"}, {"socks_port", "70000"}, {"http_port", "0"}, {"error", "port out of range"}}),
         "error_listen_failed", {{"ports", "70000"}}, "out of range"},
        {EngineNotice(K::tun_kernel_exited, {{"code", "-15"}}), "tun_kernel_exited", {}, "code="},
        {EngineNotice(K::tun_singbox_missing, {{"path", "/opt/brinova/bin/sing-box"}}), "tun_singbox_missing",
         {{"path", "/opt/brinova/bin/sing-box"}}, ".exe"},
        {EngineNotice(K::tun_spawn_failed, {{"error", "No such file or directory"}}), "tun_singbox_start_failed", {},
         "No such file"},
        {EngineNotice(K::tun_check_failed, {{"code", "1"}, {"output", "FATAL[0000] decode config"}}),
         "tun_config_rejected", {}, "FATAL"},
        {EngineNotice(K::pool_listen_failed, {{"error", "Address already in use"}}), "error_pool_listen_failed", {},
         "Address already in use"},
        {EngineNotice(K::pool_dns_preflight_failed), "tun_dns_preflight_failed", {}, "TUN 接管"},
        {EngineNotice(K::proxy_crashed, {{"error_kind", "exception"}, {"error", "std::bad_alloc"}}),
         "error_engine_failed", {{"path", log_file}}, "bad_alloc"},
    };
    for (const char* lang : {"zh", "en"}) {
        set_language(QString::fromLatin1(lang));
        for (const EngineCase& c : cases) {
            const QString shown = engine_error_text(c.notice);
            EXPECT_EQ(shown, tr_in(QString::fromLatin1(lang), QString::fromLatin1(c.key), c.values)) << lang << " " << c.key;
            EXPECT_FALSE(shown.contains(QString::fromUtf8(c.never_shown))) << lang << " " << c.key;
            for (const QVariant& value : c.values)
                EXPECT_TRUE(shown.contains(value.toString())) << lang << " " << c.key << ": " << shown.toStdString();
        }
    }
}

TEST_F(UserMessages, RefusedBackupsNameTheRuleInTheInterfaceLanguage)
{
    struct Case {
        std::string json;
        const char* key;
        int index;
    };
    const Case cases[] = {
        {R"({"format": "other"})", "routing_import_not_a_backup", 0},
        {R"({"format": "brinova-routing-rules", "version": 2, "rules": []})", "routing_import_other_version", 0},
        {R"({"rules": 5})", "routing_import_no_rules", 0},
        {R"([{"process_name": "a"}, 7])", "routing_import_bad_rule", 2},
        {R"([{"outbound": "direct"}])", "routing_import_no_name", 1},
        {R"([{"process_name": "a", "outbound": "tunnel"}])", "routing_import_bad_outbound", 1},
        {R"([{"process_name": "a"}, {"process_name": "/usr/bin/x"}])", "routing_import_bad_name", 2},
    };
    set_language(QStringLiteral("zh"));
    for (const Case& c : cases) {
        try {
            parse_routing_rules_backup(ordered_json::parse(c.json));
            ADD_FAILURE() << c.json << " was accepted";
        } catch (const RoutingBackupError& e) {
            EXPECT_EQ(routing_import_error_text(e), tr_in("zh", QString::fromLatin1(c.key), {{"index", c.index}})) << c.json;
            EXPECT_FALSE(routing_import_error_text(e).contains(QStringLiteral("index"))) << c.json;
        }
    }
    const RoutingBackupReadError not_json(RoutingBackupReadError::Kind::not_json,
                                          "the file is not valid JSON: [json.exception.parse_error.101] parse error");
    EXPECT_EQ(routing_import_error_text(not_json), tr_in("zh", "routing_import_not_json"));
    const RoutingRulesLimitError too_many;
    EXPECT_EQ(routing_import_error_text(too_many),
              tr_in("zh", "routing_import_too_many", {{"limit", qulonglong(MAX_ROUTING_RULES)}}));
    EXPECT_TRUE(routing_import_error_text(too_many).contains(QString::number(MAX_ROUTING_RULES)));
}

TEST_F(UserMessages, UpdateFailuresReadInTheInterfaceLanguage)
{
    struct Case {
        const char* raw;
        const char* key;
        QVariantMap values;
    };
    const Case cases[] = {
        {"无法连接 GitHub，请检查网络后重试", "update_unreachable", {}},
        {"GitHub HTTP 403", "update_http_status", {{"code", "403"}}},
        {"GitHub 下载失败（HTTP 404）", "update_http_status", {{"code", "404"}}},
        {"GitHub 返回了无效的更新信息", "update_invalid_answer", {}},
        {"GitHub 发布信息中的 发布页地址 无效", "update_release_unusable", {}},
        {"安装包大小校验失败（预期 10，实际 9）", "update_installer_corrupt", {}},
        {"Connection closed", "update_connection_failed", {}},
        {"Connection refused", "update_connection_failed", {}},
    };
    set_language(QStringLiteral("en"));
    for (const Case& c : cases)
        EXPECT_EQ(update_error_text(QString::fromUtf8(c.raw)), tr_in("en", QString::fromLatin1(c.key), c.values)) << c.raw;
    // The worker's own text for an unknown failure is already the user's.
    EXPECT_EQ(update_error_text(tr("about_update_unknown_error")), tr("about_update_unknown_error"));
}
