/*
 * Drives the settings page through its own widgets and checks the result in three places: the
 * QSettings store, config.json under the home directory, and the ordered list of signals the page
 * emitted. The free helpers read, write or block those stores, Recorder turns signals into
 * comparable strings, and make_page builds a page over a new Settings object, so a second page
 * stands for a restart. Qt Test runs init before every test slot to clear the stores and reset the
 * tracker and the theme. The interface language is process-wide and is not reset there, so a test
 * that switches it puts Chinese back at its end. main must redirect the home and configuration
 * paths before the first page or store is created.
 */
#include "ui/pages/settings_page.h"

#include "platform/atomic_file.h"
#include "support/accessibility_check.h"
#include "support/temp_home.h"
#include "ui/i18n.h"
#include "ui/kit/check_box.h"
#include "ui/kit/combo_box.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/setting_card.h"
#include "ui/kit/spin_box.h"
#include "ui/kit/theme.h"
#include "utils/autostart.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/config_manager.h"

#include <QApplication>
#include <QDesktopServices>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;
using namespace brinova;

namespace {

// Reads HOME on each call instead of keeping it, so the paths built on it follow whatever main set
// up. With HOME unset the path is empty and config_dir becomes a relative path.
fs::path home_dir()
{
    return fs::path(qEnvironmentVariable("HOME").toStdString());
}

fs::path config_dir()
{
    return home_dir() / ".brinova";
}

fs::path config_file()
{
    return config_dir() / "config.json";
}

// Depends on XDG_CONFIG_HOME, which main sets to ".config" inside the temporary home; the tests
// that look for or block the autostart entry rely on this being the folder the autostart code
// writes to.
fs::path autostart_dir()
{
    return fs::path(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString()) / "autostart";
}

fs::path autostart_entry()
{
    return autostart_dir() / "BrinovaAutoStart.desktop";
}

// QSettings cannot be copied, so returning it by value works only because the object is built
// directly in the caller. Objects with the same two names share their data within the process, so
// a value set through one is visible through the next.
QSettings ui_settings()
{
    return QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"));
}

// A missing key gives an invalid QVariant. Tests compare with QVariant() to prove that nothing was
// written, because toInt() or toBool() would turn a missing key into 0 or false.
QVariant stored(const char* key)
{
    return ui_settings().value(QString::fromLatin1(key));
}

// Adds to or replaces the given keys and leaves the others alone. The sync writes them out now, so
// a page built next starts from them.
void store(const QVariantMap& values)
{
    QSettings s = ui_settings();
    for (auto it = values.begin(); it != values.end(); ++it) s.setValue(it.key(), it.value());
    s.sync();
}

// config.json as it is on disk; null when it is missing.
ordered_json config_on_disk()
{
    // Callers read the result with at(), which throws for an absent key or a null document, so a
    // value that was not saved ends the test instead of passing as an empty one.
    const auto text = platform::read_whole_file(config_file());
    return text ? ordered_json::parse(*text) : ordered_json();
}

// The exact bytes of the file, for before-and-after comparisons that also catch a rewrite with
// equal values but another layout. A missing file and an empty one both give an empty string.
std::string raw_config()
{
    return platform::read_whole_file(config_file()).value_or(std::string());
}

// Starts from the loaded configuration, so keys not named in the changes keep their loaded values.
// Call it before make_page, because the page's settings are read from the files when it is built.
// A failed QVERIFY returns from this helper only; the calling test carries on, already marked as
// failed.
void write_config(const ordered_json& changes)
{
    AppConfig config = load_config();
    for (auto it = changes.begin(); it != changes.end(); ++it) config[it.key()] = it.value();
    QVERIFY(save_config(config));
}

// A directory where a writer wants its ".tmp" sibling: the write fails even for root.
void block_atomic_write(const fs::path& target)
{
    // For config.json this makes "config.json.tmp/keep". The inner directory keeps the blocking
    // one from being empty, so a plain remove cannot clear it away, and missing parent directories
    // are created along the way.
    fs::create_directories(fs::path(target.string() + ".tmp") / "keep");
}

// Every signal of the page, in emission order, as "name(args)".
struct Recorder {
    // The connections hold this pointer and have no receiver object that would end them, so a
    // Recorder has to stay at one address while its page emits. It needs a finished page, so
    // signals from the page's construction are not in the list.
    explicit Recorder(SettingsPage* page)
    {
        // One shared slot body keeps all signals in a single list, which is what lets the tests
        // check the order between different signals and not just their counts.
        const auto add = [this](QString e) { events.push_back(std::move(e)); };
        QObject::connect(page, &SettingsPage::language_changed, [add](const QString& c) { add("language_changed(" + c + ")"); });
        QObject::connect(page, &SettingsPage::ports_changed,
                         [add](int s, int h) { add(QStringLiteral("ports_changed(%1,%2)").arg(s).arg(h)); });
        QObject::connect(page, &SettingsPage::info_message, [add](const QString& t) { add("info(" + t + ")"); });
        QObject::connect(page, &SettingsPage::success_message, [add](const QString& t) { add("success(" + t + ")"); });
        QObject::connect(page, &SettingsPage::warning_message, [add](const QString& t) { add("warning(" + t + ")"); });
        QObject::connect(page, &SettingsPage::dns_changed,
                         [add](const QString& d, const QString& p) { add("dns_changed(" + d + "," + p + ")"); });
        // arg() formats a bool as a number, so switching the effect off is recorded as
        // "mica_effect_changed(0)".
        QObject::connect(page, &SettingsPage::mica_effect_changed,
                         [add](bool on) { add(QStringLiteral("mica_effect_changed(%1)").arg(on)); });
        QObject::connect(page, &SettingsPage::blocked_domain_settings_changed,
                         [add] { add(QStringLiteral("blocked_domain_settings_changed()")); });
        QObject::connect(page, &SettingsPage::blocked_domains_requested,
                         [add] { add(QStringLiteral("blocked_domains_requested()")); });
    }
    // Empties the list as it returns it, so each comparison covers only what happened since the
    // previous take().
    QStringList take()
    {
        QStringList out = events;
        events.clear();
        return out;
    }
    // Filled by the connections made in the constructor; tests read it through take().
    QStringList events;
};

// A message as the page emits it while the interface is Chinese (the tests' default).
QString msg(const char* kind, const char* key)
{
    // Looks the key up in the Chinese table whatever language is current, so it does not fit a
    // message emitted after a switch to English. The kind has to be one of the prefixes Recorder
    // uses: info, success or warning.
    return QString::fromLatin1(kind) + "(" + tr_in(QStringLiteral("zh"), QString::fromLatin1(key)) + ")";
}

// setText alone does not end the edit; the Return key does, and that is what makes the page check
// and save the address. The key is sent straight to the field, so the page need not be shown or
// focused.
void finish_dns_edit(SettingsPage& page, const QString& text)
{
    page.dns_edit->setText(text);
    QTest::keyClick(page.dns_edit, Qt::Key_Return);
}

// Receives what the page hands to the desktop for opening.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // The URLs in the order they were handed over; the test clears the list between its two
    // halves.
    QList<QUrl> urls;
public slots:
    // QDesktopServices finds this method by its name, "open", and calls it with a QUrl, so it must
    // stay a slot with this name and signature.
    void open(const QUrl& url) { urls.push_back(url); }
};

}  // namespace

