// The main window's data flow with stand-in adapter scans: what a scan does to
// the pages and the selection, what the selected-adapter records hold, and what
// each user change leaves in the configuration file.
#include "app/acceleration_test_support.h"
#include "support/ipv4_list.h"
#include "support/read_file.h"
#include "support/saves_settled.h"
#include "support/temp_home.h"
#include "support/ui_texts.h"
#include "ui/i18n.h"
#include "ui/interface_language.h"
#include "ui/kit/check_box.h"
#include "ui/kit/info_bar.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/navigation_interface.h"
#include "ui/kit/navigation_push_button.h"
#include "ui/kit/push_button.h"
#include "ui/kit/setting_card.h"
#include "ui/kit/spin_box.h"
#include "ui/kit/switch_button.h"
#include "ui/main_window.h"
#include "ui/pages/adapter_row.h"
#include "ui/pages/home_page.h"
#include "ui/pages/routing_page.h"
#include "ui/pages/selectable_nic_card.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/tools_page.h"
#include "ui/scan_worker.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/config_manager.h"

#include <QApplication>
#include <QTimer>
#include "ui/kit/combo_box.h"
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

using namespace brinova;

namespace {

using brinova::test::read_file;

// Returned as a prvalue, which works only because C++17 elides the copy: QSettings is a QObject
// and can't be copied or moved. Each call opens the same store, so a value written through one
// temporary is seen through the next one.
QSettings ui_settings()
{
    return QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"));
}

// config.json once the window's store has written what it was given.
ordered_json read_config_json(MainWindow& window)
{
    // On a store that doesn't settle, the caller gets a null JSON value. Indexing that with a key
    // yields null again, so the caller's comparison fails showing "null" instead of throwing. A
    // key missing from a real file reads the same way.
    if (!test::saves_settled(window.settings()))
        return ordered_json();
    // The file has CRLF line ends, which JSON treats as plain whitespace, so the text needs no
    // conversion before parsing.
    return ordered_json::parse(read_file(get_config_path()));
}

// `ipv4` and `dns` as comma-separated addresses.
AdapterInfo adapter(const std::string& alias, const std::string& ipv4, const std::string& dns = "10.0.0.53",
                    int metric = 25)
{
    AdapterInfo a;
    // The hash modulo 90 gives 0 to 89, so the index lies between 2 and 91. It is stable for one
    // alias within a run, which lets a rescan repeat an adapter unchanged, but two aliases may
    // share an index, so tests should tell adapters apart by alias.
    a.index = int(std::hash<std::string>{}(alias) % 90) + 2;
    a.alias = alias;
    a.ipv4 = test::ipv4s(ipv4);
    a.dns_servers = test::ipv4s(dns);
    a.metric = metric;
    a.gateways = test::ipv4s("10.0.0.1");
    a.iftype = 6;
    a.connection_state = "Up";
    return a;
}

// A successful scan: true, the list and no error text. A failed one is written out in the tests as
// false, an empty list and the message.
AdapterScanResult found(std::vector<AdapterInfo> adapters)
{
    return {true, std::move(adapters), ""};
}

// The stand-in scan: hands out the next result; optionally holds the scan
// thread until released, and records the thread it ran on.
struct FakeScan {
    // Held by operator(), set() and set_hold() around the fields below, since the scan thread
    // reads them while the test thread changes them. It isn't recursive, so set() must not be
    // called with it already held.
    std::mutex lock;
    std::condition_variable cv;
    AdapterScanResult next = found({});
    bool hold = false;
    bool throw_instead = false;
    QThread* ran_on = nullptr;

    // Runs on the scan thread. What to hand out is read only after the wait, so a result set while
    // the scan is held is the one that scan returns. It returns a copy and keeps `next`, so later
    // scans by the watch timer get the same answer until a test sets another.
    AdapterScanResult operator()()
    {
        std::unique_lock guard(lock);
        ran_on = QThread::currentThread();
        // The wait gives the mutex up while it sleeps, so set() and set_hold() can still get in.
        // With `hold` false the predicate is true at once and the scan doesn't pause.
        cv.wait(guard, [this] { return !hold; });
        if (throw_instead)
            throw std::runtime_error("query tool vanished");
        return next;
    }
    // Also turns throwing off, so a test that wants a throwing scan has to set `throw_instead`
    // after this call, not before it.
    void set(AdapterScanResult result)
    {
        std::lock_guard guard(lock);
        next = std::move(result);
        throw_instead = false;
    }
    void set_hold(bool on)
    {
        {
            // The inner block frees the mutex before the notify, so the woken scan thread doesn't
            // immediately block on it again.
            std::lock_guard guard(lock);
            hold = on;
        }
        cv.notify_all();
    }
};

// One object for all windows, because the scanner override is installed once for the whole class.
// init() puts it back to an unheld, empty, successful scan before each test.
FakeScan g_scan;

// Searches the window's whole object tree and counts exact matches of severity and text. Bars from
// earlier steps count as long as the window still owns them, so expected numbers add up over a
// test.
int bars_with(const MainWindow& window, kit::InfoBarIcon icon, const QString& content)
{
    int n = 0;
    for (auto* bar : window.findChildren<kit::InfoBar*>()) {
        if (bar->severity() == icon && bar->content() == content)
            ++n;
    }
    return n;
}

// Counts a severity whatever the text, which lets a test show that a later event added no bar with
// different wording either.
int bars_of(const MainWindow& window, kit::InfoBarIcon icon)
{
    int n = 0;
    for (auto* bar : window.findChildren<kit::InfoBar*>())
        n += bar->severity() == icon ? 1 : 0;
    return n;
}

QStringList row_aliases(const HomePage& page)
{
    QStringList out;
    for (const AdapterRow* row : page.rows())
        out << row->alias();
    return out;
}

// The order is that of the rows on the page, not the order in which they were checked.
// checked_cards() below does the same for the tools page, so the two lists can be compared with
// the same expectation.
QStringList checked_rows(const HomePage& page)
{
    QStringList out;
    for (const AdapterRow* row : page.rows()) {
        if (row->is_checked())
            out << row->alias();
    }
    return out;
}

QStringList checked_cards(const ToolsPage& page)
{
    QStringList out;
    for (const SelectableNicCard* card : page.nic_cards()) {
        if (card->checkbox->isChecked())
            out << card->alias();
    }
    return out;
}

// A QSet has no dependable iteration order, so it is sorted before comparing. The sort is
// case-sensitive, putting capitals before small letters.
QStringList sorted(QSet<QString> set)
{
    QStringList list(set.begin(), set.end());
    list.sort();
    return list;
}

// JSON values compare by their text, which also shows them on a failure.
QString js(const ordered_json& value)
{
    // Comparing text makes the key order of objects count: {"a":1,"b":2} and {"b":2,"a":1} differ
    // here. The weight order test relies on this.
    return QString::fromStdString(value.dump());
}

ordered_json aliases_json(std::initializer_list<const char*> names)
{
    // Starts as an explicit array, because a default-constructed value is null and would dump as
    // "null" rather than "[]" if no names were given.
    ordered_json out = ordered_json::array();
    for (const char* n : names)
        out.push_back(n);
    return out;
}

}  // namespace

