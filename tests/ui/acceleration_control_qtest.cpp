// The engine switch and system-proxy mode driven through the real window with
// a scripted engine (a ProxyWorker whose serving part follows a script) and a
// recording stand-in for the desktop proxy setting.
#include "support/temp_home.h"
#include "proxy_worker/proxy_worker.h"
#include "ui/i18n.h"
#include "ui/kit/push_button.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/switch_button.h"
#include "ui/kit/info_bar.h"
#include "ui/main_window.h"
#include "ui/pages/home_page.h"
#include "ui/pages/routing_page.h"
#include "ui/scan_worker.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/tools_page.h"
#include "utils/acceleration_log.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

using namespace brinova;
using namespace std::chrono_literals;

namespace {

// What the scripted engine does; shared with the test, read on the engine thread.
struct Script {
    std::atomic<bool> fail_listen{false};   // error_signal instead of started_ok
    std::atomic<bool> hold_start{false};    // started_ok only once released
    std::atomic<bool> ignore_stop{false};   // keeps running after stop() until released
    std::atomic<int> built{0};
    std::atomic<bool> last_weighted{false};
    std::optional<ScheduleWeights> last_weights;  // GUI thread only
};

class ScriptedEngine : public ProxyWorker {
public:
    ScriptedEngine(std::shared_ptr<Script> script, std::vector<SelectedNic> nics, int socks, int http, QObject* parent)
        : ProxyWorker(std::move(nics), "127.0.0.1", socks, http, false, std::nullopt, parent, options()),
          _script(std::move(script))
    {
    }

protected:
    static ProxyWorkerOptions options()
    {
        ProxyWorkerOptions o;
        o.if_index_lookup = [] { return std::map<std::string, unsigned>{}; };
        o.tracker = BlockedDomainHooks{};
        return o;
    }

    asio::awaitable<void> pause()
    {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }

    asio::awaitable<void> _serve() override
    {
        if (_script->fail_listen) {
            emit error_signal(QStringLiteral("无法监听 127.0.0.1:%1: 地址已被占用").arg(listen_port()));
            co_return;
        }
        while (_script->hold_start && !stop_requested())
            co_await pause();
        if (!stop_requested())
            emit started_ok(QStringLiteral("scripted"));
        while (!stop_requested())
            co_await pause();
        while (_script->ignore_stop)
            co_await pause();
    }
    void _on_stop_requested() override {}

private:
    std::shared_ptr<Script> _script;
};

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

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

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

}  // namespace

class AccelerationControlTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::TempHome> home_;
    std::shared_ptr<Script> script_;
    std::shared_ptr<ProxySetting> setting_;
    int logs_ = 0;

    std::unique_ptr<MainWindow> make_window()
    {
        std::unique_ptr<MainWindow> window(create_main_window());
        script_ = std::make_shared<Script>();
        setting_ = std::make_shared<ProxySetting>();
        make_factory_scripted(*window);
        auto setting = setting_;
        QThread* gui = QThread::currentThread();
        window->_system_proxy_setter = [setting, gui](bool enable, const std::string& socks, const std::string& http) {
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
        // The machine's own adapters stay out: the first scan ends, no more follow.
        window->_adapter_watch_timer->stop();
        for (int i = 0; i < 200 && window->scan_worker->isRunning(); ++i)
            QTest::qWait(10);
        QTest::qWait(20);
        // A log of this test's own.
        window->_acceleration_log = std::make_unique<AccelerationLogStore>(
            home_->path() / ("accel-" + std::to_string(++logs_) + ".log"));
        window->_run_mode = QStringLiteral("proxy");
        window->home_page->set_mode(QStringLiteral("proxy"));
        window->_app_config["socks_port"] = 23080;
        window->_app_config["http_port"] = 23081;
        give_adapters(*window, {{"eth0", "10.1.0.2"}, {"wlan0", "10.2.0.2"}});
        return window;
    }

    void make_factory_scripted(MainWindow& window)
    {
        auto script = script_;
        MainWindow* w = &window;
        window._proxy_worker_factory = [script, w](std::vector<SelectedNic> nics, int socks, int http, bool weighted,
                                                   std::optional<ScheduleWeights> weights) -> ProxyWorker* {
            ++script->built;
            script->last_weighted = weighted;
            script->last_weights = weights;
            return new ScriptedEngine(script, std::move(nics), socks, http, w);
        };
    }

    std::string log_text(MainWindow& window) { return read_file(window._acceleration_log->path()); }

    // The user flips the engine switch.
    static void flip(MainWindow& window, bool on) { emit window.home_page->engine_toggled(on); }

    static bool idle(MainWindow& w)
    {
        return !w._engine_transitioning && !w._is_boosting && !w.proxy_worker && !w.home_page->engine_running() &&
               !w.home_page->engine_busy();
    }

    static void wait_shutdown(MainWindow& window)
    {
        QSignalSpy finished(&window, &MainWindow::shutdown_finished);
        window.shutdown_backend_workers();
        if (!window._shutdown_done)
            QVERIFY(finished.wait(30000));
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        home_ = std::make_unique<test::TempHome>();
        MainWindow::override_tray_availability(true);
        MainWindow::override_admin_rights(true);
        // Scans find no adapter of the machine; each test names its own.
        ScanWorker::override_scanner([] { return AdapterScanResult{true, {}, ""}; });
    }
    void init() { QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova")).clear(); }
    void cleanupTestCase()
    {
        MainWindow::override_tray_availability(std::nullopt);
        MainWindow::override_admin_rights(std::nullopt);
        ScanWorker::override_scanner({});
    }

    void startAndStopWalkEveryStateAndPointTheSettingAtTheEngine()
    {
        auto window = make_window();
        MainWindow& w = *window;
        flip(w, true);
        // Transition open: switch busy, adapters and run mode locked, session open.
        QVERIFY(w._engine_transitioning);
        QVERIFY(w.home_page->engine_busy());
        QVERIFY(!w.home_page->engine_switch->isEnabled());
        QVERIFY(!w.home_page->adapter_controls_enabled());
        QVERIFY(!w.home_page->mode_segment->isEnabled());
        QVERIFY(w._acceleration_log->active());
        QCOMPARE(script_->built.load(), 0);  // the start runs from the event loop

        QTRY_VERIFY(w._is_boosting && !w._engine_transitioning);
        QCOMPARE(script_->built.load(), 1);
        QVERIFY(!script_->last_weighted && !script_->last_weights);
        auto changes = setting_->seen();
        QCOMPARE(changes.size(), size_t(1));
        QVERIFY(changes[0].enable);
        QCOMPARE(changes[0].socks, std::string("127.0.0.1:23080"));
        QCOMPARE(changes[0].http, std::string("127.0.0.1:23081"));
        QVERIFY(!changes[0].on_gui_thread);
        // Running: switch usable, pages locked, the run mode still locked.
        QVERIFY(w.home_page->engine_running() && w.home_page->engine_switch->isEnabled());
        QVERIFY(!w.home_page->mode_segment->isEnabled());
        QVERIFY(!w.routing_page->add_btn->isEnabled());  // locked in system-proxy mode
        QVERIFY(!w.tools_page->select_all_btn->isEnabled());
        QVERIFY(!w._blocked_domains_controls_enabled);

        flip(w, false);
        QVERIFY(w._engine_transitioning);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), 5000);
        QVERIFY(w._blocked_domains_controls_enabled);
        QVERIFY(w.routing_page->add_btn->isEnabled() && w.tools_page->select_all_btn->isEnabled());
        QVERIFY(w.home_page->mode_segment->isEnabled());
        QVERIFY(w.home_page->adapter_controls_enabled());
        QTRY_VERIFY(!w._acceleration_log->active());
        changes = setting_->seen();
        QVERIFY(changes.size() >= 2);
        QVERIFY(!changes.back().enable);  // the last word is off

        const std::string log = log_text(w);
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

    void weightedSchedulerPassesTheRowWeights()
    {
        auto window = make_window();
        window->home_page->set_weighted_scheduler(true);
        flip(*window, true);
        QTRY_VERIFY(window->_is_boosting && !window->_engine_transitioning);
        QVERIFY(script_->last_weighted);
        QVERIFY(script_->last_weights.has_value());
        QCOMPARE(*script_->last_weights, window->home_page->get_schedule_weights());
        wait_shutdown(*window);
    }

    void togglesDuringATransitionOrMatchingTheStateChangeNothing()
    {
        auto window = make_window();
        MainWindow& w = *window;
        // Off while nothing runs: no session, no transition.
        flip(w, false);
        QVERIFY(!w._engine_transitioning && !w._acceleration_log->active());

        script_->hold_start = true;
        flip(w, true);
        // A double click, and a stop asked while the engine is still starting:
        // both are dropped and the switch shows what really runs.
        flip(w, true);
        QTRY_VERIFY(w.proxy_worker != nullptr);
        flip(w, false);
        QTest::qWait(300);
        QCOMPARE(script_->built.load(), 1);
        QVERIFY(w._engine_transitioning);
        QVERIFY(w.home_page->engine_busy());
        QVERIFY(setting_->seen().empty());

        script_->hold_start = false;
        QTRY_VERIFY(w._is_boosting && !w._engine_transitioning);
        const auto before = setting_->seen().size();
        // On while running: nothing starts, no new session line.
        const std::string log_before = log_text(w);
        flip(w, true);
        QVERIFY(!w._engine_transitioning);
        QTest::qWait(200);
        QCOMPARE(setting_->seen().size(), before);
        QCOMPARE(log_text(w), log_before);
        wait_shutdown(w);
    }

    void startWithoutUsableAdapterIsRefusedAndClosesTheSession()
    {
        auto window = make_window();
        MainWindow& w = *window;
        give_adapters(w, {});
        flip(w, true);
        QTRY_VERIFY(!w._engine_transitioning);
        QVERIFY(idle(w));
        QCOMPARE(script_->built.load(), 0);
        QVERIFY(setting_->seen().empty());
        const std::string log = log_text(w);
        QVERIFY(log.find("selected_adapters=none") != std::string::npos);
        QVERIFY(log.find("reason=start_failed_or_stopped") != std::string::npos);
        QVERIFY(w.home_page->mode_segment->isEnabled());
    }

    void engineThatCannotBeBuiltEndsTheStartCleanly()
    {
        auto window = make_window();
        MainWindow& w = *window;
        w._proxy_worker_factory = [](std::vector<SelectedNic>, int, int, bool,
                                     std::optional<ScheduleWeights>) -> ProxyWorker* {
            throw std::runtime_error("no interface index for 10.1.0.2");
        };
        flip(w, true);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w) && !w._acceleration_log->active(), 5000);
        QVERIFY(w.home_page->mode_segment->isEnabled() && w.home_page->engine_switch->isEnabled());
        QVERIFY(w._blocked_domains_controls_enabled);
        const auto changes = setting_->seen();
        QCOMPARE(changes.size(), size_t(1));
        QVERIFY(!changes[0].enable);  // switched off for safety, never on
        const std::string log = log_text(w);
        QVERIFY2(log.find(utf8(mw_tr("log_start_exception", vals({{"error", "no interface index for 10.1.0.2"}})))) !=
                     std::string::npos,
                 log.c_str());
        QVERIFY(log.find("reason=start_failed_or_stopped") != std::string::npos);
        // The next start works.
        make_factory_scripted(w);
        flip(w, true);
        QTRY_VERIFY(w._is_boosting && !w._engine_transitioning);
        wait_shutdown(w);
    }

    void engineThatCannotListenEndsWithProxyErrorAndIdle()
    {
        auto window = make_window();
        MainWindow& w = *window;
        script_->fail_listen = true;
        flip(w, true);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), 5000);
        QTRY_VERIFY(!w._acceleration_log->active());
        // The setting was never pointed at the failed engine, only switched off.
        for (const auto& change : setting_->seen())
            QVERIFY(!change.enable);
        const std::string log = log_text(w);
        const auto error = log.find(utf8(mw_tr("log_error", vals({{"message", "无法监听 127.0.0.1:23080: 地址已被占用"}}))));
        const auto cleanup = log.find(utf8(mw_tr("log_start_failed_cleanup")));
        const auto end = log.find("reason=proxy_error");
        QVERIFY2(error != std::string::npos && cleanup != std::string::npos && end != std::string::npos, log.c_str());
        QVERIFY(error < cleanup && cleanup < end);
        // The `stopped` that follows leaves the closed session as it was.
        QVERIFY2(log.find(utf8(mw_tr("log_stopped", vals({{"message", "代理已停止"}})))) == std::string::npos, log.c_str());
        QVERIFY(log.find("reason=stopped") == std::string::npos);
        QVERIFY(w.home_page->engine_switch->isEnabled() && !w.home_page->engine_running());
        // The notice names the busy port and what to do; the system's words stay in the log.
        QStringList errors;
        for (auto* bar : w.findChildren<kit::InfoBar*>())
            if (bar->severity() == kit::InfoBarIcon::ERROR)
                errors << bar->content();
        QCOMPARE(errors, QStringList{brinova::tr("error_port_in_use", {{"ports", "23080"}})});
    }

    void settingThatCannotBeWrittenStopsTheEngine()
    {
        auto window = make_window();
        MainWindow& w = *window;
        setting_->fail_enable = true;
        flip(w, true);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), 5000);
        QTRY_VERIFY(!w._acceleration_log->active());
        const std::string log = log_text(w);
        QVERIFY2(log.find(utf8(mw_tr("log_proxy_enable_failed", vals({{"error", "no desktop proxy setting here"}})))) !=
                     std::string::npos,
                 log.c_str());
        QVERIFY(log.find("reason=stopped") != std::string::npos);
        QVERIFY(!setting_->seen().back().enable);
    }

    void engineThatDoesNotStopIsGivenUpAndKeptUntilItEnds()
    {
        auto window = make_window();
        MainWindow& w = *window;
        flip(w, true);
        QTRY_VERIFY(w._is_boosting && !w._engine_transitioning);
        script_->ignore_stop = true;
        QPointer<ProxyWorker> engine = w.proxy_worker;
        flip(w, false);
        QTRY_VERIFY_WITH_TIMEOUT(w._stop_fallback_timer->isActive(), 3000);
        // Six seconds after stop() the window gives the engine up.
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), 9000);
        QCOMPARE(w._retired_proxy_workers.size(), size_t(1));
        QVERIFY(w._retired_proxy_workers[0] == engine.data());
        QVERIFY(engine && engine->isRunning());
        QTRY_VERIFY(!w._acceleration_log->active());
        QVERIFY(log_text(w).find("reason=stop_timeout") != std::string::npos);

        // The user may start again at once, with a new engine.
        flip(w, true);
        QTRY_VERIFY(w._is_boosting && !w._engine_transitioning);
        QVERIFY(w.proxy_worker != engine.data());

        // The old one ends: it leaves the list and is freed; its `stopped` no
        // longer reaches the window, so the new run goes on.
        script_->ignore_stop = false;
        QTRY_VERIFY_WITH_TIMEOUT(engine.isNull(), 5000);
        QVERIFY(w._retired_proxy_workers.empty());
        QVERIFY(w._is_boosting && w.proxy_worker);
        w._cleanup_retired_proxy_worker(nullptr);  // a second removal is harmless
        wait_shutdown(w);
    }

    void runModeIsLockedWhileAnythingStartsStopsOrRuns()
    {
        auto window = make_window();
        MainWindow& w = *window;
        script_->hold_start = true;
        flip(w, true);
        emit w.home_page->mode_changed(QStringLiteral("tun"));
        QCOMPARE(w._run_mode, QStringLiteral("proxy"));
        QCOMPARE(w.home_page->stored_mode(), QStringLiteral("proxy"));
        script_->hold_start = false;
        QTRY_VERIFY(w._is_boosting && !w._engine_transitioning);
        emit w.home_page->mode_changed(QStringLiteral("tun"));
        QCOMPARE(w._run_mode, QStringLiteral("proxy"));
        wait_shutdown(w);
    }

    void modeChangeWhileIdleIsStored_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("admin");
        QTest::addColumn<QString>("expected");
        QTest::newRow("tun as admin") << "tun" << true << "tun";
        QTest::newRow("proxy") << "proxy" << true << "proxy";
        QTest::newRow("tun without rights falls back") << "tun" << false << "proxy";
    }
    void modeChangeWhileIdleIsStored()
    {
        QFETCH(QString, mode);
        QFETCH(bool, admin);
        QFETCH(QString, expected);
        MainWindow::override_admin_rights(admin);
        auto window = make_window();
        MainWindow& w = *window;
        w._run_mode = mode == "tun" ? "proxy" : "tun";
        w.home_page->set_mode(w._run_mode);
        w.home_page->mode_segment->setCurrentItem(mode);  // the user's pick
        MainWindow::override_admin_rights(true);
        QCOMPARE(w._run_mode, expected);
        QCOMPARE(w.home_page->stored_mode(), expected);
        QCOMPARE(QString::fromStdString(load_config().value("run_mode", std::string())), expected);
    }

    void tunStartWithoutACheckedAdapterIsRefused()
    {
        auto window = make_window();
        MainWindow& w = *window;
        w._run_mode = QStringLiteral("tun");
        w._checked_aliases.clear();
        int pools_built = 0;
        w._tun_pool_factory = [&pools_built](std::vector<SelectedNic>, bool, std::optional<ScheduleWeights>) {
            ++pools_built;
            return nullptr;
        };
        flip(w, true);
        QTRY_VERIFY(!w._engine_transitioning);
        QVERIFY(!w._tun_active && !w._tun_starting && !w.home_page->engine_running());
        QCOMPARE(script_->built.load(), 0);
        QCOMPARE(pools_built, 0);
        QVERIFY(w._tun_preflight_worker == nullptr);
        QVERIFY(log_text(w).find("reason=start_failed_or_stopped") != std::string::npos);
    }

    void exitWhileTunRunsClosesTheSessionAsAnExit()
    {
        auto window = make_window();
        MainWindow& w = *window;
        // TUN mode holds the system (as its own start leaves it).
        w._run_mode = QStringLiteral("tun");
        w._acceleration_log->start(utf8(MainWindow::_mode_label("tun")), {"eth0"});
        w._tun_active = true;
        wait_shutdown(w);
        QVERIFY(!w._tun_active && !w._tun_starting);
        const std::string log = log_text(w);
        QVERIFY2(log.find("reason=application_exit") != std::string::npos, log.c_str());
        QVERIFY(log.find("reason=start_failed_or_stopped") == std::string::npos);
    }

    void guiThreadKeepsRunningWhileTheSettingHangs()
    {
        auto window = make_window();
        MainWindow& w = *window;
        setting_->hold = true;
        flip(w, true);
        QTRY_VERIFY_WITH_TIMEOUT(setting_->inside.load(), 5000);
        // The desktop's tool hangs; the window's loop still runs its events.
        bool ran = false;
        QTimer::singleShot(0, &w, [&] { ran = true; });
        QTRY_VERIFY(ran);
        QVERIFY(setting_->inside.load());
        QVERIFY(w._engine_transitioning && w.home_page->engine_busy());
        setting_->hold = false;
        QTRY_VERIFY_WITH_TIMEOUT(w._is_boosting && !w._engine_transitioning, 5000);
        wait_shutdown(w);
    }

    void shutdownWhileRunningStopsTheEngineAndSwitchesOff()
    {
        auto window = make_window();
        MainWindow& w = *window;
        flip(w, true);
        QTRY_VERIFY(w._is_boosting && !w._engine_transitioning);
        QPointer<ProxyWorker> engine = w.proxy_worker;
        wait_shutdown(w);
        QVERIFY(!w.proxy_worker && !w._is_boosting);
        QVERIFY(!setting_->seen().back().enable);
        QVERIFY(log_text(w).find("reason=application_exit") != std::string::npos);
        QTRY_VERIFY(engine.isNull() || !engine->isRunning());
        for (QThread* thread : w.findChildren<QThread*>())
            QVERIFY2(!thread->isRunning(), qPrintable(thread->objectName()));
        // A second call does nothing.
        const auto changes = setting_->seen().size();
        w.shutdown_backend_workers();
        QTest::qWait(100);
        QCOMPARE(setting_->seen().size(), changes);
    }

    void shutdownDuringAStartEndsWithinItsWaits()
    {
        auto window = make_window();
        MainWindow& w = *window;
        script_->hold_start = true;
        flip(w, true);
        QTRY_VERIFY(w.proxy_worker != nullptr);
        QPointer<ProxyWorker> engine = w.proxy_worker;
        wait_shutdown(w);
        QVERIFY(!w.proxy_worker && !w._is_boosting);
        QVERIFY(log_text(w).find("reason=application_exit") != std::string::npos);
        QTRY_VERIFY(engine.isNull() || !engine->isRunning());
        for (const auto& change : setting_->seen())
            QVERIFY(!change.enable);
    }

    void exitAfterTheApplicationLoopEndedStillRunsEveryStep()
    {
        auto window = make_window();
        MainWindow& w = *window;
        flip(w, true);
        QTRY_VERIFY(w._is_boosting && !w._engine_transitioning);
        // What the about-to-quit handler does: the steps run in a loop of its own.
        w.finish_shutdown_before_exit();
        QVERIFY(w._shutdown_done);
        QVERIFY(!w.proxy_worker && !w._is_boosting);
        QVERIFY(!setting_->seen().back().enable);
        QVERIFY(log_text(w).find("reason=application_exit") != std::string::npos);
        QVERIFY(!w._system_proxy_thread || !w._system_proxy_thread->isRunning());
    }

    void shutdownLeavesAHungEngineRunningWithoutDestroyingIt()
    {
        auto window = make_window();
        MainWindow& w = *window;
        flip(w, true);
        QTRY_VERIFY(w._is_boosting && !w._engine_transitioning);
        script_->ignore_stop = true;
        QPointer<ProxyWorker> engine = w.proxy_worker;
        QElapsedTimer clock;
        clock.start();
        wait_shutdown(w);
        QVERIFY(clock.elapsed() < 20000);
        QVERIFY(engine && engine->isRunning());
        QVERIFY(engine->parent() == nullptr);  // detached: the window can go
        window.reset();
        script_->ignore_stop = false;
        QTRY_VERIFY_WITH_TIMEOUT(engine.isNull(), 5000);
    }
};

QTEST_MAIN(AccelerationControlTest)
#include "acceleration_control_qtest.moc"
