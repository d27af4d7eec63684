// The settings store: what each setter writes, where, and what it announces.
#include "app/settings.h"

#include "support/read_file.h"
#include "support/temp_home.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace brinova;

namespace {

// QSettings cannot be copied; returning the temporary directly builds it in the caller's place.
// Objects for the same file share their state within a process, so a new one sees what the store
// has just set.
QSettings qt_settings()
{
    return QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"));
}

// Starts each test with empty Qt settings and puts back the process-wide tracker that the setters
// change.
class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Test mode turns the writable locations of QStandardPaths away from the user's own
        // folders.
        QStandardPaths::setTestModeEnabled(true);
        qt_settings().clear();
    }
    void TearDown() override
    {
        qt_settings().clear();
        // The tracker outlives the test, and a store's setters switch it, so its two switches go
        // back to off and expiring.
        get_tracker().set_enabled(false);
        get_tracker().set_use_expiry(true);
    }

    // The keys a store announced while `act` ran.
    static std::vector<std::string> announced(Settings& settings, const std::function<void()>& act)
    {
        // The keys are kept in the order of the signals, repeats included, so comparing the whole
        // list also catches a key announced twice.
        std::vector<std::string> keys;
        const auto connection = QObject::connect(&settings, &Settings::changed,
                                                 [&keys](const QString& key) { keys.push_back(key.toStdString()); });
        act();
        // The lambda refers to the local list, so it must be cut off before this function returns;
        // the store lives on and may emit again.
        QObject::disconnect(connection);
        return keys;
    }

    // As a member it is built before SetUp() and destroyed after TearDown(), so both run while it
    // is in place.
    test::TempHome home;
};

}  // namespace

TEST_F(SettingsStore, EachConfigSetterWritesTheWholeFileAndAnnouncesItsKey)
{
    // The setter returns whether it saved, and `stored` is the JSON value expected under `key` in
    // the file.
    struct Case {
        const char* key;
        std::function<bool(Settings&)> set;
        ordered_json stored;
    };
    const std::vector<Case> cases = {
        {"run_mode", [](Settings& s) { return s.set_run_mode("proxy"); }, "proxy"},
        {"routing_rules",
         [](Settings& s) { return s.set_routing_rules(ordered_json::parse(R"([{"process_name": ["a"], "outbound": "direct"}])")); },
         ordered_json::parse(R"([{"process_name": ["a"], "outbound": "direct"}])")},
        {"dns_server", [](Settings& s) { return s.set_dns_server("119.29.29.29"); }, "119.29.29.29"},
        {"doh_provider", [](Settings& s) { return s.set_doh_provider("google"); }, "google"},
        {"blocked_domain_bypass", [](Settings& s) { return s.set_blocked_domain_bypass(true); }, true},
        {"blocked_domain_expiry", [](Settings& s) { return s.set_blocked_domain_expiry(false); }, false},
    };
    // The file is not reset between rows: each store starts from what the rows before it wrote.
    // The inner scope ends the store before the file is read.
    for (const Case& c : cases) {
        {
            Settings settings;
            bool saved = false;
            EXPECT_EQ(announced(settings, [&] { saved = c.set(settings); }), std::vector<std::string>{c.key});
            EXPECT_TRUE(saved) << c.key;
        }
        // The file holds the new value and every other key, read back by a new
        // store (by the store's end at the latest, for the rules written later).
        const AppConfig file = load_config();
        EXPECT_EQ(file.at(c.key), c.stored) << c.key;
        // As many keys as the defaults have shows that the whole record was written, not just the
        // key that changed.
        EXPECT_EQ(file.size(), default_config().size()) << c.key;
        EXPECT_EQ(Settings().config().at(c.key), c.stored) << c.key;
    }
    // The tracker follows the two switches at once.
    EXPECT_TRUE(get_tracker().enabled());
    // The last row turned expiry off and the row before it turned the tracker on.
    EXPECT_FALSE(get_tracker().use_expiry());
}

TEST_F(SettingsStore, PortsComeFromTheConfigurationAlone)
{
    Settings settings;
    // Nothing has been saved yet, so these are the defaults.
    EXPECT_EQ(settings.socks_port(), 10800);
    EXPECT_EQ(settings.http_port(), 10801);
    // A copy left in Qt's file is never what the program uses.
    qt_settings().setValue("socks_port", 4000);
    EXPECT_EQ(Settings().socks_port(), 10800);

    // Both ports change in one call with a single announcement, under "http_port"; a listener for
    // "socks_port" would hear nothing.
    EXPECT_EQ(announced(settings, [&] { EXPECT_TRUE(settings.set_ports(20800, 20900)); }),
              std::vector<std::string>{"http_port"});
    // The store is still alive here, so the ports must already be in the file when set_ports()
    // returns.
    EXPECT_EQ(load_config().at("socks_port"), 20800);
    EXPECT_EQ(load_config().at("http_port"), 20900);
    // Qt's file keeps its copy in step, as it always held the ports.
    EXPECT_EQ(qt_settings().value("socks_port").toInt(), 20800);
    EXPECT_EQ(qt_settings().value("http_port").toInt(), 20900);
    const Settings again;
    EXPECT_EQ(again.socks_port(), 20800);
    EXPECT_EQ(again.http_port(), 20900);
}

