/*
 * Checks the interface's text tables and the lookup that turns a key and its values into a line of
 * text. Two tests walk the tables entry by entry, for matching keys, matching placeholders and
 * words that do not belong; the other two go through tr(), which takes its language from
 * QSettings. The fixture first turns QSettings to a temporary folder, so what a test stores there
 * is what the next tr() call reads. That redirection has to come before any settings object is
 * made.
 */
#include "app/i18n.h"
#include "app/window_text.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>

#include <optional>

namespace {

// Every test reads and writes the interface settings in a folder of its own.
class I18n : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() skips the test body, so no test stores settings without a
        // folder to hold them.
        ASSERT_TRUE(dir.isValid());
        // QSettings takes its path when it is constructed, so setPath() does nothing for objects
        // that already exist. An object made from two names uses the native format.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
    }
    // No value removes the key, which is a different case from storing an empty string; the lookup
    // test uses both.
    static void store_language(const std::optional<QString>& lang)
    {
        QSettings s(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"));
        if (lang)
            s.setValue(QStringLiteral("language"), *lang);
        else
            s.remove(QStringLiteral("language"));
        // Puts the change in the file now, before the caller looks anything up.
        s.sync();
    }
    // Made and deleted with each test's fixture, so a language stored by one test does not reach
    // the next.
    QTemporaryDir dir;
};

// The placeholders of a text, e.g. {"count", "value:.2f"}.
QMultiMap<QString, QString> placeholders(const QString& text)
{
    // Group 1 is the name and group 2 the optional format with its colon: "{value:.2f}" gives
    // "value" and ":.2f", "{count}" gives "count" and an empty string.
    static const QRegularExpression re(QStringLiteral(R"(\{([a-z_]+)(:[^}]*)?\})"));
    // A multimap counts a name used twice as two entries, and sorts by name, so a translation may
    // put its placeholders in another order.
    QMultiMap<QString, QString> out;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        out.insert(m.captured(1), m.captured(2));
    }
    return out;
}

}  // namespace

TEST_F(I18n, BothLanguagesHoldTheSameKeysAndPlaceholders)
{
    const auto& table = brinova::I18N_MAP();
    // QMap returns its keys sorted, hence "en" before "zh". A further language fails here until
    // this test covers it too.
    ASSERT_EQ(table.keys(), (QStringList{"en", "zh"}));
    const auto& zh = table["zh"];
    const auto& en = table["en"];
    EXPECT_EQ(zh.keys(), en.keys());

    // The names a text may use. A text with a new placeholder fails below until its name is added
    // here.
    const QSet<QString> names = {"aside", "code", "conn", "count", "current", "down", "endpoint", "error", "file",
                                 "http", "index", "ip", "latest", "limit", "min", "name", "names", "notes", "path",
                                 "percent", "ports", "reason", "rows", "sec", "socks", "speed", "state", "up", "url",
                                 "value", "version"};
    // A number suits both the plain and the ":.2f" placeholders; a word such as "fast" would leave
    // the latter unfilled.
    QVariantMap all_values;
    for (const auto& n : names)
        all_values[n] = 1.25;
    for (auto it = zh.cbegin(); it != zh.cend(); ++it) {
        const QString& key = it.key();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z0-9_]+$")).match(key).hasMatch()) << key.toStdString();
        const auto ph = placeholders(it.value());
        // value() gives an empty text for a key that English lacks, so a Chinese text with
        // placeholders fails here as well.
        EXPECT_EQ(ph, placeholders(en.value(key))) << key.toStdString();
        for (auto p = ph.cbegin(); p != ph.cend(); ++p) {
            EXPECT_TRUE(names.contains(p.key())) << key.toStdString() << " uses " << p.key().toStdString();
            // Speeds need two decimals wherever they appear, but "value" only in these two texts.
            // All other placeholders must carry no format at all.
            const bool two_decimals = p.key() == "down" || p.key() == "up" || p.key() == "speed"
                || (p.key() == "value" && (key == "up_format" || key == "home_card_speed"));
            EXPECT_EQ(p.value(), two_decimals ? QString(":.2f") : QString()) << key.toStdString();
        }
        // With every name supplied, a text fills cleanly: no stray brace anywhere.
        for (const QString& text : {it.value(), en.value(key)}) {
            QString filled;
            EXPECT_TRUE(brinova::fill_placeholders(text, all_values, filled)) << key.toStdString();
            EXPECT_FALSE(filled.contains('{') || filled.contains('}')) << key.toStdString();
        }
    }
}

