// The window as the view of acceleration control: scripted engines (see
// tests/app/acceleration_test_support.h) run behind the real window, and the
// controls a user sees follow every state of a run. The state machine itself
// is tested on the controller alone (tests/app).
#include "app/acceleration_test_support.h"
#include "support/temp_home.h"
#include "ui/i18n.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/push_button.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/switch_button.h"
#include "ui/main_window.h"
#include "ui/pages/blocked_domains_page.h"
#include "ui/pages/home_page.h"
#include "ui/pages/routing_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/tools_page.h"
#include "ui/scan_worker.h"
#include "utils/config_manager.h"

#include <QApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace brinova;
using State = AccelerationController::State;

namespace {

// The adapters the window offers, each checked.
void give_adapters(MainWindow& window, const std::vector<std::pair<std::string, std::string>>& adapters)
{
    window._adapters.clear();
    window._checked_aliases.clear();
    int index = 1;
    for (const auto& [alias, ip] : adapters) {
        AdapterInfo info;
        info.index = index++;
        info.alias = alias;
        info.ipv4 = ip;
        info.ip = ip;
        window._adapters.push_back(info);
        window._checked_aliases.insert(QString::fromStdString(alias));
    }
}

// What the user sees of the pages acceleration locks.
struct Looks {
    bool switch_enabled, switch_checked, busy, mode, adapters, routing, settings, tools, blocked;
};

Looks looks(MainWindow& w)
{
    return {w.home_page->engine_switch->isEnabled(),
            w.home_page->engine_switch->isChecked(),
            w.home_page->engine_busy(),
            w.home_page->mode_segment->isEnabled(),
            w.home_page->adapter_controls_enabled(),
            w.routing_page->add_btn->isEnabled(),
            w.settings_page->dns_edit->isEnabled(),
            w.tools_page->select_all_btn->isEnabled(),
            w.blocked_page && w.blocked_page->_clear_all_btn->isEnabled()};
}

}  // namespace

class AccelerationControlTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::TempHome> home_;
    std::shared_ptr<test::EngineScript> script_;

    std::unique_ptr<MainWindow> make_window()
    {
        script_ = std::make_shared<test::EngineScript>();
        std::unique_ptr<MainWindow> window(create_main_window(test::scripted_engines(script_, nullptr)));
        // The machine's own adapters stay out: the first scan ends, no more follow.
        window->_adapter_watch_timer->stop();
        for (int i = 0; i < 200 && window->scan_worker->isRunning(); ++i)
            QTest::qWait(10);
        QTest::qWait(20);
        window->controller().on_mode_changed(QStringLiteral("proxy"));
        give_adapters(*window, {{"eth0", "10.1.0.2"}, {"wlan0", "10.2.0.2"}});
        return window;
    }

    static void wait_shutdown(MainWindow& window)
    {
        QSignalSpy finished(&window.controller(), &AccelerationController::shutdown_finished);
        window.shutdown_backend_workers();
        if (!window.controller().shutdown_done())
            QVERIFY(finished.wait(30000));
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        home_ = std::make_unique<test::TempHome>();
        MainWindow::override_tray_availability(true);
        AccelerationController::override_admin_rights(true);
        // Scans find no adapter of the machine; each test names its own.
        ScanWorker::override_scanner([] { return AdapterScanResult{true, {}, ""}; });
    }
    void init() { QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova")).clear(); }
    void cleanupTestCase()
    {
        MainWindow::override_tray_availability(std::nullopt);
        AccelerationController::override_admin_rights(std::nullopt);
        ScanWorker::override_scanner({});
    }

    void controlsFollowEveryStateOfARun()
    {
        auto window = make_window();
        MainWindow& w = *window;
        AccelerationController& c = w.controller();
        emit w.settings_page->blocked_domains_requested();
        QVERIFY(w.blocked_page);
        script_->hold_start = true;

        emit w.home_page->engine_toggled(true);
        // The transition is open: switch busy, adapters and run mode locked;
        // the other pages wait for the engine.
        Looks l = looks(w);
        QVERIFY(l.busy && !l.switch_enabled && !l.mode && !l.adapters);
        QVERIFY(l.routing && l.settings && l.tools && l.blocked);

        // Starting: the engine is built, everything a run uses is locked.
        QTRY_COMPARE(c.state(), State::proxy_starting);
        l = looks(w);
        QVERIFY(l.busy && !l.switch_enabled && l.switch_checked);
        QVERIFY(!l.mode && !l.adapters && !l.routing && !l.settings && !l.tools && !l.blocked);
        QVERIFY(w.home_page->engine_running());

        // Running: the switch is usable again, the pages stay locked (the rules
        // too, in system-proxy mode).
        script_->hold_start = false;
        QTRY_VERIFY(c.state() == State::proxy_running && !c.transition_open());
        l = looks(w);
        QVERIFY(!l.busy && l.switch_enabled && l.switch_checked);
        QVERIFY(!l.mode && !l.adapters && !l.routing && !l.settings && !l.tools && !l.blocked);

        // A second window onto the blocked list opens locked too.
        QPointer<QWidget> first = w._blocked_domains_dialog;
        first->close();
        QTRY_VERIFY(!first);
        emit w.settings_page->blocked_domains_requested();
        QVERIFY(w.blocked_page && !w.blocked_page->_clear_all_btn->isEnabled());

        // Stopping, then idle: every control is back and the figures read zero.
        emit w.home_page->engine_toggled(false);
        QVERIFY(looks(w).busy);
        QTRY_VERIFY_WITH_TIMEOUT(c.state() == State::idle && !c.transition_open(), 5000);
        l = looks(w);
        QVERIFY(!l.busy && l.switch_enabled && !l.switch_checked);
        QVERIFY(l.mode && l.adapters && l.routing && l.settings && l.tools && l.blocked);
        QVERIFY(!w.home_page->engine_running());
        wait_shutdown(w);
    }

    void refusedStartShowsTheSwitchOffAgain()
    {
        auto window = make_window();
        MainWindow& w = *window;
        give_adapters(w, {});
        w.home_page->engine_switch->setChecked(true);  // the user's click
        QTRY_VERIFY(!w.controller().transition_open());
        QVERIFY(!w.home_page->engine_switch->isChecked());
        QVERIFY(w.home_page->engine_switch->isEnabled());
        QVERIFY(w.home_page->mode_segment->isEnabled());
    }

    void modeSelectorIsPutBackWhileARunIsOn()
    {
        auto window = make_window();
        MainWindow& w = *window;
        emit w.home_page->engine_toggled(true);
        QTRY_VERIFY(w.controller().state() == State::proxy_running && !w.controller().transition_open());
        w.home_page->mode_segment->setCurrentItem(QStringLiteral("tun"));  // the user's pick
        QCOMPARE(w.home_page->stored_mode(), QStringLiteral("proxy"));
        QCOMPARE(w.controller().run_mode(), QStringLiteral("proxy"));
        wait_shutdown(w);
    }

    void tunWithoutRightsFallsBackWithABoxThatOffersProxyMode()
    {
        auto window = make_window();
        MainWindow& w = *window;
        w.show();
        AccelerationController::override_admin_rights(false);
        w.home_page->mode_segment->setCurrentItem(QStringLiteral("tun"));
        AccelerationController::override_admin_rights(true);
        QCOMPARE(w.home_page->stored_mode(), QStringLiteral("proxy"));
        QCOMPARE(QString::fromStdString(load_config().value("run_mode", std::string())), QStringLiteral("proxy"));
        kit::MessageBox* box = w.findChild<kit::MessageBox*>();
        QVERIFY(box);
        QCOMPARE(box->yesButton->text(), brinova::tr("mode_proxy"));
        QVERIFY(box->cancelButton->isHidden());
        box->close();
    }
};

QTEST_MAIN(AccelerationControlTest)
#include "acceleration_control_qtest.moc"
