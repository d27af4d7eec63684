/*
 * Drives the real main window under Qt Test and checks what it shows, stores and leaves running,
 * from construction through hiding to the tray to shutdown. Most tests build a window through
 * make_window, act on it by events or direct calls, and then read its members, the controller or
 * the configuration back. Stored settings, the theme and the tray answer are reset before every
 * test, while the home directory with its configuration file lasts for the whole run. Shutdown
 * finishes on the event loop, so tests that need its result wait for quit_requested or
 * shutdown_finished rather than checking straight after the call.
 */
#include "app/settings.h"
#include "support/accessibility_check.h"
#include "support/read_file.h"
#include "support/temp_home.h"
#include "ui/i18n.h"
#include "ui/kit/info_bar.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/navigation_interface.h"
#include "ui/kit/theme.h"
#include "ui/kit/title_bar.h"
#include "ui/main_window.h"
#include "ui/pages/home_page.h"
#include "ui/pages/routing_page.h"
#include "ui/pages/settings_page.h"
#include "utils/acceleration_log.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/config_manager.h"
#include "utils/log.h"
#include "utils/stored_file.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QMenu>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <thread>

using namespace brinova;

namespace {

using brinova::test::read_file;

// Each call opens a fresh object on the same organisation and application pair, so a value set
// through one temporary is seen by the next. QSettings cannot be copied; returning it like this
// works because the object is built directly in the caller.
QSettings ui_settings()
{
    return QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"));
}

// Runs the application's own loop for `ms`; false when something quit the
// application earlier (closing its last window, for one).
bool application_survives(int ms)
{
    // Deleted by hand below although qApp is its parent: if the loop ends early the timer is still
    // pending, and left alive it could end a later loop.
    auto* timer = new QTimer(qApp);
    timer->setSingleShot(true);
    // An ordinary quit makes exec return 0, so 42 can only mean that the full time passed. With
    // 400 ms and a quit after 50 ms, exec returns 0 and the caller gets false.
    QObject::connect(timer, &QTimer::timeout, qApp, [] { QCoreApplication::exit(42); });
    timer->start(ms);
    const int code = QApplication::exec();
    delete timer;
    return code == 42;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the test of the same name. init runs again before each row, so rows do not
// inherit each other's settings.
class MainWindowTest : public QObject {
    Q_OBJECT
private:
    // Made once and kept until the fixture goes, so a configuration file written by one test is
    // still there for the next. A test that depends on the file's content writes or removes it
    // itself.
    std::unique_ptr<test::TempHome> home_;

    // Takes ownership of the raw pointer the factory returns. QVERIFY and QCOMPARE leave the test
    // function at once on failure, and the unique_ptr still destroys the window then.
    std::unique_ptr<MainWindow> make_window()
    {
        return std::unique_ptr<MainWindow>(create_main_window());
    }

private slots:
    void initTestCase()
    {
        // Has to come before the first window, so that every later QStandardPaths lookup gives a
        // test location and not the user's own directories.
        QStandardPaths::setTestModeEnabled(true);
        home_ = std::make_unique<test::TempHome>();
    }
    void init()
    {
        // Rows such as "missing" or "nothing stored" need the key to be absent, not merely set to
        // a default, so everything is removed.
        ui_settings().clear();
        // Fixes the answer to whether there is a tray, so the close tests give the same result on
        // a desktop without one.
        MainWindow::override_tray_availability(true);
        // The theme belongs to the process, not to a window; without this a test that ended in
        // dark would hand that to the next.
        kit::setTheme(kit::Theme::LIGHT);
    }
    // An empty optional lifts the override. Passing false would instead keep claiming that there
    // is no tray.
    void cleanupTestCase() { MainWindow::override_tray_availability(std::nullopt); }

    void constructionBuildsFivePagesInOrderAndStaysHidden()
    {
        auto window = make_window();
        QVERIFY(!window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("Brinova"));
        QCOMPARE(window->size(), QSize(1120, 800));
        QCOMPARE(window->minimumSize(), QSize(960, 680));
        QCOMPARE(window->navigationInterface->routeKeys(kit::NavigationItemPosition::TOP),
                 (QStringList{"homePage", "routingPage", "toolsPage", "settingsPage", "aboutPage"}));
        QVERIFY(window->navigationInterface->routeKeys(kit::NavigationItemPosition::BOTTOM).isEmpty());
        QCOMPARE(window->navigationInterface->expandWidth(), 220);
        QVERIFY(!window->navigationInterface->isReturnButtonVisible());
        // The adapter watch runs from construction on, whereas the health timer below only has its
        // interval set and must stay stopped until there is something to watch.
        QVERIFY(window->_adapter_watch_timer->isActive());
        QCOMPARE(window->_adapter_watch_timer->interval(), 5000);
        AccelerationController& c = window->controller();
        QCOMPARE(c.tun_health_timer()->interval(), 30000);
        QVERIFY(!c.tun_health_timer()->isActive());
        // Each of these fires at most once per start, and none may be armed while the controller
        // is idle.
        for (QTimer* t : {c.stop_fallback_timer(), c.tun_pool_start_timer(), c.tun_preflight_poll_timer(),
                          c.tun_health_deadline_timer()})
            QVERIFY(t->isSingleShot() && !t->isActive());
        QVERIFY(c.state() == AccelerationController::State::idle && !c.transition_open() && !c.shutdown_started());
        QCOMPARE(c.run_mode(), QStringLiteral("tun"));
        // Hiding to the tray leaves no visible window. With Qt's default of true, closing some
        // other window at that moment would end the program.
        QVERIFY(!QApplication::quitOnLastWindowClosed());
        QVERIFY(window->tray_icon);
        QCOMPARE(window->tray_icon->toolTip(), brinova::tr("tray_tooltip"));
    }

    // Only the exact words "dark" and "light" select a fixed theme. Any other spelling, such as
    // "DARK", and a missing key give AUTO.
    void storedThemeIsAppliedByTheFactory_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("mode");
        QTest::newRow("dark") << QVariant("dark") << int(kit::Theme::DARK);
        QTest::newRow("light") << QVariant("light") << int(kit::Theme::LIGHT);
        QTest::newRow("upper-case word") << QVariant("DARK") << int(kit::Theme::AUTO);
        QTest::newRow("unknown") << QVariant("sepia") << int(kit::Theme::AUTO);
        QTest::newRow("missing") << QVariant() << int(kit::Theme::AUTO);
    }
    void storedThemeIsAppliedByTheFactory()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, mode);
        // An invalid QVariant stands for a key that was never written, so the "missing" row stores
        // nothing at all.
        if (stored.isValid())
            ui_settings().setValue("theme", stored);
        auto window = make_window();
        // init set LIGHT before this, so a result of DARK or AUTO can only come from the factory
        // having applied the stored value.
        QCOMPARE(int(kit::qconfig().themeMode.value), mode);
    }

    // A missing key counts as "tray", but a stored value must match "tray" exactly: both the empty
    // text and "Tray" shut the program down. With no tray the window is minimised instead of
    // hidden, since a hidden one could not be brought back from there, and the force flag
    // overrides the stored choice.
    void closeRequestFollowsTheCloseBehaviour_data()
    {
        QTest::addColumn<QVariant>("behavior");
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("force_exit");
        QTest::addColumn<QString>("outcome");  // hidden, minimized, shutdown
        QTest::newRow("default, tray") << QVariant() << true << false << "hidden";
        QTest::newRow("tray, tray") << QVariant("tray") << true << false << "hidden";
        QTest::newRow("tray, no tray") << QVariant("tray") << false << false << "minimized";
        QTest::newRow("exit") << QVariant("exit") << true << false << "shutdown";
        QTest::newRow("empty text") << QVariant("") << true << false << "shutdown";
        QTest::newRow("other case") << QVariant("Tray") << true << false << "shutdown";
        QTest::newRow("tray but forced") << QVariant("tray") << true << true << "shutdown";
    }
    void closeRequestFollowsTheCloseBehaviour()
    {
        QFETCH(QVariant, behavior);
        QFETCH(bool, tray);
        QFETCH(bool, force_exit);
        QFETCH(QString, outcome);
        if (behavior.isValid())
            ui_settings().setValue("close_behavior", behavior);
        MainWindow::override_tray_availability(tray);
        auto window = make_window();
        // Set directly to take the forced path without going through the tray's Exit, which would
        // itself start the shutdown.
        window->_force_exit = force_exit;
        window->show();
        // Connected before the event is sent, so that even a signal emitted during the handling
        // would be counted.
        QSignalSpy quit(window.get(), &MainWindow::quit_requested);

        // A QCloseEvent starts out accepted, so the hidden and minimised rows pass only if the
        // window's handler explicitly ignores it. Sending the event by hand keeps it readable
        // afterwards.
        QCloseEvent event;
        QApplication::sendEvent(window.get(), &event);

        if (outcome == "shutdown") {
            // Starting the shutdown and stopping the adapter watch happen within the event itself;
            // only the remaining steps are left to the event loop.
            QVERIFY(event.isAccepted());
            QVERIFY(window->controller().shutdown_started());
            QVERIFY(!window->_adapter_watch_timer->isActive());
            // The program ends once the shutdown's steps have run on the event loop.
            QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, 15000);
            QVERIFY(window->controller().shutdown_done());
            QVERIFY(!window->tray_icon->isVisible());
        } else {
            QVERIFY(!event.isAccepted());
            QVERIFY(!window->controller().shutdown_started());
            QCOMPARE(quit.count(), 0);
            // Qt still reports a minimised window as visible, so the two outcomes need different
            // checks: hidden means not visible, minimised means visible with the minimised state
            // set.
            if (outcome == "hidden")
                QVERIFY(!window->isVisible());
            else
                QVERIFY(window->isVisible() && window->isMinimized());
        }
    }

    // load_rules only fills the page. Closing must carry the rules from there into the settings,
    // even when the close merely hides the window.
    void closeRequestTakesTheRoutingPagesRules()
    {
        auto window = make_window();
        const ordered_json rules = ordered_json::parse(R"([{"process_name": ["game.exe"], "outbound": "nic_eth0"}])");
        window->routing_page->load_rules(rules);
        window->show();
        window->close();
        // The JSON type keeps its keys in the order they were written, so equal dumps also prove
        // that the order of a rule's keys survived.
        QCOMPARE(QString::fromStdString(window->settings().routing_rules().dump()), QString::fromStdString(rules.dump()));
    }

    void balloonIsShownOnlyAtTheFirstHideToTheTray()
    {
        auto window = make_window();
        // Three rounds of show and close must raise the balloon count to 1 and no further. close
        // returns false each time because the window refuses the event and hides instead.
        for (int i = 0; i < 3; ++i) {
            window->show();
            QVERIFY(!window->close());
            QVERIFY(!window->isVisible());
        }
        QCOMPARE(window->_tray_balloons_shown, 1);
        QVERIFY(window->_tray_tip_shown);
        // It says the program goes on running, and how to come back or quit.
        QCOMPARE(window->_last_tray_balloon, brinova::tr("tray_still_running"));
        QVERIFY(window->_last_tray_balloon != brinova::tr("tray_tooltip"));
        QVERIFY(window->_last_tray_balloon.contains(brinova::tr("tray_exit")));
    }

    // Calls the activation slot directly in place of real clicks on the tray icon, and triggers
    // the menu's actions by their position: show, separator, exit.
    void trayMenuShowsAndExits()
    {
        auto window = make_window();
        QMenu* menu = window->tray_icon->contextMenu();
        QVERIFY(menu);
        const auto actions = menu->actions();
        QCOMPARE(actions.size(), 3);
        QCOMPARE(actions[0]->text(), brinova::tr("tray_show_main"));
        QVERIFY(actions[1]->isSeparator());
        QCOMPARE(actions[2]->text(), brinova::tr("tray_exit"));

        // A single click leaves the hidden window alone; a double click or the
        // menu's show entry bring it back at its standard size, un-minimised.
        window->_on_tray_activated(QSystemTrayIcon::Trigger);
        QVERIFY(!window->isVisible());
        // A size other than the standard one, so the check for 1120 by 800 below proves that
        // showing restores it. 1000 by 700 lies above the minimum of 960 by 680 and is therefore
        // not adjusted.
        window->resize(1000, 700);
        window->_on_tray_activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(window->isVisible());
        QCOMPARE(window->size(), QSize(1120, 800));
        // Minimised and hidden are separate states; the show entry has to undo this one as well.
        window->showMinimized();
        actions[0]->trigger();
        QVERIFY(window->isVisible() && !window->isMinimized());

        // Exit ends the program even though closing only hides by default, and
        // the shutdown it starts runs once although the close path asks again.
        QSignalSpy quit(window.get(), &MainWindow::quit_requested);
        actions[2]->trigger();
        QVERIFY(window->_force_exit);
        QVERIFY(window->controller().shutdown_started());
        // The window disappears at once, while the shutdown's steps go on running on the event
        // loop; the tray icon is checked only after they end.
        QVERIFY(!window->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, 15000);
        QVERIFY(!window->tray_icon->isVisible());
    }

    // The tray's Exit (and a termination signal, which takes the same way)
    // stores what the pages hold, as closing the window does.
    void exitFromTheTrayStoresTheRulesLikeAClose()
    {
        auto window = make_window();
        const ordered_json rules = ordered_json::parse(R"([{"process_name": ["game.exe"], "outbound": "direct"}])");
        window->routing_page->load_rules(rules);  // shown, not yet stored
        QSignalSpy quit(window.get(), &MainWindow::quit_requested);
        window->_exit_from_tray();
        QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, 15000);
        // Reads the configuration back instead of asking the window, so the rules must have been
        // stored by the time quit_requested arrives.
        QCOMPARE(QString::fromStdString(load_config()["routing_rules"].dump()), QString::fromStdString(rules.dump()));
    }

    // A keystroke in a rule's name writes the configuration once (not once for
    // the rules and again for the selection), off the window's thread; the last
    // text typed reaches the file, also when the program ends right after it.
    void aKeystrokeInARuleNameSavesOnceAndTheLastTextReachesTheFile()
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the window reads it.
        std::ofstream(get_config_path()) << R"({"routing_rules": [{"process_name": ["game"], "outbound": "direct"}]})";
        auto window = make_window();
        // Returns an empty text while there are no rules, which lets the polling below go on
        // instead of indexing into an empty array. The rules are held by value because the
        // configuration they come from is a temporary.
        const auto name_in_file = [] {
            const ordered_json rules = load_config()["routing_rules"];
            return rules.empty() ? QString() : QString::fromStdString(rules[0]["process_name"][0].get<std::string>());
        };
        // The sink may be called from the thread that writes, hence the atomic. The sink shares
        // ownership, so the counter stays valid for as long as the sink is installed, even if a
        // check ends the test early.
        auto writes = std::make_shared<std::atomic<int>>(0);
        // Counts saves by the text of the log line that reports one; if that wording changes, this
        // search has to change with it. The former sink is kept so it can be put back.
        const LogSink previous = set_log_sink([writes](const std::string& line) {
            if (line.find("配置已保存") != std::string::npos)
                ++*writes;
        });
        kit::LineEdit* edit = window->routing_page->process_editor(0);
        // With the cursor at the end, the key extends "game" to "gamex" rather than landing
        // somewhere inside the name.
        edit->setCursorPosition(int(edit->text().size()));
        QTest::keyClick(edit, Qt::Key_X);
        // The write happens on another thread, so the file is polled until the new name turns up.
        QTRY_COMPARE(name_in_file(), QStringLiteral("gamex"));
        QTest::qWait(300);  // room for a second write, were there one
        QCOMPARE(writes->load(), 1);

        // Typed and straight away ended: the shutdown waits for the file.
        QTest::keyClicks(edit, QStringLiteral("yz"));
        QSignalSpy quit(window.get(), &MainWindow::quit_requested);
        // Nothing waits between the typing and this call, so "yz" is most likely still unsaved
        // here. The file must hold "gamexyz" once the quit signal has come.
        window->_exit_from_tray();
        QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, 15000);
        set_log_sink(previous);
        QCOMPARE(name_in_file(), QStringLiteral("gamexyz"));
    }

    // A page that fails to build ends the window's construction; the desktop
    // proxy a crashed run left set is switched off all the same.
    void desktopProxyIsSwitchedOffEvenWhenAPageFailsToBuild()
    {
        // Shared and guarded because the proxy callback may run on another thread than the test.
        // The callback holds its own references, so both outlive any late call.
        auto switched = std::make_shared<std::vector<bool>>();
        auto lock = std::make_shared<std::mutex>();
        AccelerationEngines engines;
        // Takes the place of the engine that sets the desktop proxy: the call is only recorded,
        // and the machine's own setting stays as it is.
        engines.system_proxy = [switched, lock](bool enable, const std::string&, const std::string&) {
            QThread::msleep(100);  // slower than the failing construction
            std::lock_guard guard(*lock);
            switched->push_back(enable);
        };
        // The hook runs during construction and throws there, so create_main_window never returns
        // a window and the failure arrives as an exception.
        MainWindow::override_before_pages([] { throw std::runtime_error("no page today"); });
        bool failed = false;
        try {
            std::unique_ptr<MainWindow> window(create_main_window(std::move(engines)));
        } catch (const std::runtime_error&) {
            failed = true;
        }
        // Removed before the first check, because a failing QVERIFY returns immediately and the
        // throwing hook would then break every later window.
        MainWindow::override_before_pages({});
        QVERIFY(failed);
        std::lock_guard guard(*lock);
        // There is no wait before this line, so the call must already have finished when the
        // exception was caught. The single false means one request to switch off and none to
        // switch on.
        QCOMPARE(*switched, std::vector<bool>{false});
    }

    // The window is never shown here, so the exit cannot depend on closing something visible.
    void exitWhileHiddenShutsDownTheSameWay()
    {
        auto window = make_window();
        QSignalSpy quit(window.get(), &MainWindow::quit_requested);
        window->_exit_from_tray();
        QVERIFY(window->controller().shutdown_started());
        QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, 15000);
        QVERIFY(!window->tray_icon->isVisible());
    }

    void closingAnotherWindowWhileHiddenInTheTrayKeepsTheProgramRunning()
    {
        auto window = make_window();
        window->show();
        QVERIFY(!window->close());  // hides to the tray
        QVERIFY(!window->isVisible());
        QSignalSpy quit(window.get(), &MainWindow::quit_requested);

        auto* other = new QWidget();  // stands in for the blocked-domain window
        // The window deletes itself when closed, which is why nothing here deletes it.
        other->setAttribute(Qt::WA_DeleteOnClose);
        other->show();
        QVERIFY(QTest::qWaitForWindowExposed(other));
        // 50 ms is well inside the 400 ms for which the loop is watched, so a quit caused by this
        // close would be noticed.
        QTimer::singleShot(50, other, &QWidget::close);
        QVERIFY2(application_survives(400), "closing the last visible window ended the application");
        QCOMPARE(quit.count(), 0);
        QVERIFY(!window->controller().shutdown_started());
    }

    // A session that ends with the window shown destroys it as it is. A field
    // in edit then loses its focus and its page, still there, stores what was
    // typed; the window, already gone, must not be told.
    void aWindowDestroyedWhileShownWithAFieldInEditKeepsTheEdit()
    {
        auto window = make_window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->switchTo(window->settings_page);
        // Qt gives the keyboard focus only to a widget in the active window; without this the
        // field could not be in edit.
        QApplication::setActiveWindow(window.get());
        window->settings_page->dns_edit->setFocus();
        // Activation may arrive later through the event loop, so the focus is polled. The cast
        // gives both sides the same type, as QCOMPARE needs.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(window->settings_page->dns_edit));
        // The typed text then replaces whatever address the field held, instead of being added to
        // it.
        window->settings_page->dns_edit->selectAll();
        QTest::keyClicks(window->settings_page->dns_edit, QStringLiteral("9.9.9.9"));
        // Destroys the window directly, without a close event or a shutdown. No event loop runs
        // before the next line, so the edit must be stored during the destruction itself.
        window.reset();
        QCOMPARE(load_config().at("dns_server").get<std::string>(), std::string("9.9.9.9"));
    }

    void noThreadIsDestroyedWhileRunning()
    {
        auto window = make_window();
        // One worker that honours the stop request, one that ignores it for a while.
        auto* polite = QThread::create([] {
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(5);
        });
        // As children of the window, both threads would be destroyed along with it; Qt aborts the
        // program when a QThread object is destroyed while still running.
        polite->setParent(window.get());
        std::atomic<bool> release{false};
        auto* stubborn = QThread::create([&release] {
            while (!release.load())
                QThread::msleep(5);
        });
        stubborn->setParent(window.get());
        polite->start();
        stubborn->start();
        // Becomes null by itself when the thread object is deleted, so it can tell "still there"
        // from "gone" without touching freed memory.
        QPointer<QThread> detached = stubborn;

        QSignalSpy finished(&window->controller(), &AccelerationController::shutdown_finished);
        window->shutdown_backend_workers();
        // The long limit leaves room for the shutdown to wait on the stubborn thread before giving
        // up on it.
        QVERIFY(finished.wait(20000));
        QVERIFY(!polite->isRunning());
        QVERIFY(detached);
        QVERIFY(detached->parent() == nullptr);  // handed off, not destroyed running
        window.reset();                           // would abort if a running child were destroyed
        release = true;
        // Once released, the thread ends and its object must go too, although it no longer has a
        // parent. The polling keeps the event loop running so that a deferred deletion can take
        // place.
        QTRY_VERIFY_WITH_TIMEOUT(detached.isNull(), 5000);
    }

    // A second shutdown request must be a no-op, and a line appended after the first has finished
    // must not reach the session's file.
    void shutdownRunsOnceAndClosesTheLogSession()
    {
        auto window = make_window();
        // Opens a session first, so there is a file for the shutdown to close and for the checks
        // below to read.
        window->controller().log_store().start("proxy", {"eth0"});
        window->append_log("[错误] engine failure", true);
        QSignalSpy finished(&window->controller(), &AccelerationController::shutdown_finished);
        window->shutdown_backend_workers();
        QVERIFY(finished.wait(15000));
        window->append_log("after shutdown", true);
        window->shutdown_backend_workers();
        // Gives a wrongly repeated shutdown time to emit its signal before the count is taken.
        QTest::qWait(50);
        QCOMPARE(finished.count(), 1);
        const std::string text = read_file(window->controller().log_store().path());
        QVERIFY(text.find("engine failure") != std::string::npos);
        // Closing the session leaves this reason in the file, which shows that it was ended
        // properly and not just abandoned.
        QVERIFY(text.find("application_exit") != std::string::npos);
        QVERIFY(text.find("after shutdown") == std::string::npos);
    }

    // Only a theme that follows the system has to refresh the pages after a palette change. With a
    // fixed theme the sync still runs once but refreshes nothing.
    void paletteChangesGiveOneSyncAndNoFeedbackLoop_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("refreshes");  // page refresh rounds after the sync
        QTest::newRow("follows the system") << "auto" << 2;
        QTest::newRow("fixed dark") << "dark" << 0;
        QTest::newRow("fixed light") << "light" << 0;
    }
    void paletteChangesGiveOneSyncAndNoFeedbackLoop()
    {
        QFETCH(QString, stored);
        QFETCH(int, refreshes);
        ui_settings().setValue("theme", stored);
        auto window = make_window();
        // Lets work posted during construction run out first, so the refresh count taken next is a
        // steady starting point.
        QTest::qWait(150);
        const int before = window->_theme_refreshes_run;
        // Both events are sent without returning to the event loop in between, so the second finds
        // a sync already pending and must not post another.
        QEvent change1(QEvent::ApplicationPaletteChange), change2(QEvent::ApplicationPaletteChange);
        QApplication::sendEvent(qApp, &change1);
        QApplication::sendEvent(qApp, &change2);
        QTest::qWait(400);  // long enough for a loop to show itself
        // Compared with 1 and not with an earlier reading, so it also proves that construction
        // caused no sync of its own.
        QCOMPARE(window->_theme_syncs_run, 1);
        QCOMPARE(window->_theme_refreshes_run - before, refreshes);
        QVERIFY(!window->_system_theme_sync_pending);
    }

    // One refresh happens inside setTheme itself and a second follows from the event loop. The
    // count must then stay at 2.
    void themeSwitchRefreshesPagesTwiceAndSettles()
    {
        auto window = make_window();
        const int before = window->_theme_refreshes_run;
        // With nothing stored the factory has chosen AUTO, so DARK is a real change of mode.
        kit::setTheme(kit::Theme::DARK);
        QCOMPARE(window->_theme_refreshes_run - before, 1);
        QTest::qWait(300);
        QCOMPARE(window->_theme_refreshes_run - before, 2);
        QCOMPARE(window->_theme_syncs_run, 0);  // a chosen theme posts no palette sync
    }

    void noSyncIsPostedAfterShutdownBegan()
    {
        auto window = make_window();
        // Deliberately not waited for: the palette event arrives while the shutdown is still under
        // way, and from its start on no sync may be posted.
        window->shutdown_backend_workers();
        QEvent change(QEvent::ApplicationPaletteChange);
        QApplication::sendEvent(qApp, &change);
        QTest::qWait(50);
        QCOMPARE(window->_theme_syncs_run, 0);
    }

    // The window effect stays enabled whatever the setting says. The switch only chooses between a
    // fully transparent background, alpha 0, which lets the material through, and the theme's
    // plain colour.
    void materialSwitchKeepsTheEffectAndChangesOnlyTheBackground()
    {
        ui_settings().setValue("mica_enabled", false);
        ui_settings().setValue("theme", "dark");
        auto window = make_window();
        QVERIFY(window->isMicaEffectEnabled());
        QCOMPARE(window->backgroundColor(), window->_darkBackgroundColor);
        window->_set_mica_effect_enabled(true);
        QVERIFY(window->isMicaEffectEnabled());
        QCOMPARE(window->backgroundColor().alpha(), 0);
        window->_set_mica_effect_enabled(false);
        // Changing the theme with the material off must pick the light colour, not keep the dark
        // one set at construction. The wait after it covers the delayed second refresh.
        kit::setTheme(kit::Theme::LIGHT);
        QTest::qWait(200);
        QCOMPARE(window->backgroundColor(), window->_lightBackgroundColor);

        // An open window of its own (the blocked-domain window) follows the switch.
        auto* other = new kit::FluentWidget();
        window->_blocked_domains_dialog = other;
        window->_set_mica_effect_enabled(true);
        QVERIFY(other->isMicaEffectEnabled());
        window->_set_mica_effect_enabled(false);
        QVERIFY(!other->isMicaEffectEnabled());
        delete other;
        // The window's pointer has to clear itself when the dialog is deleted, since nothing here
        // resets it. The switch relies on that to skip a closed dialog.
        QVERIFY(!window->_blocked_domains_dialog);
        window->_set_mica_effect_enabled(true);  // a closed window is skipped
    }

    void notificationsUseTheirTitlesAndDurations()
    {
        auto window = make_window();
        window->show();
        // One row per kind of notification: the member function to call and the icon, title key
        // and duration in milliseconds its bar must have.
        struct Case {
            void (MainWindow::*show)(const QString&);
            kit::InfoBarIcon icon;
            const char* title;
            int duration;
        };
        const Case cases[] = {
            {&MainWindow::show_info, kit::InfoBarIcon::INFORMATION, "infobar_info", 2000},
            {&MainWindow::show_success, kit::InfoBarIcon::SUCCESS, "infobar_success", 2200},
            {&MainWindow::show_warning, kit::InfoBarIcon::WARNING, "infobar_warning", 2200},
            {&MainWindow::show_error, kit::InfoBarIcon::ERROR, "infobar_error", 3000},
        };
        for (const Case& c : cases) {
            // Bars of earlier rounds may still be open, since each lasts at least two seconds.
            // Building the text from the title key, as in "message for infobar_info", makes the
            // right one easy to pick out.
            const QString message = QStringLiteral("message for %1").arg(c.title);
            (window.get()->*c.show)(message);
            kit::InfoBar* bar = nullptr;
            for (auto* candidate : window->findChildren<kit::InfoBar*>()) {
                if (candidate->content() == message)
                    bar = candidate;
            }
            QVERIFY2(bar, c.title);
            QCOMPARE(bar->severity(), c.icon);
            QCOMPARE(bar->title(), brinova::tr(c.title));
            QCOMPARE(bar->duration(), c.duration);
            QCOMPARE(bar->position(), kit::InfoBarPosition::TOP_RIGHT);
            QVERIFY(bar->closeButton);
        }
    }

    void storedFileNoticesAreShownOnceAndStayUntilClosed()
    {
        // The expected texts below are the English ones, and leftover notices are then taken and
        // dropped so that exactly three bars can be counted.
        set_language(QStringLiteral("en"));
        (void)take_stored_file_notices();
        // The notices are posted before any window exists; the next window built takes them. In
        // this kind the detail "not JSON" does not appear in the text shown, only the two paths
        // do.
        post_stored_file_notice({StoredFileNotice::Kind::moved_aside, "/home/u/.brinova/config.json",
                                 "/home/u/.brinova/config.json.damaged-20261217-120000", "not JSON", 0});
        // No copy was made here, so the path of the copy is empty. The detail is shown in
        // brackets, and the severity is ERROR because later changes will not be saved.
        post_stored_file_notice({StoredFileNotice::Kind::left_unread, "/home/u/.brinova/blocked_domains.json", {},
                                 "/home/u/.brinova/blocked_domains.json is a symbolic link", 0});
        // The last field is the limit; 10000 appears twice in the resulting text, once for the
        // excess and once for what is used.
        post_stored_file_notice({StoredFileNotice::Kind::over_limit, "/home/u/.brinova/config.json",
                                 "/home/u/.brinova/config.json.damaged-20261217-120001", "too many", 10000});
        auto window = make_window();
        struct Expected {
            kit::InfoBarIcon icon;
            QString text;
        };
        const Expected expected[] = {
            {kit::InfoBarIcon::WARNING,
             "/home/u/.brinova/config.json could not be read as it was. It has been kept unchanged as "
             "/home/u/.brinova/config.json.damaged-20261217-120000; the program goes on with what could be read "
             "from it and the defaults."},
            {kit::InfoBarIcon::ERROR,
             "/home/u/.brinova/blocked_domains.json could not be read (/home/u/.brinova/blocked_domains.json is a "
             "symbolic link). It has been left as it is and will not be written over in this run; changes made now "
             "are not saved to it."},
            {kit::InfoBarIcon::WARNING,
             "/home/u/.brinova/config.json holds more than 10000 split rules; the first 10000 are used. The whole "
             "file has been kept unchanged as /home/u/.brinova/config.json.damaged-20261217-120001."},
        };
        const auto bars = window->findChildren<kit::InfoBar*>();
        QCOMPARE(bars.size(), 3);
        for (const Expected& e : expected) {
            // Searched by the whole text, so the order in which the bars were created does not
            // matter.
            const auto it = std::find_if(bars.begin(), bars.end(), [&](kit::InfoBar* b) { return b->content() == e.text; });
            QVERIFY2(it != bars.end(), qPrintable(e.text));
            QCOMPARE((*it)->severity(), e.icon);
            // A negative duration means that the bar does not close by itself.
            QVERIFY((*it)->duration() < 0);  // a path takes a while to read
            QVERIFY((*it)->closeButton);
        }
        // Told once: the next window has nothing more to say.
        auto second = make_window();
        QVERIFY(second->findChildren<kit::InfoBar*>().isEmpty());
    }

    // "ui/language" is looked at first and decides whenever it is present. With "en" under
    // "language" and the unknown "fr" under "ui/language" the result is "zh", not a step back to
    // "en".
    void windowLanguageFollowsTheStoredKeys_data()
    {
        QTest::addColumn<QVariant>("language");
        QTest::addColumn<QVariant>("ui_language");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ui/language wins") << QVariant("zh") << QVariant("en") << "en";
        QTest::newRow("language when ui/language missing") << QVariant("en") << QVariant() << "en";
        QTest::newRow("unknown code") << QVariant("fr") << QVariant() << "zh";
        QTest::newRow("unknown ui code") << QVariant("en") << QVariant("fr") << "zh";
        QTest::newRow("nothing stored") << QVariant() << QVariant() << "zh";
    }
    void windowLanguageFollowsTheStoredKeys()
    {
        QFETCH(QVariant, language);
        QFETCH(QVariant, ui_language);
        QFETCH(QString, expected);
        if (language.isValid())
            ui_settings().setValue("language", language);
        if (ui_language.isValid())
            ui_settings().setValue("ui/language", ui_language);
        // The language comes from the stored keys alone, so no window has to be built.
        QCOMPARE(main_language(), expected);
    }

    // A placeholder is replaced only by a value of the same name and otherwise stays in its
    // braces. One value can fill several places: "http" appears under both http= and https= in the
    // proxy line. A key missing from the window's table is looked up in the common one, and if
    // unknown there too it is returned as it is.
    void windowTextsFillOrKeepTheirPlaceholders_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zh filled") << "zh" << "log_mode_changed" << QVariantMap{{"mode", "tun"}} << "[模式] 已切换为 tun";
        QTest::newRow("en filled") << "en" << "log_mode_changed" << QVariantMap{{"mode", "tun"}} << "[Mode] Switched to tun";
        QTest::newRow("no values keeps braces") << "en" << "log_error" << QVariantMap{} << "[Error] {message}";
        QTest::newRow("unnamed value only") << "zh" << "log_error" << QVariantMap{{"other", "x"}} << "[错误] {message}";
        QTest::newRow("http twice") << "en" << "log_proxy_enabled"
            << QVariantMap{{"http", "127.0.0.1:10801"}, {"socks", "127.0.0.1:10800"}}
            << "[System Proxy] Desktop system proxy enabled: http=127.0.0.1:10801;https=127.0.0.1:10801;socks=127.0.0.1:10800";
        QTest::newRow("common table fallback") << "en" << "tray_exit" << QVariantMap{} << "Exit";
        QTest::newRow("unknown key") << "en" << "no_such_key" << QVariantMap{} << "no_such_key";
    }
    void windowTextsFillOrKeepTheirPlaceholders()
    {
        QFETCH(QString, lang);
        QFETCH(QString, key);
        QFETCH(QVariantMap, values);
        QFETCH(QString, expected);
        set_language(lang);
        QCOMPARE(mw_tr(key, values), expected);
    }

    void windowTableHasTheSameKeysInBothLanguages()
    {
        const auto& table = MAIN_WINDOW_TEXT();
        QCOMPARE(table.value("zh").keys(), table.value("en").keys());
        // Has to be raised together with both language tables whenever a text is added to them.
        QCOMPARE(table.value("zh").size(), 25);
    }

    // The session log keeps the window's lines by their key; which keys it
    // keeps follows its rule for key events applied to the Chinese text.
    void windowLinesAreKeptByTheirKey()
    {
        // Compares two ways to the same decision for every key: the lookup by key, and the key
        // event rule applied to the Chinese text. Keys that disagree are named in the failure
        // message.
        const auto zh = MAIN_WINDOW_TEXT().value("zh");
        for (auto it = zh.constBegin(); it != zh.constEnd(); ++it) {
            QString text = it.value();
            // Placeholders become a plain "7" so that their braces and names cannot influence the
            // rule. For example "[模式] 已切换为 {mode}" is judged as "[模式] 已切换为 7".
            text.replace(QRegularExpression(QStringLiteral("\\{[a-z_]+\\}")), QStringLiteral("7"));
            QVERIFY2(window_text_kept_in_log(it.key()) == AccelerationLogStore::is_key_event(text.toStdString()),
                     qPrintable(it.key()));
        }
        QVERIFY(!window_text_kept_in_log(QStringLiteral("no_such_key")));
    }

    // An engine's message is read in the window's language by its kind; what
    // its fields carry (an address, a reason, another program's words) stays.
    void engineMessagesBecomeEnglishOnlyInEnglish_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<EngineNotice>("notice");
        QTest::addColumn<QString>("expected");
        const EngineNotice stopped(NoticeKind::proxy_stopped);
        QTest::newRow("exact") << "en" << stopped << "Proxy stopped";
        // The program's own output line closely resembles a message that has a translation. It
        // must still stay Chinese, because only the kind of a notice is translated, never the
        // content of its fields.
        QTest::newRow("another program's words stay") << "en"
                                                      << EngineNotice(NoticeKind::singbox_output,
                                                                      {{"stream", "stderr"}, {"line", "代理已停止!"}})
                                                      << "[sing-box:stderr] 代理已停止!";
        QTest::newRow("the rest is kept") << "en"
                                          << EngineNotice(NoticeKind::proxy_listen_failed,
                                                          {{"host", "127.0.0.1"},
                                                           {"socks_port", "10800"},
                                                           {"http_port", "10801"},
                                                           {"error", "(地址已被占用)"}})
                                          << "Failed to listen on 127.0.0.1:10800 / 10801 -- (地址已被占用)";
        QTest::newRow("sing-box exit") << "en" << EngineNotice(NoticeKind::tun_kernel_exited, {{"code", "2"}})
                                       << "sing-box kernel exited unexpectedly (code=2)";
        QTest::newRow("unknown words stay") << "en"
                                            << EngineNotice(NoticeKind::tun_check_failed,
                                                            {{"code", "1"}, {"output", "其他消息"}})
                                            << "sing-box config check failed (code=1): 其他消息";
        // The same notice as in the first row, so the two together show that the language is
        // applied when the text is made and is not fixed in the notice.
        QTest::newRow("chinese interface") << "zh" << stopped << "代理已停止";
    }
    void engineMessagesBecomeEnglishOnlyInEnglish()
    {
        QFETCH(QString, lang);
        QFETCH(EngineNotice, notice);
        QFETCH(QString, expected);
        set_language(lang);
        QCOMPARE(engine_notice_text(notice), expected);
    }

    void windowControlsAreNamedForScreenReaders_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::newRow("zh") << "zh";
        QTest::newRow("en") << "en";
    }
    void windowControlsAreNamedForScreenReaders()
    {
        QFETCH(QString, lang);
        set_language(lang);
        auto window = make_window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Problems from the navigation and the title bar are gathered into one list, so a failure
        // reports all of them at once.
        QStringList problems = test::accessibility_problems(window->navigationInterface);
        problems += test::accessibility_problems(window->titleBar);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void configurationSetsModeAndTrackerSwitches()
    {
        const auto config_dir = home_->path() / ".brinova";
        std::filesystem::create_directories(config_dir);
        // Written before the window is built, because the mode, the tracker's switches and the
        // checked adapters are taken from the file during construction.
        std::ofstream(config_dir / "config.json")
            << R"({"run_mode": "proxy", "blocked_domain_bypass": true, "blocked_domain_expiry": false,
                  "selected_adapters": ["eth0", "wlan0"]})";
        auto window = make_window();
        QCOMPARE(window->controller().run_mode(), QStringLiteral("proxy"));
        QCOMPARE(window->_checked_aliases, (QSet<QString>{"eth0", "wlan0"}));
        // The tracker is shared by the process and outlives the window, so the second half has to
        // prove that a new window sets it back.
        QVERIFY(get_tracker().enabled());
        QVERIFY(!get_tracker().use_expiry());
        // With the file gone the next window must fall back to the defaults: tracker off, expiry
        // on and no adapter checked.
        std::filesystem::remove(config_dir / "config.json");
        // Destroys the first window before the second is built. Assigning directly would construct
        // the new one while the old one was still alive.
        window.reset();
        window = make_window();
        QVERIFY(!get_tracker().enabled());
        QVERIFY(get_tracker().use_expiry());
        QVERIFY(window->_checked_aliases.isEmpty());
    }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_qtest.moc"