// Waits until the start-at-logon switch takes clicks again: the system has
// answered the page's question or its change.
static bool autostart_answered(SettingsPage& page)
{
    // Runs the event loop while it waits, which is needed because the answer comes from another
    // thread and reaches the page as an event. It returns false after 5 seconds; callers wrap it
    // in QVERIFY.
    return QTest::qWaitFor([&page] { return page.autostart_card->switchButton->isEnabled(); }, 5000);
}

// Each private slot except init is one test, run by Qt Test in the order of declaration. make_page
// is kept out of the slots so that it is not run as a test. The tracker, the theme and the
// language are shared by all of them.
class SettingsPageTest : public QObject {
    Q_OBJECT

    // The page over a settings store of its own (read from the files now),
    // which lives as long as the page.
    std::unique_ptr<SettingsPage> make_page(AutostartService autostart = {})
    {
        // The page takes the settings by reference in its constructor, so the object has to exist
        // first and can only be given its parent afterwards. As a child it is deleted by the base
        // class part of the page's destruction, after SettingsPage's own destructor has run.
        auto* settings = new Settings(nullptr, std::move(autostart));
        auto page = std::make_unique<SettingsPage>(*settings);
        settings->setParent(page.get());
        // A fixed starting size keeps layouts comparable between pages; tests about scrolling or
        // wrapping choose a smaller one.
        page->resize(900, 700);
        return page;
    }

private slots:
    // Brings back the state of a first start. Tests that go through a table of cases also call it
    // themselves, because Qt Test runs it once per test and not once per case.
    void init()
    {
        QSettings s = ui_settings();
        s.clear();
        s.sync();
        // The error code form does not throw when a removal fails. remove_all also deletes a plain
        // file at these paths, which clears the file that the unwritable folder case puts in place
        // of the autostart folder.
        std::error_code ec;
        fs::remove_all(config_dir(), ec);
        fs::remove_all(autostart_dir(), ec);
        // The tracker is one object for the whole process, so deleting its file does not undo what
        // an earlier test switched. Off with expiry on is the state the first-start test expects.
        get_tracker().set_enabled(false);
        get_tracker().set_use_expiry(true);
        // Gives the theme tests a known start: the stored-value test relies on it to show that a
        // stored "dark" is displayed without being applied.
        kit::setTheme(kit::Theme::LIGHT);
    }

    // With both stores empty, every value shown has to be a built-in default. The checks at the
    // end show that filling the controls did not count as a user's change, which would have
    // written a store.
    void firstStartShowsDefaultsAndWritesNothing()
    {
        auto page = make_page();
        QCOMPARE(page->objectName(), QStringLiteral("settingsPage"));
        QCOMPARE(page->lang_combo->currentData().toString(), QStringLiteral("zh"));
        QCOMPARE(page->theme_combo->currentData().toString(), QStringLiteral("auto"));
        QVERIFY(page->mica_card->isChecked());
        QVERIFY(page->close_tray_radio->isChecked());
        QVERIFY(!page->close_exit_radio->isChecked());
        QCOMPARE(page->socks_spin->value(), 10800);
        QCOMPARE(page->http_spin->value(), 10801);
        QCOMPARE(page->dns_edit->text(), QStringLiteral("223.5.5.5"));
        QCOMPARE(page->doh_combo->currentData().toString(), QStringLiteral("auto"));
        QVERIFY(!page->blocked_enable_card->isChecked());
        QVERIFY(page->blocked_expiry_card->isChecked());
        QVERIFY(!page->autostart_card->isChecked());
        // The card shows the full path of the file the tests use themselves, so a page looking at
        // another home directory would fail here.
        QCOMPARE(page->config_path_card->contentLabel->text(), QString::fromStdString(config_file().string()));
        QCOMPARE(page->config_path_card->button->text(), QStringLiteral("\u2026"));
        // Building the page ran no handler: no store was written.
        QVERIFY(ui_settings().allKeys().isEmpty());
        QVERIFY(!fs::exists(config_file()));
        QVERIFY(!fs::exists(config_dir() / "blocked_domains.json"));
    }