// Each test writes a configuration if it needs one, builds a window through window_after(), and
// feeds further scans through rescan(). The order matters: the file and the first scan result must
// be in place before the window exists, since it reads both on its way up. The scanner and tray
// overrides last for the class, while init() resets the stored settings, the file, the scan and
// the blocked-domain tracker between tests.
class MainWindowDataTest : public QObject {
    Q_OBJECT
private:
    // Made once in initTestCase() and kept for all tests, so they share one configuration path.
    // That is why init() has to delete the file.
    std::unique_ptr<test::TempHome> home_;

    // Runs one automatic scan to its end on the window.
    static bool rescan(MainWindow& window, AdapterScanResult result)
    {
        // The result goes in before the wait, so a scan already under way may hand it out too. The
        // scan started below then returns the same list.
        g_scan.set(std::move(result));
        // A request made while a scan runs starts nothing, so a scan begun by the watch timer has
        // to end first, or load_adapters() would be ignored.
        if (!QTest::qWaitFor([&] { return !window.scan_worker->isRunning(); }, 5000))
            return false;
        // The thread having ended doesn't mean its answer was handled. This delivers the queued
        // answer, so it can't be mistaken for the new scan's.
        QCoreApplication::processEvents();
        window.load_adapters(false);
        // An enabled refresh button is the sign that the scan's answer has been handled. It is a
        // usable sign only while no acceleration runs, because a run keeps the button locked.
        return QTest::qWaitFor([&] { return window.home_page->refresh_btn->isEnabled(); }, 5000);
    }

    // A window whose first scan finds `first` and has been handled.
    std::unique_ptr<MainWindow> window_after(AdapterScanResult first, AccelerationEngines engines = {})
    {
        // Set before the window is built, because building it starts the first scan.
        g_scan.set(std::move(first));
        std::unique_ptr<MainWindow> window(create_main_window(std::move(engines)));
        // A window that doesn't get through its first scan in five seconds is destroyed and null
        // comes back, so callers check the pointer before using it.
        if (!QTest::qWaitFor([&] { return window->home_page->refresh_btn->isEnabled(); }, 5000))
            return nullptr;
        return window;
    }

    static void write_config(const std::string& text)
    {
        // Binary mode keeps the bytes exactly as given, which the test for unwanted saves compares
        // against. The temporary stream closes at the end of the statement, so the text is on disk
        // when this returns.
        std::ofstream(get_config_path(), std::ios::binary | std::ios::trunc) << text;
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        home_ = std::make_unique<test::TempHome>();
        // The lambda goes through the global instead of holding a copy, since FakeScan contains a
        // mutex and can't be copied. Changes a test makes to g_scan therefore reach the very next
        // scan.
        ScanWorker::override_scanner([] { return g_scan(); });
        // Makes the tray count as present whatever the desktop running the tests offers; the
        // language tests read the tray icon's tip and menu.
        MainWindow::override_tray_availability(true);
    }
    void init()
    {
        ui_settings().clear();
        // Removing a file that doesn't exist is not an error, so this also works for the first
        // test and for tests that saved nothing.
        std::filesystem::remove(get_config_path());
        // A test that failed while holding the scan would otherwise leave the next test's scan
        // waiting until its timeouts ran out.
        g_scan.set_hold(false);
        g_scan.set(found({}));
        // The tracker is shared by the whole process and outlives each window, so a test that
        // turned it on would otherwise affect the next one.
        get_tracker().set_enabled(false);
        get_tracker().set_use_expiry(true);
    }
    void cleanupTestCase()
    {
        ScanWorker::override_scanner({});
        MainWindow::override_tray_availability(std::nullopt);
    }