TEST_F(SettingsStore, SelectionIsStoredSortedAndKeepsWeightsWhenNoneAreShown)
{
    {
        Settings settings;
        // The repeated "wlan0" is kept once and the names are sorted, giving ["eth0", "wlan0"].
        settings.set_selection({"wlan0", "eth0", "wlan0"}, true, ScheduleWeights{{"eth0", 30}});
    }
    EXPECT_EQ(load_config().at("selected_adapters"), ordered_json::parse(R"(["eth0", "wlan0"])"));
    EXPECT_EQ(load_config().at("weighted_scheduler"), true);
    {
        Settings settings;
        // No weights means that none were shown, not that they were cleared: the 30 for "eth0",
        // loaded from the file, has to stay.
        settings.set_selection({"eth0"}, false, std::nullopt);
        EXPECT_EQ(settings.nic_bandwidth_limits(), (ScheduleWeights{{"eth0", 30}}));
    }
    // Read after the store's end, which writes the selection still waiting.
    EXPECT_EQ(load_config().at("nic_bandwidth_limits"), ordered_json::parse(R"({"eth0": 30})"));
}

// The rules and the selection change with every keystroke or step: what one
// turn of the event loop changed is written once, on the writer's thread, and a
// later write never puts an older record back.
TEST_F(SettingsStore, ChangesOfOneTurnAreWrittenOnceAndNothingOlderComesBack)
{
    // Builds a list of one rule: rules("a") is [{"process_name": ["a"], "outbound": "direct"}].
    const auto rules = [](const char* name) {
        return ordered_json::array({{{"process_name", ordered_json::array({name})}, {"outbound", "direct"}}});
    };
    Settings settings;
    // Atomic because the save may be logged from the writer's thread while this one reads the
    // count.
    std::atomic<int> writes{0};
    // Counts saves by their log line, so the text searched for must stay the same as the message
    // logged on saving.
    const LogSink previous = set_log_sink([&writes](const std::string& line) {
        if (line.find("配置已保存") != std::string::npos)
            ++writes;
    });
    settings.set_routing_rules(rules("a"));
    settings.set_routing_rules(rules("ab"));
    settings.set_selection({"eth0"}, false, std::nullopt);
    EXPECT_TRUE(settings.saves_pending());
    EXPECT_EQ(writes.load(), 0) << "nothing is written before the turn ends";
    settings.hand_over_saves();  // as the end of the event loop's turn does
    // Waits up to 500 times 10 ms, 5 s in all, and stops as soon as nothing is pending.
    for (int i = 0; i < 500 && settings.saves_pending(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(settings.saves_pending());
    // Three changes, one write: "ab" has replaced "a", and the selection went into the same
    // record.
    EXPECT_EQ(writes.load(), 1);
    EXPECT_EQ(load_config().at("routing_rules"), rules("ab"));
    EXPECT_EQ(load_config().at("selected_adapters"), ordered_json::parse(R"(["eth0"])"));

    // A setter that writes at once takes what waits with it; the waiting
    // record, older, is not written after it.
    settings.set_routing_rules(rules("abc"));
    // Writes before it returns and takes the waiting "abc" along, which brings the count from 1 to
    // 2.
    EXPECT_TRUE(settings.set_dns_server("119.29.29.29"));
    // Nothing is left to hand over, so the count must stay at 2; a third write would be the older
    // record coming back.
    settings.hand_over_saves();
    for (int i = 0; i < 500 && settings.saves_pending(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(writes.load(), 2);
    EXPECT_EQ(load_config().at("routing_rules"), rules("abc"));
    EXPECT_EQ(load_config().at("dns_server"), "119.29.29.29");

    // The sink refers to the local counter, so it goes before the counter does. The store was
    // declared earlier and is destroyed later, and it may still log then.
    set_log_sink(previous);
}

TEST_F(SettingsStore, TheStoresEndWritesTheLastChange)
{
    {
        // No event loop runs and hand_over_saves() is not called, so it is the store's destructor
        // that must get the rule written.
        Settings settings;
        settings.set_routing_rules(ordered_json::array({{{"process_name", {"last"}}, {"outbound", "direct"}}}));
    }
    EXPECT_EQ(load_config().at("routing_rules").at(0).at("process_name").at(0), "last");
}

TEST_F(SettingsStore, InterfaceSettingsGoToQtsFile)
{
    Settings settings;
    // The settings were cleared in SetUp(), so these four are the defaults for absent keys.
    EXPECT_EQ(Settings::stored_language(), "zh");
    EXPECT_EQ(Settings::stored_theme(), "auto");
    EXPECT_TRUE(Settings::stored_mica_enabled());
    EXPECT_EQ(settings.close_behavior(), "tray");

    settings.set_language("en");
    settings.set_theme("dark");
    settings.set_mica_enabled(false);
    settings.set_close_behavior("exit");
    // One call fills two keys, "language" and "ui/language", and both have to agree.
    EXPECT_EQ(qt_settings().value("language").toString(), "en");
    EXPECT_EQ(qt_settings().value("ui/language").toString(), "en");
    EXPECT_EQ(Settings::window_language(), "en");
    EXPECT_EQ(Settings::stored_theme(), "dark");
    EXPECT_FALSE(Settings::stored_mica_enabled());
    EXPECT_EQ(settings.close_behavior(), "exit");
    EXPECT_FALSE(std::filesystem::exists(get_config_path())) << "config.json is not touched";

    // Kept to its owner, however the process's umask would have made it.
    const std::filesystem::path file = qt_settings().fileName().toStdString();
    // Keeps the nine read, write and execute bits, so a set-group-ID or sticky bit on the folder
    // does not upset the comparison.
    const auto mode = [](const std::filesystem::path& p) {
        return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
    };
    // Mode 0600 for the file and 0700 for its folder.
    EXPECT_EQ(mode(file), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << file;
    EXPECT_EQ(mode(file.parent_path()), std::filesystem::perms::owner_all) << file.parent_path();
}

TEST_F(SettingsStore, AutostartIsStoredOnlyWhenTheSystemMadeTheChange)
{
    // `system` takes the place of the call that changes autostart: it returns whether the change
    // was made, or throws.
    struct Case {
        const char* name;
        std::function<bool(bool)> system;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"done", [](bool) { return true; }, true},
        {"refused", [](bool) { return false; }, false},
        {"throws", [](bool) -> bool { throw std::runtime_error("no desktop"); }, false},
    };
    // The answer arrives through an event loop, which needs an application object. That object
    // keeps references to argc and argv, so both are locals that outlive it.
    int argc = 1;
    char name[] = "settings_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    for (const Case& c : cases) {
        // Otherwise the true stored by the "done" row would still be there for the rows that must
        // store nothing.
        qt_settings().clear();
        // The first function answers the query, the second makes the change.
        Settings settings(nullptr, AutostartService{[] { return false; }, c.system});
        QSignalSpy answered(&settings, &Settings::autostart_set);
        settings.request_autostart(true);
        // Runs the event loop until the signal comes, for 5 s at most.
        ASSERT_TRUE(answered.wait(5000)) << c.name;
        // The signal's second argument tells whether the change was made; the first is the state
        // asked for.
        EXPECT_EQ(answered.at(0).at(1).toBool(), c.stored) << c.name;
        // After a refusal or an exception the key must be absent, not stored as false.
        EXPECT_EQ(qt_settings().contains("autostart"), c.stored) << c.name;
        EXPECT_EQ(settings.stored_autostart(), c.stored) << c.name;
    }
}

// The system's calls may run a child process as the desktop's user: never on
// the thread that asks (the interface's), and one at a time in the order asked.
TEST_F(SettingsStore, AutostartCallsRunOffTheAskingThreadInOrder)
{
    int argc = 1;
    char name[] = "settings_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    std::mutex lock;
    std::vector<std::pair<std::string, QThread*>> calls;
    // fetch_add() returns the count before the addition, so a call that finds more than 0 has
    // entered while another was inside, and is counted as overlapping.
    std::atomic<int> running{0}, overlapped{0};
    auto note = [&](std::string what) {
        if (running.fetch_add(1) > 0)
            overlapped.fetch_add(1);
        // Holds each call open for 20 ms, so that calls run side by side would be caught
        // overlapping.
        QThread::msleep(20);
        {
            const std::lock_guard guard(lock);
            calls.emplace_back(std::move(what), QThread::currentThread());
        }
        running.fetch_sub(1);
    };
    // Declared after everything its functions refer to, so it is destroyed before them.
    Settings settings(nullptr, AutostartService{[&] {
                                                    note("query");
                                                    return true;
                                                },
                                                [&](bool on) {
                                                    note(on ? "on" : "off");
                                                    return true;
                                                }});
    QSignalSpy known(&settings, &Settings::autostart_known);
    QSignalSpy set(&settings, &Settings::autostart_set);
    settings.query_autostart();
    settings.request_autostart(false);
    settings.request_autostart(true);
    EXPECT_TRUE(known.count() == 0 && set.count() == 0);  // nothing answered while asking
    // Waits for the second of the two changes. The query was asked first, so its answer must be in
    // by then, as the next check requires.
    ASSERT_TRUE(QTest::qWaitFor([&] { return set.count() == 2; }, 5000));
    ASSERT_EQ(known.count(), 1);
    EXPECT_TRUE(known.at(0).at(0).toBool());
    EXPECT_FALSE(set.at(0).at(0).toBool());
    EXPECT_TRUE(set.at(1).at(0).toBool());
    // The later of the two requests decides what stays stored.
    EXPECT_TRUE(settings.stored_autostart());
    // The list was filled on another thread, so it is read under the same lock.
    const std::lock_guard guard(lock);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].first, "query");
    EXPECT_EQ(calls[1].first, "off");
    EXPECT_EQ(calls[2].first, "on");
    for (const auto& call : calls)
        EXPECT_NE(call.second, QThread::currentThread()) << call.first;
    EXPECT_EQ(overlapped.load(), 0);
}