    // Each case resets everything, fills the two stores, builds a page and checks what it shows.
    // Afterwards the stores must be as they were: an odd value is shown as its fallback but is not
    // corrected on disk.
    void storedValuesAreShownAsTheStoresHoldThem()
    {
        // One row of the table. An empty initializer leaves config null, which means that
        // config.json is not created for that case.
        struct Case {
            const char* name;
            QVariantMap settings;
            ordered_json config;
            // Runs as a function of its own, so a failed QCOMPARE inside it leaves only the check;
            // the loop has to look at the test's state afterwards.
            std::function<void(SettingsPage&)> check;
        };
        const std::vector<Case> cases{
            {"unknown language code", {{"language", "fr"}}, {},
             [](SettingsPage& p) { QCOMPARE(p.lang_combo->currentIndex(), 0); }},
            {"english", {{"language", "en"}}, {},
             [](SettingsPage& p) {
                 QCOMPARE(p.lang_combo->currentData().toString(), QStringLiteral("en"));
                 QCOMPARE(p._page_title->text(), QStringLiteral("Settings"));
                 QCOMPARE(p.dns_edit->placeholderText(), QStringLiteral("Example 223.5.5.5"));
             }},
            {"theme match is case-sensitive", {{"theme", "Dark"}}, {},
             [](SettingsPage& p) { QCOMPARE(p.theme_combo->currentIndex(), 0); }},
            {"dark theme", {{"theme", "dark"}}, {},
             [](SettingsPage& p) {
                 // Index 2 is the dark entry: the combo holds auto, light and dark in that order.
                 QCOMPARE(p.theme_combo->currentIndex(), 2);
                 QVERIFY(!kit::isDarkTheme());  // shown, not applied
             }},
            {"material off", {{"mica_enabled", false}}, {},
             [](SettingsPage& p) { QVERIFY(!p.mica_card->isChecked()); }},
            {"material stored as text", {{"mica_enabled", "false"}}, {},
             [](SettingsPage& p) { QVERIFY(!p.mica_card->isChecked()); }},
            {"close exit", {{"close_behavior", "exit"}}, {},
             [](SettingsPage& p) { QVERIFY(p.close_exit_radio->isChecked()); }},
            {"close EXIT", {{"close_behavior", "EXIT"}}, {},
             [](SettingsPage& p) { QVERIFY(p.close_tray_radio->isChecked()); }},
            {"close minimize", {{"close_behavior", "minimize"}}, {},
             [](SettingsPage& p) { QVERIFY(p.close_tray_radio->isChecked()); }},
            {"close empty", {{"close_behavior", ""}}, {},
             [](SettingsPage& p) { QVERIFY(p.close_tray_radio->isChecked()); }},
            // The ports come from config.json, the one place the engine reads them.
            {"http default is not socks + 1", {}, {{"socks_port", 20000}},
             [](SettingsPage& p) {
                 // The missing HTTP port takes its fixed default, 10801, and not 20001, the SOCKS
                 // port plus one.
                 QCOMPARE(p.socks_spin->value(), 20000);
                 QCOMPARE(p.http_spin->value(), 10801);
             }},
            {"ports out of range give the defaults", {{"socks_port", 4000}}, {{"socks_port", 0}, {"http_port", 70000}},
             [](SettingsPage& p) {
                 // Both stored ports lie outside the accepted range, 0 below it and 70000 above
                 // it, so each box falls back to its own default.
                 QCOMPARE(p.socks_spin->value(), 10800);
                 QCOMPARE(p.http_spin->value(), 10801);
                 QCOMPARE(stored("socks_port").toInt(), 4000);  // the copy in Qt's file is never read
             }},
            {"port that is no number", {}, {{"socks_port", "abc"}},
             [](SettingsPage& p) { QCOMPARE(p.socks_spin->value(), 10800); }},
            {"equal ports shown as they are", {}, {{"socks_port", 3000}, {"http_port", 3000}},
             [](SettingsPage& p) {
                 // Equal ports are not treated as an error on loading, which matches
                 // portsAreEmittedTogetherOnEveryChange, where the user may also enter the same
                 // port twice.
                 QCOMPARE(p.socks_spin->value(), 3000);
                 QCOMPARE(p.http_spin->value(), 3000);
             }},
            {"provider with capital letter", {}, {{"doh_provider", "Google"}},
             [](SettingsPage& p) { QCOMPARE(p.doh_combo->currentIndex(), 3); }},
            {"stored dns server and provider", {}, {{"dns_server", "10.0.0.1"}, {"doh_provider", "dnspod"}},
             [](SettingsPage& p) {
                 QCOMPARE(p.dns_edit->text(), QStringLiteral("10.0.0.1"));
                 QCOMPARE(p.doh_combo->currentData().toString(), QStringLiteral("dnspod"));
             }},
        };
        for (const Case& c : cases) {
            init();
            store(c.settings);
            if (!c.config.is_null()) {
                // init has removed the folder, and the file is written directly instead of through
                // save_config, so values of the wrong type or out of range reach the disk exactly
                // as the case gives them.
                fs::create_directories(config_dir());
                QVERIFY(platform::write_file_atomically(config_file(), c.config.dump()));
            }
            // Taken after the case has filled the stores and before the page exists, so any
            // difference found later comes from building or checking the page.
            const std::string config_before = raw_config();
            const QStringList keys_before = ui_settings().allKeys();
            auto page = make_page();
            c.check(*page);
            // Without this the loop would move on after a failed check, and the output would not
            // tell which case it was.
            if (QTest::currentTestFailed()) {
                qWarning("case: %s", c.name);
                return;
            }
            QCOMPARE(ui_settings().allKeys(), keys_before);
            QCOMPARE(raw_config(), config_before);
        }
        // The English case switched the language of the whole process, and clearing the store does
        // not switch it back.
        set_language(QStringLiteral("zh"));
    }

    // Changes every setting once through its control, checks the stores and the signals, then
    // builds a second page that must show the same values. The language goes last because the
    // messages before it are expected in Chinese.
    void everyChangeReachesItsStoreAndComesBackAfterRestart()
    {
        auto page = make_page();
        Recorder rec(page.get());

        page->theme_combo->setCurrentIndex(2);
        page->mica_card->switchButton->click();
        page->close_exit_radio->click();
        // The ports change one at a time, so the first signal still carries the old HTTP port,
        // (2080,10801), and the second carries both new ones, (2080,2081).
        page->socks_spin->setValue(2080);
        page->http_spin->setValue(2081);
        finish_dns_edit(*page, QStringLiteral("9.9.9.9"));
        page->doh_combo->setCurrentIndex(1);
        page->blocked_enable_card->switchButton->click();
        page->blocked_expiry_card->switchButton->click();
        // The switch takes no click until the system has answered the first question. The second
        // wait lets the change finish before the language switch, so its message is still Chinese
        // and comes before language_changed.
        QVERIFY(autostart_answered(*page));
        page->autostart_card->switchButton->click();
        QVERIFY(autostart_answered(*page));
        page->lang_combo->setCurrentIndex(1);

        QCOMPARE(stored("theme").toString(), QStringLiteral("dark"));
        QCOMPARE(stored("mica_enabled").toBool(), false);
        QCOMPARE(stored("close_behavior").toString(), QStringLiteral("exit"));
        // These two are the copy in Qt's file. The page does not read them back: the second page
        // below shows 2080 and 2081 from config.json.
        QCOMPARE(stored("socks_port").toInt(), 2080);
        QCOMPARE(stored("http_port").toInt(), 2081);
        QCOMPARE(stored("autostart").toBool(), true);
        QCOMPARE(stored("language").toString(), QStringLiteral("en"));
        // The language is kept under two keys, and both have to follow a change.
        QCOMPARE(stored("ui/language").toString(), QStringLiteral("en"));
        const ordered_json disk = config_on_disk();
        QCOMPARE(disk.at("dns_server").get<std::string>(), std::string("9.9.9.9"));
        QCOMPARE(disk.at("doh_provider").get<std::string>(), std::string("alidns"));
        QVERIFY(get_tracker().enabled());
        QVERIFY(!get_tracker().use_expiry());
        QVERIFY(fs::exists(autostart_entry()));
        QVERIFY(fs::exists(config_dir() / "blocked_domains.json"));
        // The theme and the close behaviour appear nowhere in this list because they emit nothing
        // Recorder listens to. For an address or provider change, dns_changed comes before the
        // success message.
        QCOMPARE(rec.take(), (QStringList{
                                 QStringLiteral("mica_effect_changed(0)"),
                                 QStringLiteral("ports_changed(2080,10801)"),
                                 QStringLiteral("ports_changed(2080,2081)"),
                                 QStringLiteral("dns_changed(9.9.9.9,auto)"),
                                 msg("success", "settings_dns_saved"),
                                 QStringLiteral("dns_changed(9.9.9.9,alidns)"),
                                 msg("success", "settings_dns_saved"),
                                 QStringLiteral("blocked_domain_settings_changed()"),
                                 QStringLiteral("blocked_domain_settings_changed()"),
                                 msg("success", "settings_autostart_on"),
                                 QStringLiteral("language_changed(en)"),
                                 QStringLiteral("info(Language switched)"),
                             }));

        // The first page and its settings must be gone before the next is built, so that nothing
        // is carried over in them. The tracker outlives both, so its two switches say nothing
        // about reading its file back.
        page.reset();
        auto again = make_page();
        QCOMPARE(again->lang_combo->currentData().toString(), QStringLiteral("en"));
        QCOMPARE(again->theme_combo->currentData().toString(), QStringLiteral("dark"));
        QVERIFY(!again->mica_card->isChecked());
        QVERIFY(again->close_exit_radio->isChecked());
        QCOMPARE(again->socks_spin->value(), 2080);
        QCOMPARE(again->http_spin->value(), 2081);
        QCOMPARE(again->dns_edit->text(), QStringLiteral("9.9.9.9"));
        QCOMPARE(again->doh_combo->currentData().toString(), QStringLiteral("alidns"));
        QVERIFY(again->blocked_enable_card->isChecked());
        QVERIFY(!again->blocked_expiry_card->isChecked());
        QVERIFY(again->autostart_card->isChecked());
        set_language(QStringLiteral("zh"));
    }

