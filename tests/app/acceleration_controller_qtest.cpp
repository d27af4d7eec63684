// The acceleration state machine and the ordered shutdown, driven through the
// controller alone: scripted engines (the real engine classes with a scripted
// serving part), a recording stand-in for the desktop proxy setting, no window.
#include "app/acceleration_test_support.h"

#include "app/i18n.h"
#include "app/settings.h"
#include "app/tun_preflight_worker.h"
#include "app/window_text.h"
#include "support/read_file.h"
#include "support/temp_home.h"
#include "utils/acceleration_log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace brinova;
using namespace std::chrono_literals;
using State = AccelerationController::State;

namespace {

// Stands in for the desktop proxy setting: records every change, the thread it
// ran on, and fails on request.
struct ProxySetting {
    struct Change {
        bool enable;
        std::string socks, http;
        bool on_gui_thread;
    };
    std::mutex mutex;
    std::vector<Change> changes;
    std::atomic<bool> fail_enable{false};
    std::atomic<bool> hold{false};    // the tool hangs until released
    std::atomic<bool> inside{false};  // a change is under way

    std::vector<Change> seen()
    {
        std::lock_guard lock(mutex);
        return changes;
    }
};

std::string utf8(const QString& s)
{
    return s.toStdString();
}

QVariantMap vals(std::initializer_list<std::pair<const char*, QString>> pairs)
{
    QVariantMap map;
    for (const auto& [k, v] : pairs)
        map.insert(QString::fromLatin1(k), v);
    return map;
}

// A log store whose closing line cannot be written.
class FailingLogStore : public AccelerationLogStore {
public:
    using AccelerationLogStore::AccelerationLogStore;
    void finish(const std::string&) override { throw std::runtime_error("the log is on a full disk"); }
};

}  // namespace

class AccelerationControllerTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::TempHome> home_;
    std::shared_ptr<test::EngineScript> script_;
    std::shared_ptr<test::TunScript> tun_;
    std::shared_ptr<ProxySetting> setting_;
    std::unique_ptr<Settings> settings_;
    AccelerationController::Selection selection_;
    std::vector<Notice> notices_;
    int logs_ = 0;

    // A test's rows: the interface in Chinese, then in English.
    static void both_languages()
    {
        QTest::addColumn<QString>("lang");
        QTest::newRow("zh") << "zh";
        QTest::newRow("en") << "en";
    }

    std::unique_ptr<AccelerationController> make(AccelerationEngines engines)
    {
        auto setting = setting_;
        QThread* gui = QThread::currentThread();
        engines.system_proxy = [setting, gui](bool enable, const std::string& socks, const std::string& http) {
            setting->inside = true;
            while (setting->hold)
                QThread::msleep(2);
            setting->inside = false;
            {
                std::lock_guard lock(setting->mutex);
                setting->changes.push_back({enable, socks, http, QThread::currentThread() == gui});
            }
            if (enable && setting->fail_enable)
                throw std::runtime_error("no desktop proxy setting here");
        };
        auto controller = std::make_unique<AccelerationController>(
            *settings_, [this] { return selection_; }, nullptr, std::move(engines));
        // A log of this test's own.
        controller->replace_log_store(std::make_unique<AccelerationLogStore>(
            home_->path() / ("accel-" + std::to_string(++logs_) + ".log")));
        connect(controller.get(), &AccelerationController::notice, this,
                [this](const Notice& n) { notices_.push_back(n); });
        // The crash clean-up's switch-off is not part of what the tests count.
        (void)QTest::qWaitFor([&] { return controller->system_proxy_changes_pending() == 0; }, 5000);
        std::lock_guard lock(setting_->mutex);
        setting_->changes.clear();
        return controller;
    }

    std::unique_ptr<AccelerationController> make_proxy_mode()
    {
        settings_->set_run_mode(QStringLiteral("proxy"));
        return make(test::scripted_engines(script_, nullptr));
    }

    std::unique_ptr<AccelerationController> make_tun_mode(std::function<int()> probe_linger = {})
    {
        settings_->set_run_mode(QStringLiteral("tun"));
        return make(test::scripted_engines(script_, tun_, std::move(probe_linger)));
    }

    static std::string log_text(AccelerationController& c) { return test::read_file(c.log_store().path()); }

    // The interface language of the window's texts and of the common table.
    static void set_language(const QString& lang)
    {
        QSettings settings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"));
        settings.setValue(QStringLiteral("language"), lang);
        settings.setValue(QStringLiteral("ui/language"), lang);
    }

    static bool idle(AccelerationController& c)
    {
        return c.state() == State::idle && !c.transition_open() && !c.proxy_worker() && !c.engine_shown();
    }
    static bool proxy_running(AccelerationController& c)
    {
        return c.state() == State::proxy_running && !c.transition_open();
    }

    static void wait_shutdown(AccelerationController& c)
    {
        QSignalSpy finished(&c, &AccelerationController::shutdown_finished);
        c.shutdown_backend_workers();
        if (!c.shutdown_done())
            QVERIFY(finished.wait(30000));
    }

    QStringList notice_texts() const
    {
        QStringList texts;
        for (const Notice& n : notices_)
            texts << n.text;
        return texts;
    }

    // A TUN start up to the start-up probe, then its 20 s deadline passing
    // without traffic: the start fails and rolls back.
    void fail_a_tun_start(AccelerationController& c)
    {
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(c.tun_kernel_ready() && c.tun_health_worker(), 10000);
        QTest::qWait(300);  // the probe's curl is under way
        QMetaObject::invokeMethod(c.tun_health_deadline_timer(), "timeout", Qt::DirectConnection);
        QTRY_VERIFY_WITH_TIMEOUT(c.state() == State::idle && !c.transition_open(), 10000);
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        home_ = std::make_unique<test::TempHome>();
        AccelerationController::override_admin_rights(true);
    }
    void init()
    {
        QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova")).clear();
        std::filesystem::remove(home_->path() / ".brinova" / "config.json");
        script_ = std::make_shared<test::EngineScript>();
        tun_ = std::make_shared<test::TunScript>();
        tun_->curl = std::filesystem::path(BRINOVA_TEST_BIN_DIR) / "slow_curl";
        tun_->release_file = home_->path() / ("release-" + std::to_string(logs_));
        std::filesystem::remove(tun_->release_file);
        qputenv("SLOW_CURL_RELEASE", QByteArray::fromStdString(tun_->release_file.string()));
        setting_ = std::make_shared<ProxySetting>();
        settings_ = std::make_unique<Settings>();
        settings_->set_ports(23080, 23081);
        selection_ = test::two_adapters();
        notices_.clear();
    }
    void cleanup()
    {
        // Whatever a test left waiting ends now, so no thread outlives its test.
        tun_->manager_needs_kills = 0;
        tun_->let_go();
        script_->ignore_stop = false;
        script_->hold_start = false;
        setting_->hold = false;
    }
    void cleanupTestCase() { AccelerationController::override_admin_rights(std::nullopt); }

    // The session log keeps the window's lines by their key, so in either
    // language the same lines are there.
    void startAndStopWalkEveryStateAndPointTheSettingAtTheEngine_data()
    {
        both_languages();
    }
    void startAndStopWalkEveryStateAndPointTheSettingAtTheEngine()
    {
        QFETCH(QString, lang);
        set_language(lang);
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        QSignalSpy changed(&c, &AccelerationController::changed);
        c.on_engine_toggled(true);
        // Transition open, session open; the start runs from the event loop.
        QVERIFY(c.transition_open());
        QCOMPARE(c.state(), State::idle);
        QVERIFY(changed.count() > 0);
        QVERIFY(c.log_store().active());
        QCOMPARE(script_->built.load(), 0);

        QTRY_VERIFY(c.state() == State::proxy_starting || c.state() == State::proxy_running);
        QTRY_VERIFY(proxy_running(c));
        QVERIFY(c.engine_shown());
        QCOMPARE(script_->built.load(), 1);
        QVERIFY(!script_->last_weighted && !script_->last_weights);
        auto changes = setting_->seen();
        QCOMPARE(changes.size(), size_t(1));
        QVERIFY(changes[0].enable);
        QCOMPARE(changes[0].socks, std::string("127.0.0.1:23080"));
        QCOMPARE(changes[0].http, std::string("127.0.0.1:23081"));
        QVERIFY(!changes[0].on_gui_thread);
        QVERIFY(notice_texts().contains(
            mw_tr("proxy_started_success", vals({{"http", "127.0.0.1:23081"}, {"socks", "127.0.0.1:23080"}}))));

        c.on_engine_toggled(false);
        QVERIFY(c.transition_open());
        QTRY_COMPARE(c.state(), State::proxy_stopping);
        QTRY_VERIFY_WITH_TIMEOUT(idle(c), 5000);
        QTRY_VERIFY(!c.log_store().active());
        changes = setting_->seen();
        QVERIFY(changes.size() >= 2);
        QVERIFY(!changes.back().enable);  // the last word is off

        const std::string log = log_text(c);
        const auto header = log.find("mode=" + utf8(brinova::tr("mode_proxy")));
        const auto adapters = log.find("selected_adapters=eth0, wlan0");
        const auto starting = log.find(utf8(mw_tr("log_starting", vals({{"socks", "127.0.0.1:23080"},
                                                                        {"http", "127.0.0.1:23081"},
                                                                        {"nics", "eth0, wlan0"}}))));
        const auto stop_requested = log.find(utf8(mw_tr("log_stop_requested")));
        const auto disabled = log.find(utf8(mw_tr("log_proxy_disabled")));
        const auto end = log.find("reason=stopped");
        for (auto pos : {header, adapters, starting, stop_requested, disabled, end})
            QVERIFY2(pos != std::string::npos, log.c_str());
        QVERIFY(header < adapters && adapters < starting && starting < stop_requested && stop_requested < disabled &&
                disabled < end);
    }

    // An engine's lines reach the session log by their kind, in Chinese in
    // either language: one connection's dispatch is left out even when its
    // target holds a failure word; a failed attempt and the engine's start stay.
    void engineLinesAreKeptByTheirKind_data()
    {
        both_languages();
    }
    void engineLinesAreKeptByTheirKind()
    {
        QFETCH(QString, lang);
        set_language(lang);
        const EngineNotice started(NoticeKind::proxy_started,
                                   {{"socks", "127.0.0.1:23080"}, {"http", "127.0.0.1:23081"}, {"nics", "eth0, wlan0"}});
        const EngineNotice dispatched(NoticeKind::socks_dispatched,
                                      {{"nic", "eth0"}, {"target", "error.example"}, {"port", "443"}});
        const EngineNotice failed(NoticeKind::socks_connect_failed, {{"nic", "wlan0"},
                                                                    {"target", "a.example"},
                                                                    {"error_kind", "timeout"},
                                                                    {"error", "Connection timed out"}});
        script_->after_start = {started, dispatched, failed};
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        c.on_engine_toggled(true);
        QTRY_VERIFY(proxy_running(c));
        c.on_engine_toggled(false);
        QTRY_VERIFY_WITH_TIMEOUT(idle(c) && !c.log_store().active(), 5000);
        const std::string log = log_text(c);
        QVERIFY2(log.find(notice_text(started)) != std::string::npos, log.c_str());
        QVERIFY2(log.find(notice_text(failed)) != std::string::npos, log.c_str());
        QVERIFY2(log.find("error.example") == std::string::npos, log.c_str());
    }

    void weightedSchedulerPassesTheRowWeights()
    {
        auto controller = make_proxy_mode();
        selection_.use_weighted = true;
        selection_.weights = {{"eth0", 70}, {"wlan0", 30}};
        controller->on_engine_toggled(true);
        QTRY_VERIFY(proxy_running(*controller));
        QVERIFY(script_->last_weighted);
        QVERIFY(script_->last_weights.has_value());
        QCOMPARE(*script_->last_weights, selection_.weights);
        wait_shutdown(*controller);
    }

    void togglesDuringATransitionOrMatchingTheStateChangeNothing()
    {
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        // Off while nothing runs: no session, no transition; the view is told
        // to show the switch as it really is.
        QSignalSpy changed(&c, &AccelerationController::changed);
        c.on_engine_toggled(false);
        QVERIFY(!c.transition_open() && !c.log_store().active());
        QCOMPARE(changed.count(), 1);

        script_->hold_start = true;
        c.on_engine_toggled(true);
        // A double click, and a stop asked while the engine is still starting:
        // both are dropped.
        c.on_engine_toggled(true);
        QTRY_VERIFY(c.proxy_worker() != nullptr);
        c.on_engine_toggled(false);
        QTest::qWait(300);
        QCOMPARE(script_->built.load(), 1);
        QVERIFY(c.transition_open());
        QCOMPARE(c.state(), State::proxy_starting);
        QVERIFY(setting_->seen().empty());

        script_->hold_start = false;
        QTRY_VERIFY(proxy_running(c));
        const auto before = setting_->seen().size();
        // On while running: nothing starts, no new session line.
        const std::string log_before = log_text(c);
        c.on_engine_toggled(true);
        QVERIFY(!c.transition_open());
        QTest::qWait(200);
        QCOMPARE(setting_->seen().size(), before);
        QCOMPARE(log_text(c), log_before);
        wait_shutdown(c);
    }

    void startWithoutUsableAdapterIsRefusedAndClosesTheSession_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("system proxy") << "proxy";
        QTest::newRow("tun") << "tun";
    }
    void startWithoutUsableAdapterIsRefusedAndClosesTheSession()
    {
        QFETCH(QString, mode);
        auto controller = mode == "tun" ? make_tun_mode() : make_proxy_mode();
        AccelerationController& c = *controller;
        selection_.adapters.clear();
        c.on_engine_toggled(true);
        QTRY_VERIFY(!c.transition_open());
        QVERIFY(idle(c));
        QCOMPARE(script_->built.load(), 0);
        QCOMPARE(tun_->pools.load(), 0);
        QCOMPARE(tun_->preflights.load(), 0);
        QVERIFY(c.tun_preflight_worker() == nullptr);
        QVERIFY(setting_->seen().empty());
        QCOMPARE(notice_texts(), QStringList{brinova::tr("warn_no_selection")});
        const std::string log = log_text(c);
        QVERIFY(log.find("selected_adapters=none") != std::string::npos);
        QVERIFY(log.find("reason=start_failed_or_stopped") != std::string::npos);
    }

    void engineThatCannotBeBuiltEndsTheStartCleanly()
    {
        settings_->set_run_mode(QStringLiteral("proxy"));
        auto engines = test::scripted_engines(script_, nullptr);
        int attempts = 0;
        auto working = engines.proxy;
        engines.proxy = [&attempts, working](std::vector<SelectedNic> nics, int s, int h, bool w,
                                             std::optional<ScheduleWeights> weights, QObject* parent) -> ProxyWorker* {
            if (++attempts == 1)
                throw std::runtime_error("no interface index for 10.1.0.2");
            return working(std::move(nics), s, h, w, std::move(weights), parent);
        };
        auto controller = make(std::move(engines));
        AccelerationController& c = *controller;
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(idle(c) && !c.log_store().active(), 5000);
        const auto changes = setting_->seen();
        QCOMPARE(changes.size(), size_t(1));
        QVERIFY(!changes[0].enable);  // switched off for safety, never on
        const std::string log = log_text(c);
        QVERIFY2(log.find(utf8(mw_tr("log_start_exception", vals({{"error", "no interface index for 10.1.0.2"}})))) !=
                     std::string::npos,
                 log.c_str());
        QVERIFY(log.find("reason=start_failed_or_stopped") != std::string::npos);
        // The user reads the failure with the exception's words, then what to do.
        QVERIFY2(notice_texts().contains(
                     brinova::tr("error_start_failed", vals({{"error", "no interface index for 10.1.0.2"}})) +
                     QLatin1Char('\n') + brinova::tr("error_internal")),
                 qPrintable(notice_texts().join(QLatin1Char('|'))));
        // The next start works.
        c.on_engine_toggled(true);
        QTRY_VERIFY(proxy_running(c));
        wait_shutdown(c);
    }

    void engineThatCannotListenEndsWithProxyErrorAndIdle_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("message");  // the engine's error as the user reads it
        QTest::newRow("zh") << "zh" << "无法监听 127.0.0.1:23080 / 23081 -- 地址已被占用";
        QTest::newRow("en") << "en" << "Failed to listen on 127.0.0.1:23080 / 23081 -- 地址已被占用";
    }
    void engineThatCannotListenEndsWithProxyErrorAndIdle()
    {
        QFETCH(QString, lang);
        QFETCH(QString, message);
        set_language(lang);
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        script_->fail_listen = true;
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(idle(c), 5000);
        QTRY_VERIFY(!c.log_store().active());
        // The setting was never pointed at the failed engine, only switched off.
        for (const auto& change : setting_->seen())
            QVERIFY(!change.enable);
        const std::string log = log_text(c);
        const auto error = log.find(utf8(mw_tr("log_error", vals({{"message", message}}))));
        const auto cleanup = log.find(utf8(mw_tr("log_start_failed_cleanup")));
        const auto end = log.find("reason=proxy_error");
        QVERIFY2(error != std::string::npos && cleanup != std::string::npos && end != std::string::npos, log.c_str());
        QVERIFY(error < cleanup && cleanup < end);
        // The `stopped` that follows leaves the closed session as it was.
        QVERIFY2(log.find(utf8(mw_tr("log_stopped", vals({{"message", "代理已停止"}})))) == std::string::npos, log.c_str());
        QVERIFY(log.find("reason=stopped") == std::string::npos);
        // The notice is the engine's text as the log has it, then the busy port and what to do.
        QCOMPARE(notice_texts(), QStringList{message + QLatin1Char('\n') +
                                             brinova::tr("error_port_in_use", {{"ports", "23080 / 23081"}})});
    }

    void settingThatCannotBeWrittenStopsTheEngine()
    {
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        setting_->fail_enable = true;
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(idle(c), 5000);
        QTRY_VERIFY(!c.log_store().active());
        const std::string log = log_text(c);
        QVERIFY2(log.find(utf8(mw_tr("log_proxy_enable_failed", vals({{"error", "no desktop proxy setting here"}})))) !=
                     std::string::npos,
                 log.c_str());
        QVERIFY(log.find("reason=stopped") != std::string::npos);
        QVERIFY(!setting_->seen().back().enable);
        // The write's own error in the notice, then what to do.
        QVERIFY2(notice_texts().contains(
                     brinova::tr("error_proxy_write", vals({{"error", "no desktop proxy setting here"}})) +
                     QLatin1Char('\n') + brinova::tr("error_proxy_write_advice")),
                 qPrintable(notice_texts().join(QLatin1Char('|'))));
    }

    void engineThatDoesNotStopIsGivenUpAndKeptUntilItEnds()
    {
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        c.on_engine_toggled(true);
        QTRY_VERIFY(proxy_running(c));
        script_->ignore_stop = true;
        QPointer<ProxyWorker> engine = c.proxy_worker();
        c.on_engine_toggled(false);
        QTRY_VERIFY_WITH_TIMEOUT(c.stop_fallback_timer()->isActive(), 3000);
        // Six seconds after stop() the engine is given up.
        QTRY_VERIFY_WITH_TIMEOUT(idle(c), 9000);
        QCOMPARE(c.retired_proxy_workers().size(), size_t(1));
        QVERIFY(c.retired_proxy_workers()[0] == engine.data());
        QVERIFY(engine && engine->isRunning());
        QTRY_VERIFY(!c.log_store().active());
        QVERIFY(log_text(c).find("reason=stop_timeout") != std::string::npos);

        // The user may start again at once, with a new engine.
        c.on_engine_toggled(true);
        QTRY_VERIFY(proxy_running(c));
        QVERIFY(c.proxy_worker() != engine.data());

        // The old one ends: it leaves the list and is freed; its `stopped` no
        // longer reaches the controller, so the new run goes on.
        script_->ignore_stop = false;
        QTRY_VERIFY_WITH_TIMEOUT(engine.isNull(), 5000);
        QVERIFY(c.retired_proxy_workers().empty());
        QVERIFY(proxy_running(c) && c.proxy_worker());
        wait_shutdown(c);
    }

    void runModeIsLockedWhileAnythingStartsStopsOrRuns()
    {
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        script_->hold_start = true;
        c.on_engine_toggled(true);
        QSignalSpy changed(&c, &AccelerationController::changed);
        c.on_mode_changed(QStringLiteral("tun"));
        QCOMPARE(c.run_mode(), QStringLiteral("proxy"));
        QCOMPARE(changed.count(), 1);  // the view puts the selector back
        script_->hold_start = false;
        QTRY_VERIFY(proxy_running(c));
        c.on_mode_changed(QStringLiteral("tun"));
        QCOMPARE(c.run_mode(), QStringLiteral("proxy"));
        QCOMPARE(QString::fromStdString(load_config().value("run_mode", std::string())), QStringLiteral("proxy"));
        wait_shutdown(c);
    }

    void modeChangeWhileIdleIsStored_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("admin");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("boxes");
        QTest::newRow("tun as admin") << "tun" << true << "tun" << 0;
        QTest::newRow("proxy") << "proxy" << true << "proxy" << 0;
        QTest::newRow("tun without rights falls back") << "tun" << false << "proxy" << 1;
    }
    void modeChangeWhileIdleIsStored()
    {
        QFETCH(QString, mode);
        QFETCH(bool, admin);
        QFETCH(QString, expected);
        QFETCH(int, boxes);
        settings_->set_run_mode(mode == "tun" ? "proxy" : "tun");
        auto controller = make(test::scripted_engines(script_, tun_));
        QSignalSpy box(controller.get(), &AccelerationController::admin_rights_required);
        AccelerationController::override_admin_rights(admin);
        controller->on_mode_changed(mode);
        AccelerationController::override_admin_rights(true);
        QCOMPARE(controller->run_mode(), expected);
        QCOMPARE(box.count(), boxes);
        if (boxes)
            QVERIFY(box.at(0).at(0).toBool());  // the box offers system-proxy mode
        QCOMPARE(QString::fromStdString(load_config().value("run_mode", std::string())), expected);
        const bool logged = log_text(*controller).find("[模式]") != std::string::npos;
        QVERIFY(!logged);  // no session is open: the line is not kept
    }

    void tunStartWithoutRightsIsRefusedWithTheBox()
    {
        auto controller = make_tun_mode();
        AccelerationController& c = *controller;
        QSignalSpy box(&c, &AccelerationController::admin_rights_required);
        AccelerationController::override_admin_rights(false);
        const int generation = c.tun_health_generation();
        c.on_engine_toggled(true);
        QTRY_VERIFY(!c.transition_open());
        AccelerationController::override_admin_rights(true);
        QCOMPARE(box.count(), 1);
        QVERIFY(!box.at(0).at(0).toBool());
        QVERIFY(idle(c));
        QCOMPARE(c.tun_health_generation(), generation);
        QCOMPARE(tun_->preflights.load(), 0);
        QVERIFY(log_text(c).find("reason=start_failed_or_stopped") != std::string::npos);
    }

    void tunStartWalksItsPhasesAndAFailedPoolReturnsToIdle()
    {
        auto controller = make_tun_mode();
        AccelerationController& c = *controller;
        QStringList phases;
        connect(&c, &AccelerationController::changed, this, [&] {
            if (!c.startup_status().isEmpty() && (phases.isEmpty() || phases.back() != c.startup_status()))
                phases << c.startup_status();
        });
        tun_->pool_fails = true;
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(idle(c), 10000);
        QCOMPARE(phases, QStringList{brinova::tr("tun_preflighting")});
        QCOMPARE(notice_texts(),
                 QStringList{engine_notice_text(EngineNotice(NoticeKind::pool_listen_failed, {{"error", "scripted"}})) +
                             QLatin1Char('\n') + brinova::tr("error_pool_listen_failed")});
        QTRY_VERIFY(c.retired_pool_workers().empty());
        QVERIFY(log_text(c).find("reason=start_failed_or_stopped") != std::string::npos);

        // The next start reaches the kernel and the start-up probe.
        tun_->pool_fails = false;
        phases.clear();
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(c.tun_kernel_ready() && c.tun_health_worker(), 10000);
        QCOMPARE(c.state(), State::tun_starting);
        QVERIFY(c.engine_shown() && c.transition_open());
        QCOMPARE(phases, (QStringList{brinova::tr("tun_preflighting"), brinova::tr("tun_starting"),
                                      brinova::tr("tun_validating")}));
        QVERIFY(c.tun_health_deadline_timer()->isActive());
        wait_shutdown(c);
    }

    void exitWhileTunRunsClosesTheSessionAsAnExit()
    {
        auto controller = make_tun_mode();
        AccelerationController& c = *controller;
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(c.tun_kernel_ready(), 10000);
        tun_->let_go();
        wait_shutdown(c);
        QVERIFY(c._tun_settled());
        const std::string log = log_text(c);
        QVERIFY2(log.find("reason=application_exit") != std::string::npos, log.c_str());
        QVERIFY(log.find("reason=start_failed_or_stopped") == std::string::npos);
    }

    void rulesChangedWhileTunRunsAreAnnouncedOnce()
    {
        auto controller = make_tun_mode();
        AccelerationController& c = *controller;
        c.on_routing_rules_changed();  // idle: stored, nothing said
        QVERIFY(notices_.empty());
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(c.tun_kernel_ready(), 10000);
        c.on_routing_rules_changed();
        c.on_routing_rules_changed();
        QCOMPARE(notice_texts().count(brinova::tr("routing_restart_required")), 1);
        tun_->let_go();
        wait_shutdown(c);
    }

    void guiThreadKeepsRunningWhileTheSettingHangs()
    {
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        setting_->hold = true;
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(setting_->inside.load(), 5000);
        // The desktop's tool hangs; the GUI thread's loop still runs its events.
        bool ran = false;
        QTimer::singleShot(0, &c, [&] { ran = true; });
        QTRY_VERIFY(ran);
        QVERIFY(setting_->inside.load());
        QVERIFY(c.transition_open());
        setting_->hold = false;
        QTRY_VERIFY_WITH_TIMEOUT(proxy_running(c), 5000);
        wait_shutdown(c);
    }

    void shutdownWhileRunningStopsTheEngineAndSwitchesOff()
    {
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        c.on_engine_toggled(true);
        QTRY_VERIFY(proxy_running(c));
        QPointer<ProxyWorker> engine = c.proxy_worker();
        wait_shutdown(c);
        QVERIFY(!c.proxy_worker() && c.state() == State::idle);
        QVERIFY(!setting_->seen().back().enable);
        QVERIFY(log_text(c).find("reason=application_exit") != std::string::npos);
        QTRY_VERIFY(engine.isNull() || !engine->isRunning());
        for (QThread* thread : c.findChildren<QThread*>())
            QVERIFY2(!thread->isRunning(), qPrintable(thread->objectName()));
        // A second call does nothing.
        const auto changes = setting_->seen().size();
        c.shutdown_backend_workers();
        QTest::qWait(100);
        QCOMPARE(setting_->seen().size(), changes);
    }

    void shutdownDuringAStartEndsWithinItsWaits()
    {
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        script_->hold_start = true;
        c.on_engine_toggled(true);
        QTRY_VERIFY(c.proxy_worker() != nullptr);
        QPointer<ProxyWorker> engine = c.proxy_worker();
        wait_shutdown(c);
        QVERIFY(!c.proxy_worker() && c.state() == State::idle);
        QVERIFY(log_text(c).find("reason=application_exit") != std::string::npos);
        QTRY_VERIFY(engine.isNull() || !engine->isRunning());
        for (const auto& change : setting_->seen())
            QVERIFY(!change.enable);
    }

    void exitAfterTheApplicationLoopEndedStillRunsEveryStep()
    {
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        c.on_engine_toggled(true);
        QTRY_VERIFY(proxy_running(c));
        // What the about-to-quit handler does: the steps run in a loop of its own.
        c.finish_shutdown_before_exit();
        QVERIFY(c.shutdown_done());
        QVERIFY(!c.proxy_worker() && c.state() == State::idle);
        QVERIFY(!setting_->seen().back().enable);
        QVERIFY(log_text(c).find("reason=application_exit") != std::string::npos);
        QVERIFY(!c.system_proxy_thread() || !c.system_proxy_thread()->isRunning());
    }

    void shutdownLeavesAHungEngineRunningWithoutDestroyingIt()
    {
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        c.on_engine_toggled(true);
        QTRY_VERIFY(proxy_running(c));
        script_->ignore_stop = true;
        QPointer<ProxyWorker> engine = c.proxy_worker();
        QElapsedTimer clock;
        clock.start();
        wait_shutdown(c);
        QVERIFY(clock.elapsed() < 20000);
        QVERIFY(engine && engine->isRunning());
        QVERIFY(engine->parent() == nullptr);  // detached: the controller can go
        controller.reset();
        script_->ignore_stop = false;
        QTRY_VERIFY_WITH_TIMEOUT(engine.isNull(), 5000);
    }

    void shutdownRunsOnceAndClosesTheLogSession()
    {
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        c.log_store().start("proxy", {"eth0"});
        c.append_log("[错误] engine failure", true);
        QSignalSpy finished(&c, &AccelerationController::shutdown_finished);
        c.shutdown_backend_workers();
        QVERIFY(finished.wait(15000));
        c.append_log("after shutdown", true);
        c.shutdown_backend_workers();
        QTest::qWait(50);
        QCOMPARE(finished.count(), 1);
        const std::string text = log_text(c);
        QVERIFY(text.find("engine failure") != std::string::npos);
        QVERIFY(text.find("application_exit") != std::string::npos);
        QVERIFY(text.find("after shutdown") == std::string::npos);
    }

    void postedLinesFromOtherThreadsArriveWholeInOneBatch()
    {
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        c.log_store().start("tun", {});
        constexpr int kThreads = 4, kLines = 500;
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    c.post_log(QStringLiteral("[错误] writer %1 line %2 %3").arg(t).arg(i).arg(QString(40, 'x')), true);
            });
        }
        for (auto& w : writers)
            w.join();
        QCOMPARE(c.pending_log_lines(), kThreads * kLines);  // nothing written before the GUI turn
        QCoreApplication::processEvents();
        QCOMPARE(c.pending_log_lines(), 0);
        c.log_store().finish("stopped");
        std::istringstream lines(log_text(c));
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
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        c.log_store().start("tun", {});
        const int extra = 25;
        for (int i = 0; i < AccelerationController::kMaxPendingLogLines + extra; ++i)
            c.post_log(QStringLiteral("line %1").arg(i));
        QCOMPARE(c.pending_log_lines(), AccelerationController::kMaxPendingLogLines);
        QCoreApplication::processEvents();
        QCOMPARE(c.dropped_log_lines(), extra);
        QVERIFY(log_text(c).find("已略过 25 行") != std::string::npos);
    }

    // Quit right after failed TUN starts: each kind of thread given up (two
    // pools and managers, a probe of an earlier run, and the preflight the
    // shutdown's own TUN stop gives up) still runs when the shutdown begins
    // and ends while it waits for something else. Every step looks at the
    // lists as they are then, never at a thread already freed.
    void quitAfterAFailedTunStartWalksTheRetiredThreadsAsTheyAre()
    {
        // The probe of the last run ends last, so the shutdown waits for it
        // while the given-up threads end and are freed.
        int probes = 0;
        auto controller = make_tun_mode([&probes] { return ++probes == 2 ? 400 : 0; });
        AccelerationController& c = *controller;
        fail_a_tun_start(c);
        QCOMPARE(c.retired_pool_workers().size(), size_t(1));
        QCOMPARE(c.retired_tun_managers().size(), size_t(1));
        fail_a_tun_start(c);
        QCOMPARE(c.retired_pool_workers().size(), size_t(2));
        QCOMPARE(c.retired_tun_managers().size(), size_t(2));
        QCOMPARE(c.retired_tun_health_workers().size(), size_t(1));
        QVERIFY(c.tun_health_worker() && c.tun_health_worker()->isRunning());

        // A third start, still in its preflight when the user quits.
        tun_->preflight_waits = true;
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(c.tun_preflight_worker() && c.tun_preflight_worker()->isRunning(), 5000);

        QSignalSpy finished(&c, &AccelerationController::shutdown_finished);
        c.shutdown_backend_workers();
        QCOMPARE(c.retired_tun_preflight_workers().size(), size_t(1));
        tun_->let_go();
        QVERIFY(finished.wait(60000));
        // Every given-up thread was waited for until it ended, and none is left.
        QVERIFY(c.retired_pool_workers().empty());
        QVERIFY(c.retired_tun_managers().empty());
        QVERIFY(c.retired_tun_health_workers().empty());
        QVERIFY(c.retired_tun_preflight_workers().empty());
        for (QThread* thread : c.findChildren<QThread*>())
            QVERIFY2(!thread->isRunning(), thread->metaObject()->className());
        const std::string log = log_text(c);
        QVERIFY2(log.rfind("reason=application_exit") != std::string::npos, log.c_str());
    }

    // The TUN stop of the shutdown itself gives up a pool and a manager that do
    // not end within its short waits: they get the second stop and their waits
    // like every other given-up thread, and a manager's wait starts once its
    // force_kill has returned.
    void threadsGivenUpByTheShutdownsOwnTunStopAreWaitedFor()
    {
        auto controller = make_tun_mode();
        AccelerationController& c = *controller;
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(c.tun_kernel_ready(), 10000);
        QPointer<MultiPortProxyWorker> pool = c.pool_worker();
        QPointer<TunManager> manager = c.tun_manager();

        // The probe ends at once; the pool a while after the shutdown began;
        // the manager only once force_kill has run again, which takes longer
        // than the 5 s the manager's own wait allows.
        std::ofstream(tun_->release_file) << "go\n";
        tun_->manager_needs_kills = 2;
        QSignalSpy finished(&c, &AccelerationController::shutdown_finished);
        c.shutdown_backend_workers();
        QTRY_VERIFY_WITH_TIMEOUT(c.retired_tun_managers().size() == 1 && c.retired_pool_workers().size() == 1, 10000);
        tun_->kill_ms = 5500;
        QTimer::singleShot(1500, this, [this] { tun_->release = true; });
        QVERIFY(finished.wait(60000));
        QVERIFY(pool.isNull() || !pool->isRunning());
        QVERIFY(manager.isNull() || !manager->isRunning());
        QCOMPARE(tun_->kills.load(), 2);  // the teardown's and the shutdown's
    }

    // Without a manager yet (quit during the preflight), the sweep of a
    // left-over sing-box runs, and the shutdown waits for it to end.
    void emergencySweepIsWaitedFor()
    {
        settings_->set_run_mode(QStringLiteral("tun"));
        auto engines = test::scripted_engines(script_, tun_);
        std::atomic<bool> swept{false};
        engines.emergency_sweep = [&swept](std::chrono::milliseconds) {
            QThread::msleep(500);
            swept = true;
            return true;
        };
        auto controller = make(std::move(engines));
        AccelerationController& c = *controller;
        tun_->preflight_waits = true;
        c.on_engine_toggled(true);
        QTRY_VERIFY_WITH_TIMEOUT(c.tun_preflight_worker() != nullptr, 5000);
        QSignalSpy finished(&c, &AccelerationController::shutdown_finished);
        c.shutdown_backend_workers();
        tun_->let_go();
        QVERIFY(finished.wait(30000));
        QVERIFY(swept.load());
    }

    // A sweep whose kill fails leaves the routes alone.
    void emergencySweepRemovesRoutesOnlyAfterAKillThatWorked_data()
    {
        QTest::addColumn<int>("kill");  // TunCleanupOutcome::Status
        QTest::addColumn<bool>("routes");
        QTest::newRow("killed") << int(TunCleanupOutcome::Status::done) << true;
        QTest::newRow("timed out") << int(TunCleanupOutcome::Status::timed_out) << false;
        QTest::newRow("no tool") << int(TunCleanupOutcome::Status::tool_missing) << false;
        QTest::newRow("failed") << int(TunCleanupOutcome::Status::failed) << false;
    }
    void emergencySweepRemovesRoutesOnlyAfterAKillThatWorked()
    {
        QFETCH(int, kill);
        QFETCH(bool, routes);
        bool routes_run = false;
        const bool completed = emergency_tun_sweep(
            [kill] {
                TunCleanupOutcome outcome;
                outcome.status = TunCleanupOutcome::Status(kill);
                return outcome;
            },
            [&routes_run] {
                routes_run = true;
                return TunCleanupOutcome{};
            });
        QCOMPARE(routes_run, routes);
        QCOMPARE(completed, routes);
    }

    // A failure to close the log session at exit reaches the caller of the
    // exit clean-up (which reports it), after every other step has run.
    void failureToCloseTheLogAtExitReachesTheCaller()
    {
        auto controller = make_proxy_mode();
        AccelerationController& c = *controller;
        c.replace_log_store(std::make_unique<FailingLogStore>(home_->path() / "failing.log"));
        c.log_store().start("proxy", {"eth0"});
        bool thrown = false;
        try {
            c.finish_shutdown_before_exit();
        } catch (const std::exception& e) {
            thrown = QString::fromUtf8(e.what()).contains("full disk");
        }
        QVERIFY(thrown);
        QVERIFY(c.shutdown_done());
        QVERIFY(!c.system_proxy_thread()->isRunning());  // the steps after it ran
        // Reported once.
        c.finish_shutdown_before_exit();
    }
};

QTEST_GUILESS_MAIN(AccelerationControllerTest)
#include "acceleration_controller_qtest.moc"