TEST_F(I18n, LookupFillsPlaceholdersOrFallsBackToTheUnfilledText)
{
    struct Case {
        std::optional<QString> stored;
        QString key;
        QVariantMap values;
        QString expected;
    };
    // A missing value, or one that cannot take the format, leaves the placeholder standing, and a
    // surplus value is ignored. An unknown key comes back as itself; an unknown, empty or absent
    // language gives Chinese. 0.005 is held as a double slightly above the half, so two decimals
    // make it 0.01.
    const Case cases[] = {
        {"zh", "status_loaded", {{"count", 3}}, "状态: 已加载 3 个网卡，就绪"},
        {"en", "status_loaded", {}, "Status: {count} adapter(s) loaded, ready"},
        {"en", "status_loaded", {{"total", 3}}, "Status: {count} adapter(s) loaded, ready"},
        {"en", "up_format", {{"value", 1.5}}, "Up 1.50 MB/s"},
        {"en", "up_format", {{"value", 2}}, "Up 2.00 MB/s"},
        {"en", "up_format", {{"value", "fast"}}, "Up {value:.2f} MB/s"},
        {"en", "conn_format", {{"value", 5}, {"extra", "x"}}, "Connections 5"},
        {"en", "home_engine_ports", {{"socks", 10800}, {"http", 10801}}, "SOCKS 10800 · HTTP/HTTPS 10801"},
        {"en", "home_up_conn", {{"up", 0.005}, {"conn", 4}}, "Up 0.01 MB/s · Connections 4"},
        // A value is put in once; braces inside it are not read again.
        {"en", "routing_duplicate_process", {{"name", "{count}"}, {"count", 3}},
         "Process {count} already exists. Edit the existing rule instead."},
        {"zh", "no_such_key", {}, "no_such_key"},
        {"en", "no_such_key", {{"count", 1}}, "no_such_key"},
        {"fr", "infobar_error", {}, "错误"},
        {"", "infobar_error", {}, "错误"},
        {std::nullopt, "infobar_error", {}, "错误"},
        {"en", "infobar_error", {}, "Error"},
    };
    for (const auto& c : cases) {
        // The rows switch language as they go, so a lookup that held on to an earlier row's
        // language would fail.
        store_language(c.stored);
        EXPECT_EQ(brinova::tr(c.key, c.values), c.expected)
            << c.stored.value_or("(none)").toStdString() << " " << c.key.toStdString();
    }
}

TEST_F(I18n, LanguageChangeTakesEffectOnTheNextLookup)
{
    brinova::set_language("en");
    EXPECT_EQ(brinova::get_language(), "en");
    // Compared with the table and not with a literal, so rewording the entry does not break the
    // test.
    EXPECT_EQ(brinova::tr("tray_exit"), brinova::I18N_MAP()["en"]["tray_exit"]);
    brinova::set_language("zh");
    EXPECT_EQ(brinova::tr("tray_exit"), brinova::I18N_MAP()["zh"]["tray_exit"]);
    const QSettings s(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"));
    // This is not the key that store_language() writes: set_language() has to fill this one too.
    EXPECT_EQ(s.value("ui/language").toString(), "zh");
}

// The program runs on Linux: no text may name a Windows-only thing (a Windows
// tool, menu, material or file name) or an old version beside the real one.
TEST_F(I18n, NoTextTellsALinuxUserToDoAWindowsThing)
{
    // Words of both languages are looked for in both tables, as case-sensitive parts of a text.
    const QStringList windows_only = {
        QStringLiteral("Windows"),        QStringLiteral(".exe"),       QStringLiteral("右键"),
        QStringLiteral("以管理员身份运行"), QStringLiteral("Run as administrator"), QStringLiteral("Right-click"),
        QStringLiteral("UAC"),            QStringLiteral("Mica"),       QStringLiteral("云母"),
        QStringLiteral("v2.0"),           QStringLiteral("注册表"),     QStringLiteral("registry"),
    };
    std::vector<std::pair<QString, QMap<QString, QString>>> tables;
    for (const char* lang : {"zh", "en"}) {
        tables.emplace_back(QStringLiteral("common ") + lang, brinova::I18N_MAP().value(QString::fromLatin1(lang)));
        tables.emplace_back(QStringLiteral("window ") + lang, brinova::MAIN_WINDOW_TEXT().value(QString::fromLatin1(lang)));
    }
    for (const auto& [table, texts] : tables) {
        // value() returns an empty table for a language it does not know, and the loop below would
        // then pass with nothing checked.
        ASSERT_FALSE(texts.isEmpty()) << table.toStdString();
        for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
            for (const QString& word : windows_only)
                EXPECT_FALSE(it.value().contains(word))
                    << table.toStdString() << " " << it.key().toStdString() << " names " << word.toStdString();
        }
    }
}