    // The slots run inside the emission, so what they read is the state of the store at the moment
    // the signal goes out. This holds the page to writing first and emitting second, since a
    // listener may read the store instead of the arguments.
    void storeHoldsTheValueWhenTheSignalArrives()
    {
        auto page = make_page();
        QStringList seen;
        connect(page.get(), &SettingsPage::language_changed, this, [&](const QString& code) {
            // The title and the first combo item are read as well, so the page must already be
            // retranslated when it announces the language: "Settings" and "Chinese" rather than
            // the Chinese texts.
            seen << "lang " + stored("language").toString() + " " + stored("ui/language").toString() + " " + code + " "
                        + page->_page_title->text() + " " + page->lang_combo->itemText(0);
        });
        connect(page.get(), &SettingsPage::ports_changed, this, [&](int s, int h) {
            seen << QStringLiteral("ports %1 %2 %3 %4").arg(stored("socks_port").toInt()).arg(stored("http_port").toInt()).arg(s).arg(h);
        });
        connect(page.get(), &SettingsPage::mica_effect_changed, this,
                [&](bool on) { seen << QStringLiteral("mica %1 %2").arg(stored("mica_enabled").toBool()).arg(on); });
        connect(page.get(), &SettingsPage::dns_changed, this, [&](const QString& d, const QString& p) {
            // Reads the file itself and not the page's copy, so a signal sent before the save
            // would show the old address or throw on a missing key.
            const ordered_json disk = config_on_disk();
            seen << QStringLiteral("dns %1 %2 %3 %4")
                        .arg(QString::fromStdString(disk.at("dns_server").get<std::string>()),
                             QString::fromStdString(disk.at("doh_provider").get<std::string>()), d, p);
        });
        connect(page.get(), &SettingsPage::blocked_domain_settings_changed, this, [&] {
            seen << QStringLiteral("tracker %1 %2").arg(get_tracker().enabled()).arg(get_tracker().use_expiry());
        });

        page->lang_combo->setCurrentIndex(1);
        page->http_spin->setValue(10900);
        page->mica_card->switchButton->click();
        finish_dns_edit(*page, QStringLiteral(" 8.8.8.8 "));
        page->doh_combo->setCurrentIndex(3);
        page->blocked_enable_card->switchButton->click();
        page->blocked_expiry_card->switchButton->click();

        // Every line pairs stored values with signal arguments. In the tracker lines the first
        // click gives enabled 1 with expiry still 1, and the second leaves it enabled and turns
        // expiry to 0.
        QCOMPARE(seen, (QStringList{
                           QStringLiteral("lang en en en Settings Chinese"),
                           QStringLiteral("ports 10800 10900 10800 10900"),
                           QStringLiteral("mica 0 0"),
                           QStringLiteral("dns 8.8.8.8 auto 8.8.8.8 auto"),
                           QStringLiteral("dns 8.8.8.8 google 8.8.8.8 google"),
                           QStringLiteral("tracker 1 1"),
                           QStringLiteral("tracker 1 0"),
                       }));
        // The field keeps what was typed; only the stored value is trimmed.
        QCOMPARE(page->dns_edit->text(), QStringLiteral(" 8.8.8.8 "));
        set_language(QStringLiteral("zh"));
    }

    // Switches the language both ways and then goes through the three themes on one live page,
    // checking the texts, the stored code and the theme the kit actually applies.
    void languageAndThemeSwitchLive()
    {
        auto page = make_page();
        Recorder rec(page.get());
        QCOMPARE(page->_page_title->text(), QStringLiteral("系统设置"));

        page->lang_combo->setCurrentIndex(1);
        // The qualifier is needed because inside a QObject class a plain tr would mean QObject::tr
        // and not the program's own lookup.
        QCOMPARE(brinova::tr(QStringLiteral("nav_settings")), QStringLiteral("Settings"));
        QCOMPARE(page->global_group->titleLabel->text(), QStringLiteral("Global Settings"));
        QCOMPARE(page->theme_combo->itemText(2), QStringLiteral("Dark"));
        QCOMPARE(page->close_exit_radio->text(), QStringLiteral("Exit program"));
        QCOMPARE(page->doh_combo->itemText(2), QStringLiteral("DNSPod"));
        QCOMPARE(page->blocked_manage_card->button->text(), QStringLiteral("Manage"));
        QCOMPARE(page->autostart_card->contentLabel->text(),
                 QStringLiteral("Start silently and minimize to the system tray on boot"));
        // The path and the button's ellipsis are not translated, so retranslating must leave them
        // as they were.
        QCOMPARE(page->config_path_card->contentLabel->text(), QString::fromStdString(config_file().string()));
        QCOMPARE(page->config_path_card->button->text(), QStringLiteral("\u2026"));

        page->lang_combo->setCurrentIndex(0);
        QCOMPARE(page->_page_title->text(), QStringLiteral("系统设置"));
        // The provider's name differs between the languages while its index stays the same, which
        // shows that the items were renamed in place.
        QCOMPARE(page->doh_combo->itemText(2), QStringLiteral("腾讯 DNSPod"));
        QCOMPARE(rec.take(), (QStringList{QStringLiteral("language_changed(en)"), QStringLiteral("info(Language switched)"),
                                          QStringLiteral("language_changed(zh)"), QStringLiteral("info(界面语言已切换)")}));

        struct ThemeCase {
            int index;
            const char* code;
            kit::Theme mode;
        };
        // Starts counting just before the loop. init left the theme at LIGHT, so the order dark,
        // light, auto makes each step a change of mode, and three signals are expected.
        QSignalSpy kit_changed(&kit::qconfig(), &kit::QConfig::themeChanged);
        for (const ThemeCase& c : {ThemeCase{2, "dark", kit::Theme::DARK}, ThemeCase{1, "light", kit::Theme::LIGHT},
                                   ThemeCase{0, "auto", kit::Theme::AUTO}}) {
            page->theme_combo->setCurrentIndex(c.index);
            QCOMPARE(stored("theme").toString(), QString::fromLatin1(c.code));
            QCOMPARE(kit::qconfig().themeMode.value, c.mode);
            // AUTO has no matching check because the result then depends on the system the test
            // runs on.
            if (c.mode == kit::Theme::DARK) QVERIFY(kit::isDarkTheme());
            if (c.mode == kit::Theme::LIGHT) QVERIFY(!kit::isDarkTheme());
        }
        QCOMPARE(kit_changed.count(), 3);
        QVERIFY(rec.take().isEmpty());
    }

    // The steps click each radio button twice. The second click does not change the selection, so
    // it reaches the store only if the page reacts to clicks and not to changes of state.
    void closeBehaviourStoresTheClickedRadioEveryTime()
    {
        auto page = make_page();
        struct Step {
            bool exit;
            const char* stored;
        };
        for (const Step& s : {Step{true, "exit"}, Step{true, "exit"}, Step{false, "tray"}, Step{false, "tray"}}) {
            // Planted before every click, so that a repeated click that writes nothing is noticed:
            // the store would still say "stale".
            store({{"close_behavior", "stale"}});
            (s.exit ? page->close_exit_radio : page->close_tray_radio)->click();
            QCOMPARE(stored("close_behavior").toString(), QString::fromLatin1(s.stored));
        }
    }

