/*
 * Checks that each notice kind has matching Chinese and English templates, that fields are filled
 * in correctly, and that the log keeps the right notices. Two tests walk every kind by index, so a
 * newly added kind is covered once NOTICE_KIND_COUNT includes it. For those, the placeholders
 * found in the Chinese template supply the fields of a sample notice, whose rendered text is then
 * compared with the log store's own rule. The remaining tests pin exact texts, severities and
 * field lookups.
 */
#include "utils/acceleration_log.h"
#include "utils/engine_notice.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

using brinova::AccelerationLogStore;
using brinova::EngineNotice;
using brinova::NoticeFields;
using brinova::NoticeKind;
using brinova::NoticeLanguage;

namespace {

// Relies on the enumerators running from 0 to NOTICE_KIND_COUNT - 1 without gaps.
NoticeKind kind_at(std::size_t i) { return static_cast<NoticeKind>(i); }

// Collects the distinct names between braces, so order and repeats do not matter when two
// languages are compared. Only lowercase letters, digits and underscores match; a placeholder
// spelled otherwise would go unnoticed.
std::set<std::string> placeholders(std::string_view text)
{
    std::set<std::string> names;
    // The regex iterators point into this copy, so it must outlive the loop.
    const std::string s(text);
    const std::regex brace("\\{([a-z_0-9]+)\\}");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), brace); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1].str());
    return names;
}

// Every field the kind's text names, with a value that holds no word the
// log's rules look for.
EngineNotice plain_notice(NoticeKind kind)
{
    NoticeFields fields;
    for (const std::string& name : placeholders(brinova::notice_template(kind, NoticeLanguage::zh))) {
        // Being static, the set keeps the strings alive after this function returns, so the
        // pointers passed as field names stay valid. Set nodes do not move on later inserts, and
        // inserting a known name returns the existing one.
        static std::set<std::string> kept_names;  // literals for the fields' names
        fields.push_back({kept_names.insert(name).first->c_str(), "7"});
    }
    return EngineNotice(kind, std::move(fields));
}

}  // namespace

TEST(EngineNotice, BothLanguagesNameTheSameFields)
{
    std::set<std::string> names;
    for (std::size_t i = 0; i < brinova::NOTICE_KIND_COUNT; ++i) {
        const NoticeKind kind = kind_at(i);
        const std::string name(brinova::notice_kind_name(kind));
        // The insert reports false when an earlier kind already used the name.
        EXPECT_TRUE(names.insert(name).second) << "two kinds named " << name;
        EXPECT_EQ(placeholders(brinova::notice_template(kind, NoticeLanguage::zh)),
                  placeholders(brinova::notice_template(kind, NoticeLanguage::en)))
            << name;
        EXPECT_FALSE(brinova::notice_template(kind, NoticeLanguage::en).empty()) << name;
    }
}

// The log keeps lines by their kind; which kinds it keeps follows its rule for
// key events (failures, lifecycle and configuration) applied to the Chinese text.
TEST(EngineNotice, LogKeepsTheKindsItsKeyEventRuleKeeps)
{
    for (std::size_t i = 0; i < brinova::NOTICE_KIND_COUNT; ++i) {
        const EngineNotice notice = plain_notice(kind_at(i));
        const std::string text = brinova::notice_text(notice);
        // The two sides decide separately, one from the notice and one from its rendered text. A
        // new kind or a reworded Chinese template that makes them disagree fails here.
        EXPECT_EQ(brinova::notice_kept_in_log(notice), AccelerationLogStore::is_key_event(text))
            << brinova::notice_kind_name(notice.kind) << ": " << text;
    }
}

TEST(EngineNotice, RelayedOutputIsKeptOnlyWhenItReportsAFailure)
{
    struct Case {
        const char* line;
        bool kept;
    };
    const Case cases[] = {
        {"INFO[0000] inbound/tun[tun-in]: started at Brinova-Tun", false},
        {"ERROR[0003] dns: exchange failed", true},
        {"WARN dial tcp 1.2.3.4:443: i/o timeout", true},
        {"FATAL[0000] start service: start inbound", true},
    };
    for (const Case& c : cases) {
        // All cases share one kind, so here the decision has to come from the content of the
        // "line" field.
        const EngineNotice line(NoticeKind::singbox_output, {{"stream", "stderr"}, {"line", c.line}});
        EXPECT_EQ(brinova::notice_kept_in_log(line), c.kept) << c.line;
    }
}

TEST(EngineNotice, TextsFillTheirFieldsInEitherLanguage)
{
    struct Case {
        EngineNotice notice;
        const char* zh;
        const char* en;
    };
    // In the dispatch case the nic value is itself "{target}". Filling the text in repeated passes
    // could turn it into a.test, so the expected text keeps the braces.
    const Case cases[] = {
        {EngineNotice(NoticeKind::proxy_stopped), "代理已停止", "Proxy stopped"},
        {EngineNotice(NoticeKind::proxy_listen_failed, {{"host", "127.0.0.1"},
                                                        {"socks_port", "10800"},
                                                        {"http_port", "10801"},
                                                        {"error", "地址已被占用"}}),
         "无法监听 127.0.0.1:10800 / 10801 -- 地址已被占用",
         "Failed to listen on 127.0.0.1:10800 / 10801 -- 地址已被占用"},
        {EngineNotice(NoticeKind::tun_kernel_exited, {{"code", "2"}}), "sing-box 内核意外退出 (code=2)",
         "sing-box kernel exited unexpectedly (code=2)"},
        // A value is put in as it is, never read as a field's name; a field the
        // text does not name is left out.
        {EngineNotice(NoticeKind::socks_dispatched,
                      {{"nic", "{target}"}, {"target", "a.test"}, {"port", "443"}, {"channel", "unused"}}),
         "[调度分配] 新连接 -> [{target}] | 目标: a.test:443", "[Dispatch] New connection -> [{target}] | target: a.test:443"},
        // A field the notice lacks stays named.
        {EngineNotice(NoticeKind::pool_retry, {{"nic", "lan0"}}), "[出站池-{channel}][故障切换] [lan0] 建连失败，正在尝试另一张网卡",
         "[Outbound pool-{channel}][Failover] [lan0] Connect failed, trying another adapter"},
    };
    for (const Case& c : cases) {
        // Called without a language, notice_text gives the Chinese text.
        EXPECT_EQ(brinova::notice_text(c.notice), c.zh);
        EXPECT_EQ(brinova::notice_text(c.notice, NoticeLanguage::en), c.en);
    }
}

TEST(EngineNotice, SeverityIsTheKindsOwn)
{
    EXPECT_EQ(EngineNotice(NoticeKind::pool_listen_failed).severity, brinova::NoticeSeverity::error);
    EXPECT_EQ(EngineNotice(NoticeKind::pool_dispatched).severity, brinova::NoticeSeverity::detail);
    EXPECT_EQ(EngineNotice(NoticeKind::pool_ready).severity, brinova::NoticeSeverity::info);
    const EngineNotice notice(NoticeKind::socks_retry, {{"nic", "eth0"}});
    EXPECT_EQ(notice.field("nic"), "eth0");
    // Looking up an absent field gives an empty string, whereas rendering leaves its placeholder
    // visible.
    EXPECT_EQ(notice.field("target"), "");
}
