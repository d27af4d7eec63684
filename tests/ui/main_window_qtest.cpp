#include "support/accessibility_check.h"
#include "support/read_file.h"
#include "support/temp_home.h"
#include "ui/i18n.h"
#include "ui/kit/info_bar.h"
#include "ui/kit/navigation_interface.h"
#include "ui/kit/theme.h"
#include "ui/kit/title_bar.h"
#include "ui/main_window.h"
#include "ui/pages/home_page.h"
#include "ui/pages/routing_page.h"
#include "utils/acceleration_log.h"
#include "utils/blocked_domain_tracker.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QMenu>
#include <QPointer>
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
#include <sstream>
#include <thread>

using namespace brinova;

namespace {

using brinova::test::read_file;

QSettings ui_settings()
{
    return QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"));
}

// Runs the application's own loop for `ms`; false when something quit the
// application earlier (closing its last window, for one).
bool application_survives(int ms)
{
    auto* timer = new QTimer(qApp);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, qApp, [] { QCoreApplication::exit(42); });
    timer->start(ms);
    const int code = QApplication::exec();
    delete timer;
    return code == 42;
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::TempHome> home_;

    std::unique_ptr<MainWindow> make_window()
    {
        return std::unique_ptr<MainWindow>(create_main_window());
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        home_ = std::make_unique<test::TempHome>();
    }
    void init()
    {
        ui_settings().clear();
        MainWindow::override_tray_availability(true);
        kit::setTheme(kit::Theme::LIGHT);
    }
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
        QVERIFY(window->_adapter_watch_timer->isActive());
        QCOMPARE(window->_adapter_watch_timer->interval(), 5000);
        QCOMPARE(window->_tun_health_timer->interval(), 30000);
        QVERIFY(!window->_tun_health_timer->isActive());
        for (QTimer* t : {window->_stop_fallback_timer, window->_tun_pool_start_timer,
                          window->_tun_preflight_poll_timer, window->_tun_health_deadline_timer})
            QVERIFY(t->isSingleShot() && !t->isActive());
        QVERIFY(!window->_is_boosting && !window->_tun_active && !window->_tun_starting && !window->_shutdown_started);
        QCOMPARE(window->_run_mode, QStringLiteral("tun"));
        QVERIFY(!QApplication::quitOnLastWindowClosed());
        QVERIFY(window->tray_icon);
        QCOMPARE(window->tray_icon->toolTip(), brinova::tr("tray_tooltip"));
    }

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
        if (stored.isValid())
            ui_settings().setValue("theme", stored);
        auto window = make_window();
        QCOMPARE(int(kit::qconfig().themeMode.value), mode);
    }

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
        window->_force_exit = force_exit;
        window->show();
        QSignalSpy quit(window.get(), &MainWindow::quit_requested);

        QCloseEvent event;
        QApplication::sendEvent(window.get(), &event);

        if (outcome == "shutdown") {
            QVERIFY(event.isAccepted());
            QVERIFY(window->_shutdown_started);
            QVERIFY(!window->_adapter_watch_timer->isActive());
            // The program ends once the shutdown's steps have run on the event loop.
            QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, 15000);
            QVERIFY(window->_shutdown_done);
            QVERIFY(!window->tray_icon->isVisible());
        } else {
            QVERIFY(!event.isAccepted());
            QVERIFY(!window->_shutdown_started);
            QCOMPARE(quit.count(), 0);
            if (outcome == "hidden")
                QVERIFY(!window->isVisible());
            else
                QVERIFY(window->isVisible() && window->isMinimized());
        }
    }

    void closeRequestTakesTheRoutingPagesRules()
    {
        auto window = make_window();
        const ordered_json rules = ordered_json::parse(R"([{"process_name": ["game.exe"], "outbound": "nic_eth0"}])");
        window->routing_page->load_rules(rules);
        window->show();
        window->close();
        QCOMPARE(QString::fromStdString(window->_routing_rules.dump()), QString::fromStdString(rules.dump()));
    }

    void balloonIsShownOnlyAtTheFirstHideToTheTray()
    {
        auto window = make_window();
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
        window->resize(1000, 700);
        window->_on_tray_activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(window->isVisible());
        QCOMPARE(window->size(), QSize(1120, 800));
        window->showMinimized();
        actions[0]->trigger();
        QVERIFY(window->isVisible() && !window->isMinimized());

        // Exit ends the program even though closing only hides by default, and
        // the shutdown it starts runs once although the close path asks again.
        QSignalSpy quit(window.get(), &MainWindow::quit_requested);
        actions[2]->trigger();
        QVERIFY(window->_force_exit);
        QVERIFY(window->_shutdown_started);
        QVERIFY(!window->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, 15000);
        QVERIFY(!window->tray_icon->isVisible());
    }

    void exitWhileHiddenShutsDownTheSameWay()
    {
        auto window = make_window();
        QSignalSpy quit(window.get(), &MainWindow::quit_requested);
        window->_exit_from_tray();
        QVERIFY(window->_shutdown_started);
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
        other->setAttribute(Qt::WA_DeleteOnClose);
        other->show();
        QVERIFY(QTest::qWaitForWindowExposed(other));
        QTimer::singleShot(50, other, &QWidget::close);
        QVERIFY2(application_survives(400), "closing the last visible window ended the application");
        QCOMPARE(quit.count(), 0);
        QVERIFY(!window->_shutdown_started);
    }

    void noThreadIsDestroyedWhileRunning()
    {
        auto window = make_window();
        // One worker that honours the stop request, one that ignores it for a while.
        auto* polite = QThread::create([] {
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(5);
        });
        polite->setParent(window.get());
        std::atomic<bool> release{false};
        auto* stubborn = QThread::create([&release] {
            while (!release.load())
                QThread::msleep(5);
        });
        stubborn->setParent(window.get());
        polite->start();
        stubborn->start();
        QPointer<QThread> detached = stubborn;

        QSignalSpy finished(window.get(), &MainWindow::shutdown_finished);
        window->shutdown_backend_workers();
        QVERIFY(finished.wait(20000));
        QVERIFY(!polite->isRunning());
        QVERIFY(detached);
        QVERIFY(detached->parent() == nullptr);  // handed off, not destroyed running
        window.reset();                           // would abort if a running child were destroyed
        release = true;
        QTRY_VERIFY_WITH_TIMEOUT(detached.isNull(), 5000);
    }

    void shutdownRunsOnceAndClosesTheLogSession()
    {
        auto window = make_window();
        window->_acceleration_log->start("proxy", {"eth0"});
        window->append_log("[错误] engine failure", true);
        QSignalSpy finished(window.get(), &MainWindow::shutdown_finished);
        window->shutdown_backend_workers();
        QVERIFY(finished.wait(15000));
        window->append_log("after shutdown", true);
        window->shutdown_backend_workers();
        QTest::qWait(50);
        QCOMPARE(finished.count(), 1);
        const std::string text = read_file(window->_acceleration_log->path());
        QVERIFY(text.find("engine failure") != std::string::npos);
        QVERIFY(text.find("application_exit") != std::string::npos);
        QVERIFY(text.find("after shutdown") == std::string::npos);
    }

    void postedLinesFromOtherThreadsArriveWholeInOneBatch()
    {
        auto window = make_window();
        window->_acceleration_log->start("tun", {});
        constexpr int kThreads = 4, kLines = 500;
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    window->post_log(QStringLiteral("[错误] writer %1 line %2 %3").arg(t).arg(i).arg(QString(40, 'x')), true);
            });
        }
        for (auto& w : writers)
            w.join();
        QCOMPARE(window->pending_log_lines(), kThreads * kLines);  // nothing written before the GUI turn
        QCoreApplication::processEvents();
        QCOMPARE(window->pending_log_lines(), 0);
        window->_acceleration_log->finish("stopped");
        std::istringstream lines(read_file(window->_acceleration_log->path()));
        int events = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("writer") == std::string::npos)
                continue;
            ++events;
            QVERIFY2(line.find(std::string(40, 'x')) != std::string::npos, line.c_str());
        }
        QCOMPARE(events, kThreads * kLines);
    }

    void postedLinesBeyondTheBoundAreCountedNotKept()
    {
        auto window = make_window();
        window->_acceleration_log->start("tun", {});
        const int extra = 25;
        for (int i = 0; i < MainWindow::kMaxPendingLogLines + extra; ++i)
            window->post_log(QStringLiteral("line %1").arg(i));
        QCOMPARE(window->pending_log_lines(), MainWindow::kMaxPendingLogLines);
        QCoreApplication::processEvents();
        QCOMPARE(window->dropped_log_lines(), extra);
        const std::string text = read_file(window->_acceleration_log->path());
        QVERIFY(text.find("已略过 25 行") != std::string::npos);
    }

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
        QTest::qWait(150);
        const int before = window->_theme_refreshes_run;
        QEvent change1(QEvent::ApplicationPaletteChange), change2(QEvent::ApplicationPaletteChange);
        QApplication::sendEvent(qApp, &change1);
        QApplication::sendEvent(qApp, &change2);
        QTest::qWait(400);  // long enough for a loop to show itself
        QCOMPARE(window->_theme_syncs_run, 1);
        QCOMPARE(window->_theme_refreshes_run - before, refreshes);
        QVERIFY(!window->_system_theme_sync_pending);
    }

    void themeSwitchRefreshesPagesTwiceAndSettles()
    {
        auto window = make_window();
        const int before = window->_theme_refreshes_run;
        kit::setTheme(kit::Theme::DARK);
        QCOMPARE(window->_theme_refreshes_run - before, 1);
        QTest::qWait(300);
        QCOMPARE(window->_theme_refreshes_run - before, 2);
        QCOMPARE(window->_theme_syncs_run, 0);  // a chosen theme posts no palette sync
    }

    void noSyncIsPostedAfterShutdownBegan()
    {
        auto window = make_window();
        window->shutdown_backend_workers();
        QEvent change(QEvent::ApplicationPaletteChange);
        QApplication::sendEvent(qApp, &change);
        QTest::qWait(50);
        QCOMPARE(window->_theme_syncs_run, 0);
    }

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
        QVERIFY(!window->_blocked_domains_dialog);
        window->_set_mica_effect_enabled(true);  // a closed window is skipped
    }

    void notificationsUseTheirTitlesAndDurations()
    {
        auto window = make_window();
        window->show();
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
        QCOMPARE(main_language(), expected);
    }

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
        QCOMPARE(table.value("zh").size(), 25);
    }

    void runtimeMessagesBecomeEnglishOnlyInEnglish_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        QTest::newRow("exact") << "en" << "代理已停止" << "Proxy stopped";
        QTest::newRow("exact plus a character") << "en" << "代理已停止!" << "代理已停止!";
        QTest::newRow("prefix keeps the rest") << "en" << "无法监听 127.0.0.1:10800 (地址已被占用)"
                                               << "Failed to listen on 127.0.0.1:10800 (地址已被占用)";
        QTest::newRow("sing-box exit") << "en" << "sing-box 内核意外退出 (code 2)"
                                       << "sing-box kernel exited unexpectedly (code 2)";
        QTest::newRow("unknown") << "en" << "其他消息" << "其他消息";
        QTest::newRow("chinese interface") << "zh" << "代理已停止" << "代理已停止";
    }
    void runtimeMessagesBecomeEnglishOnlyInEnglish()
    {
        QFETCH(QString, lang);
        QFETCH(QString, message);
        QFETCH(QString, expected);
        set_language(lang);
        QCOMPARE(localize_runtime_message(message), expected);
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
        QStringList problems = test::accessibility_problems(window->navigationInterface);
        problems += test::accessibility_problems(window->titleBar);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void configurationSetsModeAndTrackerSwitches()
    {
        const auto config_dir = home_->path() / ".brinova";
        std::filesystem::create_directories(config_dir);
        std::ofstream(config_dir / "config.json")
            << R"({"run_mode": "proxy", "blocked_domain_bypass": true, "blocked_domain_expiry": false,
                  "selected_adapters": ["eth0", "wlan0"]})";
        auto window = make_window();
        QCOMPARE(window->_run_mode, QStringLiteral("proxy"));
        QCOMPARE(window->_checked_aliases, (QSet<QString>{"eth0", "wlan0"}));
        QVERIFY(get_tracker().enabled());
        QVERIFY(!get_tracker().use_expiry());
        std::filesystem::remove(config_dir / "config.json");
        window.reset();
        window = make_window();
        QVERIFY(!get_tracker().enabled());
        QVERIFY(get_tracker().use_expiry());
        QVERIFY(window->_checked_aliases.isEmpty());
    }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_qtest.moc"