    // Either box changing sends both current ports, so a listener does not have to remember the
    // other one.
    void portsAreEmittedTogetherOnEveryChange()
    {
        auto page = make_page();
        Recorder rec(page.get());
        page->http_spin->setValue(10900);
        page->socks_spin->setValue(10900);  // the same port twice is accepted
        // The spin box limits the value to its maximum of 65534, so the page reports and stores
        // 65534 and not 65539.
        page->http_spin->setValue(page->http_spin->maximum() + 5);
        QCOMPARE(rec.take(), (QStringList{QStringLiteral("ports_changed(10800,10900)"),
                                          QStringLiteral("ports_changed(10900,10900)"),
                                          QStringLiteral("ports_changed(10900,65534)")}));
        QCOMPARE(stored("socks_port").toInt(), 10900);
        QCOMPARE(stored("http_port").toInt(), 65534);
    }

    // The wheel over a port box the user has not picked scrolls the page and
    // leaves the port alone; once the box has the focus, the wheel steps it.
    void theWheelStepsAPortOnlyWhenItsBoxHasTheFocus()
    {
        auto page = make_page();
        // A window this low makes the page taller than its viewport; without that there would be
        // no scrolling to observe.
        page->resize(700, 400);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        auto* area = page->findChild<QScrollArea*>();
        QVERIFY(area);
        // Brings the box into view and moves the page down. The check after it makes sure there is
        // room to scroll up again, which is where the simulated wheel goes.
        area->ensureWidgetVisible(page->http_spin);
        QVERIFY(area->verticalScrollBar()->value() > 0);
        // Puts the focus on another control, so the first wheel step meets a port box that does
        // not have it.
        page->dns_edit->setFocus();
        const int port = page->http_spin->value();
        // Sends one upward notch, an angle of 120, to the middle of the HTTP box. Upward means a
        // higher number in the box or a smaller value of the scroll bar, depending on who takes
        // the event.
        const auto wheel_up = [&] {
            const QPoint at = page->http_spin->rect().center();
            QWheelEvent event(at, page->http_spin->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            // As from the mouse (sendEvent would mark it otherwise): only such
            // a wheel event travels on to the page.
            QSpontaneKeyEvent::setSpontaneous(&event);
            qApp->notify(page->http_spin, &event);
        };
        const int scrolled = area->verticalScrollBar()->value();
        wheel_up();
        QCOMPARE(page->http_spin->value(), port);
        // An invalid value, and not 10801, is expected: the port must be neither changed nor
        // stored again.
        QCOMPARE(stored("http_port"), QVariant());
        QVERIFY(area->verticalScrollBar()->value() < scrolled);

        // With the focus on the box the same notch is a step of one, from 10801 to 10802.
        page->http_spin->setFocus();
        wheel_up();
        QCOMPARE(page->http_spin->value(), port + 1);
    }

    // After a live switch a combo is as wide as its longest item in the new
    // language, as on a fresh start in it.
    void combosFitTheirItemsAfterALanguageSwitch()
    {
        // Compares a page switched while open with one that started in English. The switch has
        // stored "en", so the second page begins in that language without further setup.
        auto page = make_page();
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        page->lang_combo->setCurrentIndex(1);
        auto fresh = make_page();
        fresh->show();
        QVERIFY(QTest::qWaitForWindowExposed(fresh.get()));
        // Lets pending layout requests finish; widths read before that could be those of the old
        // items.
        QApplication::processEvents();
        const QList<std::pair<kit::ComboBox*, kit::ComboBox*>> pairs{{page->lang_combo, fresh->lang_combo},
                                                                     {page->theme_combo, fresh->theme_combo},
                                                                     {page->doh_combo, fresh->doh_combo}};
        // A switched combo may be wider than a fresh one but not narrower, as a narrower one could
        // cut off its longest item.
        for (const auto& [switched, started] : pairs)
            QVERIFY2(switched->width() >= started->width(), qPrintable(QStringLiteral("%1: %2 < %3")
                                                                           .arg(switched->currentText())
                                                                           .arg(switched->width())
                                                                           .arg(started->width())));
        page->lang_combo->setCurrentIndex(0);
    }

    // A refused address brings the last saved one back into the field, gives one warning and
    // leaves the file byte for byte the same.
    void invalidDnsAddressesAreRefusedAndChangeNothing()
    {
        write_config({{"dns_server", "1.1.1.1"}, {"doh_provider", "alidns"}});
        const std::string before = raw_config();
        auto page = make_page();
        Recorder rec(page.get());
        // Covers too few and too many parts, empty parts, letters, a part above 255, signs, an
        // inner space, a prefix length, leading zeros and a digit that is not ASCII. Spaces around
        // an otherwise valid address are not in this list because they are accepted.
        const QStringList rejected{
            QString(),           QStringLiteral("   "),       QStringLiteral("1.2.3"),    QStringLiteral("1.2.3.4.5"),
            QStringLiteral("1.2.3.4."), QStringLiteral(".1.2.3"), QStringLiteral("1..3.4"), QStringLiteral("a.b.c.d"),
            QStringLiteral("1.2.3.256"), QStringLiteral("-1.2.3.4"), QStringLiteral("1.2. 3.4"), QStringLiteral("010.1.1.1"),
            QStringLiteral("1.2.3.4/24"), QStringLiteral("+1.2.3.4"), QStringLiteral("１.2.3.4"), QStringLiteral("1.2.3.0004"),
        };
        for (const QString& text : rejected) {
            finish_dns_edit(*page, text);
            // Asks the validity check directly with the same text, so a failure shows whether the
            // rule or the page's handling of it is at fault.
            QVERIFY2(!SettingsPage::_is_valid_ipv4(text), qPrintable(text));
            QCOMPARE(page->dns_edit->text(), QStringLiteral("1.1.1.1"));
            QCOMPARE(rec.take(), QStringList{QStringLiteral("warning(DNS 地址格式无效，请输入合法 IPv4 地址)")});
            QCOMPARE(raw_config(), before);
        }
    }

    // Each finished edit with a valid address is saved and announced, even if nothing has changed.
    // The provider in every dns_changed is the "dnspod" loaded from the file, since this test does
    // not touch the combo.
    void validDnsAddressesAreSavedEveryTimeEditingFinishes()
    {
        write_config({{"doh_provider", "dnspod"}});
        auto page = make_page();
        Recorder rec(page.get());
        struct Case {
            QString typed;
            QString saved;
        };
        const std::vector<Case> cases{{QStringLiteral(" 8.8.8.8 "), QStringLiteral("8.8.8.8")},
                                      {QStringLiteral("0.0.0.0"), QStringLiteral("0.0.0.0")},
                                      {QStringLiteral("255.255.255.255"), QStringLiteral("255.255.255.255")},
                                      {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.1")},
                                      {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.1")}};  // unchanged: saved again
        for (const Case& c : cases) {
            finish_dns_edit(*page, c.typed);
            // Given the text as typed, so the check itself has to accept the surrounding spaces of
            // the first case.
            QVERIFY(SettingsPage::_is_valid_ipv4(c.typed));
            QCOMPARE(page->dns_edit->text(), c.typed);
            QCOMPARE(QString::fromStdString(config_on_disk().at("dns_server").get<std::string>()), c.saved);
            QCOMPARE(rec.take(), (QStringList{"dns_changed(" + c.saved + ",dnspod)", msg("success", "settings_dns_saved")}));
        }
        // The other keys go back as they were loaded.
        QCOMPARE(config_on_disk().at("doh_provider").get<std::string>(), std::string("dnspod"));
    }

    // Quitting with the window shown destroys the page while the address may
    // be in edit; the field then loses its focus, and the page, already gone,
    // must not be called for it.
    void aPageDestroyedWhileTheAddressIsInEditIsNotCalledBack()
    {
        auto page = make_page();
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        // A widget gets the keyboard focus only in the active window, and showing the page does
        // not ensure that it is active.
        QApplication::setActiveWindow(page.get());
        page->dns_edit->setFocus();
        // The focus may arrive later through events, hence the retrying form. The cast gives both
        // sides the same type, which the comparison needs.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(page->dns_edit));
        page->dns_edit->selectAll();
        // Real key strokes without Return leave the address typed but not finished, so the loss of
        // focus during destruction is the only thing that could end the edit.
        QTest::keyClicks(page->dns_edit, QStringLiteral("9.9.9.9"));
        // The spy stands apart from the page and keeps its count after the page is gone, so it can
        // still be read below.
        QSignalSpy changed(page.get(), &SettingsPage::dns_changed);
        page.reset();
        QCOMPARE(changed.count(), 0);
        // init removed the file and the page had saved nothing before, so its mere existence would
        // mean that the unfinished address was written.
        QVERIFY(!fs::exists(config_file()));
    }

    void providerChangeReportsTheStoredServer()
    {
        write_config({{"dns_server", "1.1.1.1"}});
        auto page = make_page();
        Recorder rec(page.get());
        page->dns_edit->setText(QStringLiteral("9.9.9.9"));  // typed, never finished
        page->doh_combo->setCurrentIndex(2);
        QCOMPARE(config_on_disk().at("doh_provider").get<std::string>(), std::string("dnspod"));
        QCOMPARE(config_on_disk().at("dns_server").get<std::string>(), std::string("1.1.1.1"));
        QCOMPARE(rec.take(), (QStringList{QStringLiteral("dns_changed(1.1.1.1,dnspod)"), msg("success", "settings_dns_saved")}));
    }

    void unwritableConfigurationWarnsAndEmitsNoChange()
    {
        write_config({{"dns_server", "1.1.1.1"}});
        const std::string before = raw_config();
        // Must come after write_config, whose own save would otherwise be blocked too. From here
        // on the file can be read but not replaced.
        block_atomic_write(config_file());
        auto page = make_page();
        Recorder rec(page.get());

        page->doh_combo->setCurrentIndex(3);
        // A failed save does not turn the control back: the combo keeps the new provider and the
        // field keeps the new address, while the file holds the old ones.
        QCOMPARE(page->doh_combo->currentData().toString(), QStringLiteral("google"));
        finish_dns_edit(*page, QStringLiteral("8.8.4.4"));
        QCOMPARE(page->dns_edit->text(), QStringLiteral("8.8.4.4"));
        const QString failed = msg("warning", "settings_dns_save_failed");
        // Spells the message out in full, so that a key missing from the table cannot make both
        // sides of the next comparison wrong in the same way.
        QCOMPARE(failed, QStringLiteral("warning(DNS 设置保存失败，请检查配置文件权限)"));
        QCOMPARE(rec.take(), (QStringList{failed, failed}));
        QCOMPARE(raw_config(), before);
    }

    // The switches act on the tracker in memory, so they count even if its file cannot be written.
    // Unlike a failed DNS save, this gives no warning.
    void blockedDomainSwitchesHoldEvenWhenTheListCannotBeSaved()
    {
        fs::create_directories(config_dir());
        block_atomic_write(config_dir() / "blocked_domains.json");
        auto page = make_page();
        Recorder rec(page.get());
        page->blocked_enable_card->switchButton->click();
        QVERIFY(get_tracker().enabled());
        page->blocked_expiry_card->switchButton->click();
        QVERIFY(!get_tracker().use_expiry());
        // Confirms that the block worked and the switches really were used without a saved list.
        QVERIFY(!fs::exists(config_dir() / "blocked_domains.json"));
        QCOMPARE(rec.take(), (QStringList{QStringLiteral("blocked_domain_settings_changed()"),
                                          QStringLiteral("blocked_domain_settings_changed()")}));
    }

    // Goes through a change that succeeds in each direction and changes that fail by result or by
    // exception. After a failure the switch must return to its former state, the stored key must
    // stay absent, and one warning must appear.
    void autostartSuccessFailureAndThrowingBackend()
    {
        // The first two use the default service on the temporary folder, the second with a plain
        // file where the folder should be. The third replaces both calls with ones of the test.
        enum class Backend { real, unwritable_folder, throwing };
        struct Case {
            const char* name;
            Backend backend;
            // Whether autostart is on before the page is built, and therefore what the switch must
            // show before the click.
            bool entry_before;
            bool expect_switch_after;
            QVariant stored_after;  // invalid: the key is not written
            QString message;
        };
        const std::vector<Case> cases{
            {"turn on", Backend::real, false, true, true, msg("success", "settings_autostart_on")},
            {"turn off", Backend::real, true, false, false, msg("info", "settings_autostart_off")},
            {"unwritable folder", Backend::unwritable_folder, false, false, QVariant(),
             msg("warning", "settings_autostart_failed")},
            {"throwing backend, on", Backend::throwing, false, false, QVariant(),
             msg("warning", "settings_autostart_failed")},
            {"throwing backend, off", Backend::throwing, true, true, QVariant(),
             msg("warning", "settings_autostart_failed")},
        };
        QCOMPARE(msg("warning", "settings_autostart_failed"),
                 QStringLiteral("warning(开机自启设置失败，请检查系统权限)"));
        for (const Case& c : cases) {
            init();
            // Done before the page is built, so that its first question to the system finds the
            // entry.
            if (c.entry_before) QVERIFY(set_autostart(true));
            if (c.backend == Backend::unwritable_folder) {
                // init removes only the autostart folder, so the parent may not exist yet, and
                // writing the blocking file needs it.
                fs::create_directories(autostart_dir().parent_path());
                QVERIFY(platform::write_file_atomically(autostart_dir(), "not a folder"));
            }
            int set_calls = 0;
            AutostartService service;
            if (c.backend == Backend::throwing) {
                // Reports the starting state the case asks for without an entry on disk, so that
                // the case "off" begins with the switch on.
                service.is_enabled = [&c] { return c.entry_before; };
                service.set_enabled = [&set_calls](bool) -> bool {
                    ++set_calls;
                    throw std::runtime_error("no autostart folder");
                };
            }
            auto page = make_page(service);
            // The first answer sets the switch, so it has to be in before the starting state is
            // compared and before the spy and the recorder are attached.
            QVERIFY(autostart_answered(*page));
            QCOMPARE(page->autostart_card->isChecked(), c.entry_before);
            QSignalSpy toggles(page->autostart_card, &kit::SwitchSettingCard::checkedChanged);
            Recorder rec(page.get());

            page->autostart_card->switchButton->click();
            QVERIFY(autostart_answered(*page));

            if (QTest::currentTestFailed()) qWarning("case: %s", c.name);
            QCOMPARE(page->autostart_card->isChecked(), c.expect_switch_after);
            QCOMPARE(toggles.count(), 1);  // the revert is silent: the handler ran once
            QCOMPARE(stored("autostart"), c.stored_after);
            QCOMPARE(rec.take(), QStringList{c.message});
            // One call means that the page does not try again after an exception.
            if (c.backend == Backend::throwing) QCOMPARE(set_calls, 1);
            // Left out for the throwing service because it does not touch the folder, so the entry
            // on disk says nothing about the switch.
            if (c.backend != Backend::throwing) QCOMPARE(fs::exists(autostart_entry()), c.expect_switch_after);
        }
    }

    void autostartQueryThatThrowsShowsOffAndTheSwitchStillWorks()
    {
        AutostartService service;
        // Only the question is replaced. The change still goes through the default call, which is
        // why a real entry can be expected after the click.
        service.is_enabled = []() -> bool { throw std::runtime_error("query failed"); };
        auto page = make_page(service);
        QVERIFY(autostart_answered(*page));
        QVERIFY(!page->autostart_card->isChecked());
        Recorder rec(page.get());
        page->autostart_card->switchButton->click();
        QVERIFY(autostart_answered(*page));
        QVERIFY(fs::exists(autostart_entry()));
        QCOMPARE(rec.take(), QStringList{msg("success", "settings_autostart_on")});
    }

    // The system is asked on another thread (a child process as the desktop's
    // user, when root acts for them): the page shows the stored choice until it
    // answers and takes no click while a change is under way.
    void autostartSwitchWaitsForTheSystemWithoutHoldingThePage()
    {
        // Stored before the page is built and opposite to what the system will answer, so that the
        // two sources can be told apart.
        QSettings s = ui_settings();
        s.setValue(QStringLiteral("autostart"), true);
        s.sync();
        // Holds a service call back until the test releases it. Its answer is false for both
        // calls: "not enabled" for the question and "failed" for the change.
        struct Gate {
            QSemaphore answer;
            std::atomic<QThread*> ran_on{nullptr};
            std::atomic<int> calls{0};
            bool pass()
            {
                // The time limit keeps a worker from blocking forever if the test stops early. It
                // is shorter than the 5 seconds of autostart_answered, so even an unreleased call
                // ends within that wait.
                answer.tryAcquire(1, 3000);
                ran_on = QThread::currentThread();
                ++calls;
                return false;
            }
        };
        // The service's calls share ownership, because one still running on its thread may outlast
        // this function.
        auto gate = std::make_shared<Gate>();
        AutostartService service;
        service.is_enabled = [gate] { return gate->pass(); };
        service.set_enabled = [gate](bool) { return gate->pass(); };
        auto page = make_page(service);
        Recorder rec(page.get());
        // Nothing has been released yet, so the switch can only be showing the stored choice, and
        // it must be greyed until the answer comes.
        QVERIFY(page->autostart_card->isChecked());
        QVERIFY(!page->autostart_card->switchButton->isEnabled());

        // Lets the question through. The system says off, so the switch goes from the stored "on"
        // to off.
        gate->answer.release();
        QVERIFY(autostart_answered(*page));
        QVERIFY(!page->autostart_card->isChecked());
        QVERIFY(gate->ran_on.load() != QThread::currentThread());

        // The switch shows the wanted state at once and locks itself, before the change has been
        // answered.
        page->autostart_card->switchButton->click();
        QVERIFY(page->autostart_card->isChecked());
        QVERIFY(!page->autostart_card->switchButton->isEnabled());
        // The count of 2 below proves that this click was ignored: one call for the question and
        // one for the first change.
        page->autostart_card->switchButton->click();  // not taken while the first is under way
        QCOMPARE(rec.take(), QStringList());
        gate->answer.release();
        QVERIFY(autostart_answered(*page));
        QVERIFY(gate->ran_on.load() != QThread::currentThread());
        QCOMPARE(gate->calls.load(), 2);
        // The change came back as failed, so the switch returns to the system's state, off. The
        // stored key keeps its earlier true because a failed change writes nothing.
        QVERIFY(!page->autostart_card->isChecked());
        QCOMPARE(stored("autostart"), QVariant(true));
        QCOMPARE(rec.take(), QStringList{msg("warning", "settings_autostart_failed")});
    }

    // The address, the provider and the blocked-domain cards are locked together; the ports, the
    // autostart switch and the appearance settings stay usable.
    void lockingGreysOnlyTheNetworkStackSettings()
    {
        auto page = make_page();
        page->set_controls_enabled(false);
        const QList<QWidget*> locked{page->dns_edit, page->doh_combo, page->blocked_enable_card,
                                     page->blocked_expiry_card, page->blocked_manage_card};
        const QList<QWidget*> open{page->lang_combo,      page->theme_combo, page->mica_card,
                                   page->close_tray_radio, page->close_exit_radio, page->socks_spin,
                                   page->http_spin,       page->autostart_card, page->config_path_card};
        for (QWidget* w : locked) QVERIFY2(!w->isEnabled(), qPrintable(w->metaObject()->className()));
        for (QWidget* w : open) QVERIFY2(w->isEnabled(), qPrintable(w->metaObject()->className()));

        // The controls left open still work and still store while acceleration runs.
        Recorder rec(page.get());
        page->close_exit_radio->click();
        page->socks_spin->setValue(4000);
        page->mica_card->switchButton->click();
        // A click on a button inside a locked card must do nothing, which is why
        // blocked_domains_requested is missing from the signals compared below.
        QTest::mouseClick(page->blocked_manage_card->button, Qt::LeftButton);
        QCOMPARE(stored("close_behavior").toString(), QStringLiteral("exit"));
        QCOMPARE(stored("socks_port").toInt(), 4000);
        QCOMPARE(rec.take(), (QStringList{QStringLiteral("ports_changed(4000,10801)"),
                                          QStringLiteral("mica_effect_changed(0)")}));

        page->set_controls_enabled(true);
        for (QWidget* w : locked) QVERIFY(w->isEnabled());
        // The same button works again after unlocking, so the silence before came from the lock
        // and not from a missing connection.
        page->blocked_manage_card->button->click();
        QCOMPARE(rec.take(), QStringList{QStringLiteral("blocked_domains_requested()")});
    }

    // Retranslating renames the combos' items. That must not look like a choice by the user, or
    // the page would save and announce settings nobody changed.
    void retranslateKeepsSelectionsAndStoresNothing()
    {
        write_config({{"doh_provider", "dnspod"}});
        auto page = make_page();
        Recorder rec(page.get());
        const std::string before = raw_config();
        // Changes the language behind the page's back, without the combo, so that the texts and
        // the stored choice differ when retranslate_ui runs.
        set_language(QStringLiteral("en"));
        // Taken after set_language, so that a key written by that call would not be blamed on
        // retranslate_ui.
        const QStringList keys = ui_settings().allKeys();
        page->retranslate_ui();
        QCOMPARE(page->doh_combo->currentData().toString(), QStringLiteral("dnspod"));
        QCOMPARE(page->doh_combo->currentText(), QStringLiteral("DNSPod"));
        QCOMPARE(page->lang_combo->currentIndex(), 0);  // the combo shows the stored choice, not the table
        QCOMPARE(page->dns_card->titleLabel->text(), QStringLiteral("Traditional DNS fallback server"));
        QVERIFY(rec.take().isEmpty());
        QCOMPARE(raw_config(), before);
        QCOMPARE(ui_settings().allKeys(), keys);
        set_language(QStringLiteral("zh"));
    }

    void configurationFolderOpensOrFailsSilently()
    {
        UrlCatcher catcher;
        // Sends file URLs to the catcher for the length of this test; otherwise a click would open
        // the desktop's file manager.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        // Used only for its deleter, which removes the handler on every way out, including the
        // early return of a failed check. It is declared after the catcher and so runs before the
        // catcher is destroyed.
        const std::unique_ptr<void, void (*)(void*)> unset(
            &catcher, [](void*) { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });
        {
            auto page = make_page();
            Recorder rec(page.get());
            page->config_path_card->button->click();
            QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(config_dir().string()))});
            QVERIFY(rec.take().isEmpty());
        }
        catcher.urls.clear();
        // A file where the folder should be: the path cannot be made.
        fs::remove_all(config_dir());
        // A plain file now has the folder's name. The card must fall back to the short "~" form of
        // the path, and the button must neither open anything nor give a message.
        QVERIFY(platform::write_file_atomically(config_dir(), "x"));
        {
            auto page = make_page();
            QCOMPARE(page->config_path_card->contentLabel->text(), QStringLiteral("~/.brinova/config.json"));
            Recorder rec(page.get());
            page->config_path_card->button->click();
            QVERIFY(catcher.urls.isEmpty());
            QVERIFY(rec.take().isEmpty());
        }
        fs::remove(config_dir());
    }

    // Uses English texts in a narrow window, where hints that do not wrap would push the controls
    // past the right edge.
    void longHintsWrapSoEveryControlStaysInView()
    {
        set_language(QStringLiteral("en"));
        auto page = make_page();
        page->resize(700, 600);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        const auto* area = page->findChild<QScrollArea*>();
        QVERIFY(area);
        const QWidget* viewport = area->viewport();
        const QList<QWidget*> controls{page->lang_combo,  page->theme_combo, page->mica_card->switchButton,
                                       page->close_exit_radio, page->http_spin, page->dns_edit,
                                       page->doh_combo, page->blocked_enable_card->switchButton,
                                       page->blocked_expiry_card->switchButton, page->blocked_manage_card->button,
                                       page->autostart_card->switchButton, page->config_path_card->button};
        // The scroll area fits its content to the viewport once the layouts have settled.
        const QWidget* content = static_cast<const QScrollArea*>(area)->widget();
        // Retries because the width settles through events; measuring too early would test a
        // layout nobody sees.
        QTRY_COMPARE(content->width(), viewport->width());
        for (const QWidget* control : controls) {
            // QRect::right() is the last column inside the rectangle, x + width - 1. In a viewport
            // 700 wide, a control at 600 with width 100 ends at 699 and passes; with width 101 it
            // ends at 700 and fails.
            const QRect r(control->mapTo(viewport, QPoint(0, 0)), control->size());
            QVERIFY2(r.right() < viewport->width(), qPrintable(control->accessibleName()));
        }
        // A wrapped hint makes its card taller rather than spilling over the next one.
        const QLabel* hint = page->blocked_enable_card->contentLabel;
        // A single line is about one font height, so being more than 4 pixels above that means the
        // text took at least a second line.
        QVERIFY(hint->height() > hint->fontMetrics().height() + 4);
        // The label's geometry is relative to its parent, so this compares like with like as long
        // as the label sits directly in the card.
        QVERIFY(hint->geometry().bottom() <= page->blocked_enable_card->height());
        set_language(QStringLiteral("zh"));
    }

    // Runs the check on a new page for each of the four combinations of language and lock, since
    // greyed controls need their names too.
    void screenReaderMeetsEveryControlNamedInBothLanguages()
    {
        for (const char* lang : {"zh", "en"}) {
            // Set before the page is built, so its names come from construction in that language
            // and not from a later retranslation.
            set_language(QString::fromLatin1(lang));
            for (const bool locked : {false, true}) {
                auto page = make_page();
                page->set_controls_enabled(!locked);
                page->show();
                QVERIFY(QTest::qWaitForWindowExposed(page.get()));
                const QStringList problems = test::accessibility_problems(page.get());
                QVERIFY2(problems.isEmpty(), qPrintable(QString::fromLatin1(lang) + ": " + problems.join(u'\n')));
            }
        }
        set_language(QStringLiteral("zh"));
    }

    // A control on its own would be read out without its row's title, so it has to carry that
    // title as its accessible name.
    void controlsCarryTheirRowsNames()
    {
        auto page = make_page();
        const QList<QPair<QWidget*, QString>> named{
            {page->lang_combo, page->lang_card->titleLabel->text()},
            {page->mica_card->switchButton, page->mica_card->titleLabel->text()},
            {page->dns_edit, page->dns_card->titleLabel->text()},
            {page->autostart_card->switchButton, page->autostart_card->titleLabel->text()},
            {page->config_path_card->button, page->config_path_card->titleLabel->text()},
        };
        for (const auto& [widget, name] : named) QCOMPARE(widget->accessibleName(), name);
        // Two boxes share the port row, so the title alone could not tell them apart: the name
        // begins with the title and also says which protocol it is for.
        QVERIFY(page->socks_spin->accessibleName().contains(QStringLiteral("SOCKS5")));
        QVERIFY(page->socks_spin->accessibleName().startsWith(page->port_card->titleLabel->text()));
        // Accessible names are texts like the visible ones and have to be renewed by
        // retranslate_ui as well.
        set_language(QStringLiteral("en"));
        page->retranslate_ui();
        QCOMPARE(page->autostart_card->switchButton->accessibleName(), QStringLiteral("Launch at startup"));
        set_language(QStringLiteral("zh"));
    }
};

// The order matters: the temporary home comes first and, being declared first, is also removed
// last, after the tests and the application are gone.
int main(int argc, char** argv)
{
    // Never the user's own settings, configuration or autostart folder.
    brinova::test::TempHome home;
    // Has to be set before the first QSettings or autostart call. On Linux this variable decides
    // both where QSettings keeps its file and which autostart folder is used.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home.path() / ".config").string()));
    QApplication app(argc, argv);
    SettingsPageTest test;
    // The number of failed tests becomes the exit code, so 0 means that all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "settings_page_qtest.moc"