    // The raw column is JSON text, so a string value carries its own quotes inside the raw
    // literal. The rows pin down that only the shape counts: four non-empty runs of digits between
    // dots, with outer spaces trimmed, and values that are neither text nor a list give an empty
    // result.
    void firstValidIpv4PicksTheFirstDottedQuad_data()
    {
        QTest::addColumn<QString>("raw");  // JSON text of the scan value
        QTest::addColumn<QString>("expected");
        QTest::newRow("one address") << R"("192.168.1.5")" << "192.168.1.5";
        QTest::newRow("spaces around") << R"("  10.0.0.2 ")" << "10.0.0.2";
        QTest::newRow("placeholder") << R"("N/A")" << "";
        QTest::newRow("IPv6 first") << R"("fe80::1, 192.168.1.5")" << "192.168.1.5";
        QTest::newRow("no range check") << R"("999.1.1.1")" << "999.1.1.1";
        QTest::newRow("three parts") << R"("1.2.3")" << "";
        QTest::newRow("five parts") << R"("1.2.3.4.5")" << "";
        QTest::newRow("empty part") << R"("1..3.4")" << "";
        QTest::newRow("space inside") << R"("1.2.3. 4")" << "";
        QTest::newRow("sign is not a digit") << R"("1.2.3.+4")" << "";
        // A list item may itself hold several comma-separated addresses. Here the IPv6 item is
        // passed over, the second item is split, and its first half wins.
        QTest::newRow("list, joined item") << R"(["fe80::2", "10.1.1.1, 10.1.1.2"])" << "10.1.1.1";
        QTest::newRow("empty list") << "[]" << "";
        QTest::newRow("empty text") << R"("")" << "";
        QTest::newRow("null") << "null" << "";
        QTest::newRow("number") << "7" << "";
    }
    void firstValidIpv4PicksTheFirstDottedQuad()
    {
        QFETCH(QString, raw);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(_first_valid_ipv4(ordered_json::parse(raw.toStdString()))), expected);
    }

    void acceptedScanCarriesIpAndReachesAllThreePages()
    {
        // "gone0" is stored but absent from the scan below, and "ppp0" is found without an
        // address. Together they separate what the file asks for, what the scan lists and what can
        // carry traffic.
        write_config(R"({"selected_adapters": ["wlan0", "gone0"], "routing_rules": [{"process_name": ["game.exe"], "outbound": "aggregation"}]})");
        auto window = window_after(found({adapter("eth0", "10.0.0.7, 10.0.0.8"), adapter("wlan0", "192.168.3.9"),
                                          adapter("ppp0", "")}));
        QVERIFY(window);
        QCOMPARE(window->_adapters.size(), std::size_t(3));
        QCOMPARE(window->_adapters[0].ip(), std::string("10.0.0.7"));
        QCOMPARE(window->_adapters[1].ip(), std::string("192.168.3.9"));
        // An adapter without an address stays in the list with an empty ip() instead of being
        // dropped, and it still gets a row and a card.
        QCOMPARE(window->_adapters[2].ip(), std::string());
        QCOMPARE(row_aliases(*window->home_page), (QStringList{"eth0", "wlan0", "ppp0"}));
        QCOMPARE(window->tools_page->nic_cards().size(), std::size_t(3));
        // The stored selection narrows to what the scan found, on both pages.
        QCOMPARE(sorted(window->_checked_aliases), QStringList{"wlan0"});
        QCOMPARE(checked_rows(*window->home_page), QStringList{"wlan0"});
        QCOMPARE(checked_cards(*window->tools_page), QStringList{"wlan0"});
        // The routing page offers each adapter as an outbound.
        kit::ComboBox* combo = window->routing_page->outbound_combo(0);
        QVERIFY(combo);
        QStringList tags;
        // The tag is read from each item's data, not its label, since the label is display text
        // while the tag is what a rule stores as its outbound.
        for (int i = 0; i < combo->count(); ++i)
            tags << combo->itemData(i).toString();
        for (const char* tag : {"nic_eth0", "nic_wlan0", "nic_ppp0"})
            QVERIFY2(tags.contains(QLatin1String(tag)), tag);
        // Narrowing is not a save: the file keeps the old list until the next change.
        QCOMPARE(js(read_config_json(*window)["selected_adapters"]), js(aliases_json({"wlan0", "gone0"})));
    }

    // `change` selects the case of the switch in the test below, so a new row needs a matching
    // case there. 0 falls through to the default and leaves the list as it was.
    void rescanRebuildsThePagesOnlyWhenTheComparedFieldsChange_data()
    {
        QTest::addColumn<bool>("rebuilt");
        QTest::addColumn<int>("change");
        QTest::newRow("same list") << false << 0;
        QTest::newRow("other order") << false << 1;
        QTest::newRow("only type, dial-up flag and state") << false << 2;
        // Order counts within an adapter's DNS servers, although the order of the adapters
        // themselves doesn't count in the row for the other order.
        QTest::newRow("DNS servers reordered") << true << 3;
        QTest::newRow("metric") << true << 4;
        QTest::newRow("second address") << true << 5;
        QTest::newRow("gateway") << true << 6;
        QTest::newRow("automatic metric") << true << 7;
        QTest::newRow("one adapter more") << true << 8;
    }
    void rescanRebuildsThePagesOnlyWhenTheComparedFieldsChange()
    {
        QFETCH(bool, rebuilt);
        QFETCH(int, change);
        write_config(R"({"selected_adapters": ["a0", "b0"]})");
        const std::vector<AdapterInfo> base = {adapter("a0", "10.0.0.2", "1.1.1.1, 8.8.8.8"), adapter("b0", "10.0.1.2")};
        auto window = window_after(found(base));
        QVERIFY(window);
        // Marks the row objects of the first build. Rows created by a rebuild lack the property,
        // so its presence tells kept rows from new ones that look the same.
        for (AdapterRow* row : window->home_page->rows())
            row->setProperty("first_build", true);

        std::vector<AdapterInfo> next = base;
        switch (change) {
        case 1: std::swap(next[0], next[1]); break;
        case 2: next[0].iftype = 71; next[0].is_ppp = true; next[0].connection_state = "Dormant"; break;
        case 3: next[0].dns_servers = test::ipv4s("8.8.8.8, 1.1.1.1"); break;
        case 4: next[1].metric = 30; break;
        case 5: next[1].ipv4 = test::ipv4s("10.0.1.2, 10.0.1.3"); break;
        case 6: next[1].gateways = test::ipv4s("10.0.1.254"); break;
        case 7: next[1].is_auto = false; break;
        case 8: next.push_back(adapter("c0", "10.0.2.2")); break;
        default: break;
        }
        QVERIFY(rescan(*window, found(next)));
        QCoreApplication::processEvents();
        // The check for an empty list is needed because all_of is true for no elements, which
        // would make a page that lost its rows look untouched.
        const bool kept = !window->home_page->rows().empty() &&
                          std::all_of(window->home_page->rows().begin(), window->home_page->rows().end(),
                                      [](AdapterRow* row) { return row->property("first_build").toBool(); });
        QCOMPARE(!kept, rebuilt);
        // When nothing compared has changed, the window keeps its old list as a whole, order
        // included. In case 1 the scan returns b0 first, yet entry 0 must still be a0. In the
        // rebuilt cases the new scan's order applies.
        QCOMPARE(window->_adapters[0].alias, rebuilt ? next[0].alias : base[0].alias);
        QCOMPARE(sorted(window->_checked_aliases), (QStringList{"a0", "b0"}));
        // The buttons come back either way.
        QVERIFY(window->tools_page->refresh_btn->isEnabled());
    }

    // Three situations are checked: failure on the first scan, failure after a good scan, and a
    // scan that throws. The last must produce the same kind of message as the first, with the
    // exception's text in place of the scan's own.
    void failedScanShowsItsErrorOnlyWhileNoAdapterIsKnown()
    {
        // The scan's own words, then what to do.
        const QString first_error = brinova::tr("error_load_adapters", {{"error", "no tool"}}) + QLatin1Char('\n') +
                                    brinova::tr("error_adapters_unreadable");
        auto window = window_after({false, {}, "no tool"});
        QVERIFY(window);
        QCOMPARE(bars_with(*window, kit::InfoBarIcon::ERROR, first_error), 1);
        QVERIFY(window->home_page->rows().empty());

        QVERIFY(rescan(*window, found({adapter("eth0", "10.0.0.2")})));
        QVERIFY(rescan(*window, {false, {}, "later failure"}));
        // Counted by severity alone, so the one bar must be the first error. The later failure
        // adds none, and the adapter already known stays on the page.
        QCOMPARE(bars_of(*window, kit::InfoBarIcon::ERROR), 1);
        QCOMPARE(row_aliases(*window->home_page), QStringList{"eth0"});

        // A scan thread that throws reports like a failed scan.
        auto fresh = [&] {
            // set() comes first for two reasons: it takes the mutex itself, which the guard below
            // then holds, and it clears the throwing flag that is about to be set.
            g_scan.set(found({}));
            std::lock_guard guard(g_scan.lock);
            g_scan.throw_instead = true;
        };
        // The first window goes before the fake scan starts throwing, because its watch timer
        // would otherwise keep drawing on the same scan.
        window.reset();
        fresh();
        // Built directly, not through window_after(), whose call to set() would switch the
        // throwing off again.
        std::unique_ptr<MainWindow> second(create_main_window());
        QTRY_VERIFY(second->home_page->refresh_btn->isEnabled());
        QCOMPARE(bars_with(*second, kit::InfoBarIcon::ERROR,
                           brinova::tr("error_load_adapters", {{"error", "query tool vanished"}}) + QLatin1Char('\n') +
                               brinova::tr("error_adapters_unreadable")),
                 1);
    }

    void emptyScansWarnOncePerRunAndClearTheSelection()
    {
        write_config(R"({"selected_adapters": ["eth0"]})");
        auto window = window_after(found({adapter("eth0", "10.0.0.2")}));
        QVERIFY(window);
        QCOMPARE(sorted(window->_checked_aliases), QStringList{"eth0"});
        const QString warning = brinova::tr("warn_no_adapters");
        // Three empty scans in a row must leave a single warning. A scan that finds something ends
        // the run, so the empty scan further down warns once more and brings the count to 2.
        for (int i = 0; i < 3; ++i)
            QVERIFY(rescan(*window, found({})));
        QCOMPARE(bars_with(*window, kit::InfoBarIcon::WARNING, warning), 1);
        QVERIFY(window->_checked_aliases.isEmpty());
        QVERIFY(window->home_page->rows().empty());
        QVERIFY(window->tools_page->nic_cards().empty());

        QVERIFY(rescan(*window, found({adapter("eth0", "10.0.0.2")})));
        // It came back, unchecked.
        QCOMPARE(row_aliases(*window->home_page), QStringList{"eth0"});
        // The empty scans emptied the live selection, and nothing brings it back from the file
        // when the adapter returns.
        QVERIFY(checked_rows(*window->home_page).isEmpty());
        QVERIFY(rescan(*window, found({})));
        QCOMPARE(bars_with(*window, kit::InfoBarIcon::WARNING, warning), 2);
    }

    void briefAbsenceUnchecksTheAdapterForGood()
    {
        // Both adapters start checked, with weights 2 and 9, so that losing b0's check mark and
        // its weight can each be seen.
        write_config(R"({"selected_adapters": ["a0", "b0"], "nic_bandwidth_limits": {"a0": 2, "b0": 9}})");
        const auto a0 = adapter("a0", "10.0.0.2");
        const auto b0 = adapter("b0", "10.0.1.2");
        auto window = window_after(found({a0, b0}));
        QVERIFY(window);
        // One scan without b0 is enough to remove it from the selection. Its weight of 9 is still
        // in the file at this point and is lost only by the save that follows.
        QVERIFY(rescan(*window, found({a0})));
        QCOMPARE(row_aliases(*window->home_page), QStringList{"a0"});
        // A save while it is away keeps only the weights of the rows shown.
        window->home_page->row(QStringLiteral("a0"))->weight_spin()->setValue(4);
        QCOMPARE(js(read_config_json(*window)["nic_bandwidth_limits"]), js(ordered_json::parse(R"({"a0": 4})")));
        QCOMPARE(js(read_config_json(*window)["selected_adapters"]), js(aliases_json({"a0"})));
        QVERIFY(rescan(*window, found({a0, b0})));
        QCOMPARE(row_aliases(*window->home_page), (QStringList{"a0", "b0"}));
        QCOMPARE(checked_rows(*window->home_page), QStringList{"a0"});
        QCOMPARE(checked_cards(*window->tools_page), QStringList{"a0"});
        QCOMPARE(window->get_selected_adapters().size(), std::size_t(1));
        // Its stored weight went with that save.
        QCOMPARE(window->home_page->row(QStringLiteral("b0"))->schedule_weight(), 1);
        // a0 stayed on the page throughout and keeps the edited 4, not the 2 it was loaded with.
        QCOMPARE(window->home_page->row(QStringLiteral("a0"))->schedule_weight(), 4);
    }

    // Four adapters cover the filter: two that pass, one checked without an address, and one with
    // an address but unchecked. The dial-up one carries -1 and empty fields to show that they come
    // through as they are.
    void selectedAdaptersAreTheCheckedOnesWithAnAddressInScanOrder()
    {
        AdapterInfo wired = adapter("wired", "192.168.1.20, 192.168.1.21", "192.168.1.1, 223.5.5.5", 35);
        wired.gateways = test::ipv4s("192.168.1.1, 192.168.1.254");
        wired.is_auto = false;
        AdapterInfo noaddr = adapter("noaddr", "");
        AdapterInfo dialup = adapter("dialup", "100.64.3.3", "");
        dialup.is_ppp = true;
        dialup.iftype = -1;
        dialup.metric = -1;
        dialup.gateways.clear();
        dialup.connection_state.clear();
        AdapterInfo unchecked = adapter("unchecked", "10.9.9.9");
        // Checked in another order than the scan's.
        write_config(R"({"selected_adapters": ["noaddr", "dialup", "wired"]})");
        auto window = window_after(found({wired, noaddr, unchecked, dialup}));
        QVERIFY(window);

        std::vector<SelectedNic> nics = window->get_selected_adapters();
        // "noaddr" falls out for its missing address and "unchecked" for not being selected. The
        // two left follow the scan, wired before dialup, although the file names dialup first.
        QCOMPARE(nics.size(), std::size_t(2));
        const SelectedNic& a = nics[0];
        QCOMPARE(a.name, std::string("wired"));
        QCOMPARE(a.index, wired.index);
        QCOMPARE(a.ip, std::string("192.168.1.20"));
        QCOMPARE(a.dns_servers, (std::vector<std::string>{"192.168.1.1", "223.5.5.5"}));
        QCOMPARE(a.iftype, 6);
        QCOMPARE(a.is_ppp, false);
        // The metric is optional, and -99 appears in none of the adapters, so an unset metric
        // can't pass for a real one. That matters for the dial-up record, whose -1 must arrive as
        // a value and not as unset.
        QCOMPARE(a.metric.value_or(-99), 35);
        QCOMPARE(a.is_auto, false);
        // Several gateways are joined into one text with a comma and a space, while the DNS
        // servers above stay a list.
        QCOMPARE(a.gateway, std::string("192.168.1.1, 192.168.1.254"));
        QCOMPARE(a.connection_state, std::string("Up"));
        // The scan's index fills `index` only; `if_index` is left unset in these records.
        QVERIFY(!a.if_index);
        const SelectedNic& b = nics[1];
        QCOMPARE(b.name, std::string("dialup"));
        QCOMPARE(b.ip, std::string("100.64.3.3"));
        QVERIFY(b.dns_servers.empty());
        QCOMPARE(b.iftype, -1);
        QCOMPARE(b.metric.value_or(-99), -1);
        QCOMPARE(b.is_ppp, true);
        QCOMPARE(b.is_auto, true);
        QCOMPARE(b.gateway, std::string());

        // The records are the caller's: changing them leaves the window's list alone.
        nics[0].ip = "1.1.1.1";
        nics[0].dns_servers.clear();
        QCOMPARE(window->get_selected_adapters()[0].ip, std::string("192.168.1.20"));
        QCOMPARE(window->_adapters[0].dns_servers.size(), std::size_t(2));
    }

    void eitherPageChecksTheSameSelectionAndSavesItSorted()
    {
        // The scan order (zeta, Alpha, mid) differs from the sorted order (Alpha, mid, zeta), so
        // the checks below can tell the pages, which follow the scan, from the file, which is
        // sorted.
        auto window = window_after(found({adapter("zeta", "10.0.0.2"), adapter("Alpha", "10.0.1.2"), adapter("mid", "10.0.2.2")}));
        QVERIFY(window);
        // A click on the network check page...
        SelectableNicCard* zeta_card = window->tools_page->nic_cards()[0];
        QCOMPARE(zeta_card->alias(), QStringLiteral("zeta"));
        // click() acts like the user's click and emits the box's signals, so the change travels
        // through the window to the other page.
        zeta_card->checkbox->click();
        QCOMPARE(checked_rows(*window->home_page), QStringList{"zeta"});
        // ...and one on the home page.
        window->home_page->row(QStringLiteral("mid"))->checkbox->click();
        QCOMPARE(checked_cards(*window->tools_page), (QStringList{"zeta", "mid"}));
        window->home_page->row(QStringLiteral("Alpha"))->checkbox->click();
        QCOMPARE(js(read_config_json(*window)["selected_adapters"]), js(aliases_json({"Alpha", "mid", "zeta"})));
        window->home_page->row(QStringLiteral("mid"))->checkbox->click();
        QCOMPARE(checked_cards(*window->tools_page), (QStringList{"zeta", "Alpha"}));
        QCOMPARE(js(read_config_json(*window)["selected_adapters"]), js(aliases_json({"Alpha", "zeta"})));
    }

    void selectAllTakesEveryScannedAdapterAndDeselectAllNone()
    {
        auto window = window_after(found({}));
        QVERIFY(window);
        // Before any adapter is known there is nothing to select.
        emit window->home_page->select_all_clicked();
        QVERIFY(window->_checked_aliases.isEmpty());
        // The key has to exist with an empty array. A missing key would dump as "null" and fail
        // the comparison.
        QCOMPARE(js(read_config_json(*window)["selected_adapters"]), js(ordered_json::array()));

        QVERIFY(rescan(*window, found({adapter("eth0", "10.0.0.2"), adapter("noaddr", "")})));
        window->home_page->select_all_btn->click();
        QCOMPARE(js(read_config_json(*window)["selected_adapters"]), js(aliases_json({"eth0", "noaddr"})));
        QCOMPARE(checked_cards(*window->tools_page), (QStringList{"eth0", "noaddr"}));
        // The one without an address is selected but never handed to an engine.
        QCOMPARE(window->get_selected_adapters().size(), std::size_t(1));

        window->home_page->deselect_all_btn->click();
        QVERIFY(checked_rows(*window->home_page).isEmpty());
        QVERIFY(checked_cards(*window->tools_page).isEmpty());
        QCOMPARE(js(read_config_json(*window)["selected_adapters"]), js(ordered_json::array()));
    }

    void savedFileHoldsTheWholeRecordFromTheLiveState()
    {
        // No http_port stored: loading fills in its default.
        write_config(R"({"selected_adapters": ["eth0"], "socks_port": 20800, "run_mode": "proxy",
                         "routing_rules": [{"process_name": ["game.exe"], "outbound": "nic_eth0"}],
                         "dns_server": "119.29.29.29", "doh_provider": "google", "blocked_domain_bypass": true,
                         "nic_bandwidth_limits": {"eth0": 3, "old0": 7}})");
        auto window = window_after(found({adapter("eth0", "10.0.0.2"), adapter("wlan0", "10.0.1.2")}));
        QVERIFY(window);
        // The record is changed in two ways, once directly in the store and once through a row, so
        // the file has to combine both with what was loaded.
        window->settings().set_blocked_domain_expiry(false);
        window->home_page->row(QStringLiteral("wlan0"))->weight_spin()->setValue(12);
        // The exact text, so key order and indentation count and there is no line end after the
        // last brace. Compared with the stored file, version, http_port and weighted_scheduler
        // were filled in, wlan0 got its new weight, and old0 went because no row shows it.
        const std::string expected =
            "{\n"
            "  \"version\": 1,\n"
            "  \"selected_adapters\": [\n"
            "    \"eth0\"\n"
            "  ],\n"
            "  \"socks_port\": 20800,\n"
            "  \"http_port\": 10801,\n"
            "  \"run_mode\": \"proxy\",\n"
            "  \"routing_rules\": [\n"
            "    {\n"
            "      \"process_name\": [\n"
            "        \"game.exe\"\n"
            "      ],\n"
            "      \"outbound\": \"nic_eth0\"\n"
            "    }\n"
            "  ],\n"
            "  \"dns_server\": \"119.29.29.29\",\n"
            "  \"doh_provider\": \"google\",\n"
            "  \"blocked_domain_bypass\": true,\n"
            "  \"blocked_domain_expiry\": false,\n"
            "  \"weighted_scheduler\": false,\n"
            "  \"nic_bandwidth_limits\": {\n"
            "    \"eth0\": 3,\n"
            "    \"wlan0\": 12\n"
            "  }\n"
            "}";
        std::string crlf;
        // Puts a carriage return before each line feed, since the file is written with CRLF and
        // read back byte for byte.
        for (char c : expected) {
            if (c == '\n')
                crlf += '\r';
            crlf += c;
        }
        QVERIFY(test::saves_settled(window->settings()));
        QCOMPARE(QString::fromStdString(read_file(get_config_path())), QString::fromStdString(crlf));
        // The store holds what the file holds, key for key.
        QCOMPARE(js(window->settings().config()), js(read_config_json(*window)));
    }

    void savedWeightsKeepTheOrderOfTheRows()
    {
        // The scan order is not alphabetical, so weights sorted by name would show up as a
        // failure. The two rows nobody edited are saved with weight 1.
        auto window = window_after(found({adapter("wlan0", "10.0.1.2"), adapter("eth1", "10.0.2.2"), adapter("eth0", "10.0.0.2")}));
        QVERIFY(window);
        window->home_page->row(QStringLiteral("eth0"))->weight_spin()->setValue(5);
        QCOMPARE(js(read_config_json(*window)["nic_bandwidth_limits"]),
                 js(ordered_json::parse(R"({"wlan0": 1, "eth1": 1, "eth0": 5})")));
    }

    void storedWeightsSurviveAStartWithoutAdapters()
    {
        write_config(R"({"nic_bandwidth_limits": {"eth0": 40, "wlan0": 2}})");
        auto window = window_after({false, {}, "nothing"});
        QVERIFY(window);
        QCOMPARE(window->home_page->rows().size(), std::size_t(0));
        // Toggling the scheduler causes a save while the page has no rows. Saving the weights of
        // the rows shown would write an empty object here, so with no rows at all the stored
        // weights are kept instead.
        emit window->home_page->weighted_toggled(true);
        QCOMPARE(js(read_config_json(*window)["nic_bandwidth_limits"]),
                 js(ordered_json::parse(R"({"eth0": 40, "wlan0": 2})")));
        // Rows shown later start from the stored weights.
        QVERIFY(rescan(*window, found({adapter("wlan0", "10.0.1.2")})));
        QCOMPARE(window->home_page->row(QStringLiteral("wlan0"))->schedule_weight(), 2);
    }

    // Filling the pages from the file changes their controls, and those changes must not be taken
    // for the user's and saved.
    void restoredPageStateSavesNothing()
    {
        // One line, with most keys left out. A save would write the full indented record with CRLF
        // line ends, so even a save that changed no value would alter the bytes.
        const std::string stored =
            R"({"run_mode": "proxy", "weighted_scheduler": true, "routing_rules": [{"process_name": ["a.exe"], "outbound": "direct"}]})";
        write_config(stored);
        auto window = window_after(found({adapter("eth0", "10.0.0.2")}));
        QVERIFY(window);
        QCOMPARE(window->home_page->current_mode(), QStringLiteral("proxy"));
        QVERIFY(window->home_page->is_weighted_scheduler());
        QCOMPARE(js(window->routing_page->get_rules()), js(ordered_json::parse(R"([{"process_name": ["a.exe"], "outbound": "direct"}])")));
        // Waits for any write the store might have pending; reading the file right away could miss
        // an unwanted save.
        QVERIFY(test::saves_settled(window->settings()));
        QCOMPARE(read_file(get_config_path()), stored);
    }

    void refreshIsRefusedWhileAcceleratingOrShuttingDownOrScanning()
    {
        auto script = std::make_shared<test::EngineScript>();
        auto tun = std::make_shared<test::TunScript>();
        // Holds the TUN start in its preflight until let_go(), so that the state stays
        // tun_starting while the refreshes are tried.
        tun->preflight_waits = true;
        auto window = window_after(found({adapter("eth0", "10.0.0.2")}), test::scripted_engines(script, tun));
        QVERIFY(window);
        AccelerationController& c = window->controller();
        const QString refused = brinova::tr("warn_boosting_refresh");
        // Set directly because this test needs only a non-empty selection for the engines, not the
        // clicks or the save that go with it.
        window->_checked_aliases = {QStringLiteral("eth0")};
        // Fixes the answer about admin rights, so the TUN start doesn't depend on the account that
        // runs the tests. It is undone at the end, since it applies to the class and not to this
        // window.
        AccelerationController::override_admin_rights(true);

        struct Case {
            const char* mode;
            bool manual;
            // The total number of warnings so far, not the number this case adds. The manual
            // refreshes raise it to 1 and then 2; the automatic polls leave it at 0 and 2.
            int warnings;
        };
        // System-proxy mode running, then a TUN start still in its preflight.
        const Case cases[] = {{"proxy", false, 0}, {"proxy", true, 1}, {"tun", true, 2}, {"tun", false, 2}};
        for (const Case& k : cases) {
            // Only a change of mode stops and restarts the engine, so consecutive cases with the
            // same mode try their refresh on the same run.
            if (c.run_mode() != QString::fromLatin1(k.mode)) {
                if (c.state() != AccelerationController::State::idle) {
                    c.on_engine_toggled(false);
                    // Reaching idle isn't enough, as a transition may still be open. Both have to
                    // hold before the mode is changed and the engine started again.
                    QTRY_VERIFY_WITH_TIMEOUT(c.state() == AccelerationController::State::idle && !c.transition_open(),
                                             10000);
                }
                c.on_mode_changed(QString::fromLatin1(k.mode));
                c.on_engine_toggled(true);
                QTRY_VERIFY_WITH_TIMEOUT(c.state() == AccelerationController::State::proxy_running ||
                                             c.state() == AccelerationController::State::tun_starting,
                                         10000);
            }
            // The two ways a scan is asked for: the page's button, which explains a refusal, and
            // the watch timer's poll, which stays silent.
            k.manual ? emit window->tools_page->refresh_clicked() : window->_poll_adapters();
            QVERIFY(!window->scan_worker->isRunning());
            QVERIFY(!window->home_page->refresh_btn->isEnabled());
            QCOMPARE(bars_with(*window, kit::InfoBarIcon::WARNING, refused), k.warnings);
        }
        // Lets the waiting preflight finish before the shutdown begins, so the shutdown doesn't
        // wait on a start that is still held.
        tun->let_go();
        window->shutdown_backend_workers();
        // The shutdown goes on in steps on the event loop after the call returns, so the test
        // keeps the loop running until it is done and only then lets the window go.
        QTRY_VERIFY_WITH_TIMEOUT(c.shutdown_done(), 30000);
        AccelerationController::override_admin_rights(std::nullopt);
    }

    // A scan still running when acceleration starts keeps both refresh
    // buttons locked when its answer comes, until acceleration has stopped.
    void scanAnsweringDuringARunLeavesTheRefreshButtonsLocked()
    {
        auto script = std::make_shared<test::EngineScript>();
        auto window = window_after(found({adapter("eth0", "10.0.0.2")}), test::scripted_engines(script, nullptr));
        QVERIFY(window);
        AccelerationController& c = window->controller();
        window->_checked_aliases = {QStringLiteral("eth0")};
        c.on_mode_changed(QStringLiteral("proxy"));
        // Held before the refresh, so the scan is certain to be still running when the engine
        // starts.
        g_scan.set_hold(true);
        emit window->home_page->refresh_clicked();
        QTRY_VERIFY(window->scan_worker->isRunning());
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(c.state() == AccelerationController::State::proxy_running, 10000);
        g_scan.set_hold(false);
        QTRY_VERIFY(!window->scan_worker->isRunning());
        // The thread has ended, but its answer may still be queued. Running the loop for a moment
        // gets it handled; without that, the locked buttons below would prove nothing.
        QTest::qWait(50);
        QVERIFY(!window->home_page->refresh_btn->isEnabled());
        QVERIFY(!window->tools_page->refresh_btn->isEnabled());
        c.on_engine_toggled(false);
        QTRY_VERIFY_WITH_TIMEOUT(c.state() == AccelerationController::State::idle && !c.transition_open(), 10000);
        QVERIFY(window->home_page->refresh_btn->isEnabled());
        QVERIFY(window->tools_page->refresh_btn->isEnabled());
        window->shutdown_backend_workers();
        QTRY_VERIFY_WITH_TIMEOUT(c.shutdown_done(), 30000);
    }

    void refreshWhileScanningOrShuttingDownStartsNothing()
    {
        auto window = window_after(found({adapter("eth0", "10.0.0.2")}));
        QVERIFY(window);
        const QString refused = brinova::tr("warn_boosting_refresh");
        // A refresh while a scan runs neither starts another nor says anything.
        g_scan.set_hold(true);
        emit window->home_page->refresh_clicked();
        QTRY_VERIFY(window->scan_worker->isRunning());
        QVERIFY(!window->home_page->refresh_btn->isEnabled());
        QVERIFY(!window->tools_page->refresh_btn->isEnabled());
        // Bars of every kind are counted before and after, so the refused refreshes must not add
        // any message, whatever its wording.
        const int bars = int(window->findChildren<kit::InfoBar*>().size());
        emit window->home_page->refresh_clicked();
        emit window->tools_page->refresh_clicked();
        QCOMPARE(int(window->findChildren<kit::InfoBar*>().size()), bars);
        g_scan.set_hold(false);
        QTRY_VERIFY(window->home_page->refresh_btn->isEnabled());
        // The scan ran on its own thread, never the window's.
        QVERIFY(g_scan.ran_on && g_scan.ran_on != QThread::currentThread());

        window->shutdown_backend_workers();
        emit window->home_page->refresh_clicked();
        // After the shutdown a manual refresh is dropped without a word, unlike during
        // acceleration, where it raises the warning.
        QVERIFY(!window->scan_worker->isRunning());
        QCOMPARE(bars_with(*window, kit::InfoBarIcon::WARNING, refused), 0);
    }

    void watchTimerScansEveryFiveSeconds()
    {
        auto window = window_after(found({adapter("eth0", "10.0.0.2")}));
        QVERIFY(window);
        // Checks the five seconds as a setting. The timer is then restarted with 20 ms, so the
        // test sees a real tick without waiting that long.
        QCOMPARE(window->_adapter_watch_timer->interval(), 5000);
        g_scan.set(found({adapter("eth0", "10.0.0.2"), adapter("usb0", "10.0.5.2")}));
        window->_adapter_watch_timer->start(20);  // the same connection, sooner
        QTRY_COMPARE(row_aliases(*window->home_page), (QStringList{"eth0", "usb0"}));
    }

    void settingsChangesReachTheWindowPagesAndFile()
    {
        write_config(R"({"socks_port": 11000, "http_port": 11001})");
        auto window = window_after(found({adapter("eth0", "10.0.0.2")}));
        QVERIFY(window);
        auto* ports = window->home_page->findChild<QLabel*>(QStringLiteral("enginePorts"));
        QVERIFY(ports);
        QCOMPARE(ports->text(), brinova::tr("home_engine_ports", {{"socks", 11000}, {"http", 11001}}));

        // With an engine running the switch stays on and the new ports show.
        auto script = std::make_shared<test::EngineScript>();
        // The first window is closed before the second is built, so just one window at a time
        // works with the configuration file. The label pointer taken from it dies with it and is
        // looked up again below.
        window.reset();
        window = window_after(found({adapter("eth0", "10.0.0.2")}), test::scripted_engines(script, nullptr));
        QVERIFY(window);
        ports = window->home_page->findChild<QLabel*>(QStringLiteral("enginePorts"));
        AccelerationController& c = window->controller();
        window->_checked_aliases = {QStringLiteral("eth0")};
        c.on_mode_changed(QStringLiteral("proxy"));
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(c.state() == AccelerationController::State::proxy_running, 10000);
        window->settings_page->socks_spin->setValue(12000);  // the user's edits
        // Both ports may hold the same number: each is shown and saved as 12000, and neither is
        // moved aside.
        window->settings_page->http_spin->setValue(12000);
        QCOMPARE(ports->text(), brinova::tr("home_engine_ports", {{"socks", 12000}, {"http", 12000}}));
        QVERIFY(window->home_page->engine_running());
        QVERIFY(!window->home_page->adapter_controls_enabled());
        QCOMPARE(js(read_config_json(*window)["socks_port"]), js(12000));
        QCOMPARE(js(read_config_json(*window)["http_port"]), js(12000));
        c.on_engine_toggled(false);
        QTRY_VERIFY_WITH_TIMEOUT(c.state() == AccelerationController::State::idle && !c.transition_open(), 10000);

        window->settings_page->dns_edit->setText(QStringLiteral("119.29.29.29"));
        // setText() doesn't emit editingFinished, which comes from Enter or leaving the field, so
        // the signal is sent by hand to have the text taken over.
        emit window->settings_page->dns_edit->editingFinished();
        window->settings_page->doh_combo->setCurrentIndex(window->settings_page->doh_combo->findData("dnspod"));
        QCOMPARE(js(read_config_json(*window)["dns_server"]), js("119.29.29.29"));
        QCOMPARE(js(read_config_json(*window)["doh_provider"]), js("dnspod"));
        QCOMPARE(window->settings().dns_server(), QStringLiteral("119.29.29.29"));

        window->settings_page->blocked_enable_card->setChecked(true);
        QVERIFY(get_tracker().enabled());
        QCOMPARE(js(read_config_json(*window)["blocked_domain_bypass"]), js(true));
        window->shutdown_backend_workers();
        QTRY_VERIFY_WITH_TIMEOUT(c.shutdown_done(), 30000);
        get_tracker().set_enabled(false);
    }

    void languageSwitchRetranslatesPagesTrayAndNavigation()
    {
        // Only the key without a group is set beforehand. After the switch both this one and
        // "ui/language" must hold the new language.
        ui_settings().setValue("language", "zh");
        auto window = window_after(found({}));
        QVERIFY(window);
        const QString tip_zh = window->tray_icon->toolTip();
        window->settings_page->lang_combo->setCurrentIndex(window->settings_page->lang_combo->findData("en"));
        QCOMPARE(ui_settings().value("ui/language").toString(), QStringLiteral("en"));
        QCOMPARE(ui_settings().value("language").toString(), QStringLiteral("en"));
        // tr_in() names its language, so the expectation doesn't move with the current interface
        // language. A plain tr() would agree even if the switch had gone the wrong way.
        QCOMPARE(window->tray_icon->toolTip(), brinova::tr_in("en", "tray_tooltip"));
        QVERIFY(window->tray_icon->toolTip() != tip_zh);
        QCOMPARE(window->windowTitle(), QStringLiteral("Brinova"));
        QCOMPARE(window->home_page->select_all_btn->text(), brinova::tr_in("en", "home_select_all"));
        QCOMPARE(window->navigationInterface->widget(QStringLiteral("homePage"))->text(), brinova::tr_in("en", "nav_home"));
    }

    // After a switch, each way, every text and spoken name of the window, its
    // tray and the blocked-domain window is what a window built in that
    // language shows: nothing stays in the old language until a restart.
    void languageSwitchRewordsEverythingAWindowBuiltInTheLanguageShows()
    {
        const AdapterScanResult scan = found({adapter("eth0", "10.0.0.2"), adapter("ppp0", "100.64.1.2")});
        DiagnosticResult result;
        result.status = "unstable";
        result.name = "eth0";
        result.ip = "10.0.0.2";
        result.loss_rate = 10;
        result.checks = {{"gateway", "warn", "", std::nullopt}, {"metric", "pass", "25", std::string("auto")}};
        write_config(R"({"routing_rules": [{"process_name": ["firefox"], "outbound": "direct"}]})");
        // One state for both windows: a scan, a check result shown, the blocked-domain window open.
        const auto prepare = [&](MainWindow& w) {
            // A copy, because the scan is const and shared by the windows. The dial-up flag is set
            // here so that its wording is among the compared texts.
            auto ppp = scan;
            ppp.adapters[1].is_ppp = true;
            QVERIFY(rescan(w, ppp));
            w.tools_page->add_result(result);
            w._open_blocked_domains_dialog();
        };
        const auto snapshot = [](MainWindow& w) {
            QCoreApplication::processEvents();
            // Picks out the info bars, so that passing messages don't count as a difference
            // between the two windows.
            const auto no_bars = [](const QWidget* widget) { return qobject_cast<const kit::InfoBar*>(widget) != nullptr; };
            QStringList texts = test::ui_texts(&w, no_bars);
            texts << test::ui_texts(w._blocked_domains_dialog.data());
            // The tray icon is not a widget, so its tip and menu entries are not among the
            // window's texts and are added with a prefix of their own.
            texts << QStringLiteral("tray | tip = ") + w.tray_icon->toolTip();
            for (const QAction* action : w.tray_icon->contextMenu()->actions())
                texts << QStringLiteral("tray | entry = ") + action->text();
            return texts;
        };
        // Both directions are needed: a text that is never translated, or one that is set only
        // once, may look right in one of them.
        for (const auto& [from, to] : {std::pair{"zh", "en"}, std::pair{"en", "zh"}}) {
            const QString from_lang = QString::fromLatin1(from), to_lang = QString::fromLatin1(to);
            set_language(to_lang);
            apply_interface_language(to_lang);
            QStringList built;
            {
                // The reference window lives only in this block, so it is gone before the one
                // under test is built. Its texts stay in `built`.
                auto fresh = window_after(found({}));
                QVERIFY(fresh);
                prepare(*fresh);
                built = snapshot(*fresh);
                fresh->_blocked_domains_dialog->close();
            }
            set_language(from_lang);
            apply_interface_language(from_lang);
            auto window = window_after(found({}));
            QVERIFY(window);
            prepare(*window);
            const QStringList before = snapshot(*window);
            QVERIFY2(before != built, "the two languages must differ for the test to mean anything");

            auto* combo = window->settings_page->lang_combo;
            combo->setCurrentIndex(combo->findData(to_lang));
            // The whole snapshot is taken again on each try, since some texts may change only as
            // later events run. A separate flag holds the outcome so that the full difference can
            // be printed before the test fails.
            const bool reworded =
                QTest::qWaitFor([&] { return test::ui_texts_diff(snapshot(*window), built).isEmpty(); }, 2000);
            if (!reworded)  // the whole difference: a failure message would be cut short
                qWarning().noquote() << from_lang << "->" << to_lang << "\n" << test::ui_texts_diff(snapshot(*window), built);
            QVERIFY(reworded);
            window->_blocked_domains_dialog->close();
        }
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc include after it is
// required because a class with Q_OBJECT is defined in this source and not in a header.
QTEST_MAIN(MainWindowDataTest)
#include "main_window_data_qtest.moc"
