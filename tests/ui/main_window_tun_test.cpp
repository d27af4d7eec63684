// TUN mode of the main window on the namespace rig, switch to switch: the real
// outbound pool on the rig's adapters, the sing-box configuration, the
// supervisor running the capture stand-in (it makes the TUN interface and its
// default route and sends traffic through the pool's channels), the start-up
// validation, the health watchdog on a test clock, and the ordered stop.

#include "proxy_worker/multi_port_proxy_worker.h"
#include "proxy_worker/pool_test_support.h"
#include "support/netns_rig.h"
#include "support/read_file.h"
#include "support/rig_process.h"
#include "support/temp_home.h"
#include "ui/i18n.h"
#include "ui/kit/info_bar.h"
#include "ui/kit/switch_button.h"
#include "ui/main_window.h"
#include "ui/pages/home_page.h"
#include "ui/tun_connectivity_worker.h"
#include "utils/singbox_config.h"
#include "utils/tun_manager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>
#include <QTimer>
#include <QtCore/qtestsupport_core.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace brinova;
using namespace std::chrono_literals;

namespace {

using brinova::test::read_file;

using brinova::test::processes_running;
using brinova::test::NamespaceVisit;

const fs::path STAND_IN = fs::path(BRINOVA_TEST_BIN_DIR) / "fake_singbox";

// A monotonic clock the test moves by hand.
struct TestClock {
    TunHealthWatch::Clock::time_point now = TunHealthWatch::Clock::time_point{} + 1h;
};

class TunModeOnRig : public ::testing::Test, protected test::PoolRigServers {
protected:
    void SetUp() override
    {
        BRINOVA_REQUIRE_NETNS_RIG();
        start_rig({"lan0", "wlan0"});
        visit = std::make_unique<NamespaceVisit>(rig->pc());
        home = std::make_unique<test::TempHome>();
        exe = home->path() / "app" / "bin" / "sing-box";
        fs::create_directories(exe.parent_path());
        fs::copy_file(STAND_IN, exe);

        MainWindow::override_admin_rights(true);
        window.reset(create_main_window());
        window->_run_mode = QStringLiteral("tun");
        // The window's own scan finds the rig's adapters; the user checks both.
        const auto scanned = [&](const std::string& name) {
            return std::any_of(window->_adapters.begin(), window->_adapters.end(),
                               [&](const AdapterInfo& a) { return a.alias == name; });
        };
        ASSERT_TRUE(QTest::qWaitFor([&] { return scanned("lan0") && scanned("wlan0"); }, 20000));
        for (const auto& a : rig->adapters())
            window->_checked_aliases.insert(QString::fromStdString(a.name));
        // The fallback resolver is the rig's too.
        window->_app_config["dns_server"] = rig->adapter(0).dns_servers.at(0);
        window->_tun_pool_factory = [this](std::vector<SelectedNic> nics, bool use_weighted,
                                           std::optional<ScheduleWeights> weights) {
            for (auto& n : nics) {
                n.iftype = n.name == "wlan0" ? 71 : 6;
                for (const auto& a : rig->adapters())
                    if (a.name == n.name)
                        n.dns_servers = a.dns_servers;
            }
            // Only the rig's own resolvers answer; no public one is ever asked.
            MultiPortPoolOptions options;
            options.use_tracker = false;
            test::ask_only_own_resolvers(options, {rig->adapter(0).dns_servers.at(0)});
            return new MultiPortProxyWorker(std::move(nics), "127.0.0.1", PORT_ETHERNET, PORT_WIFI, PORT_AGGREGATION,
                                            use_weighted, std::move(weights), window.get(), options);
        };
        window->_tun_manager_factory = [this](const QString& config) {
            auto* m = new TunManager(config, window.get());
            m->set_singbox_path(exe);
            return m;
        };
        // The probe fetches the rig's server: through the stand-in's tunnel,
        // which carries nothing, it fails; pinned to an adapter it connects.
        window->_tun_probe_factory = [this](std::vector<SelectedNic> adapters, int generation, bool startup) {
            auto* probe = new TunConnectivityWorker(std::move(adapters), generation, startup, window.get());
            const std::string server = test::NetnsRig::server_address();
            probe->probe_urls = {"http://" + server + ":" + std::to_string(where->port()) + "/"};
            probe->physical_endpoints = {{server, where->port()}};
            return probe;
        };
        window->_tun_health_watch = TunHealthWatch([this] { return clock.now; });
    }

    void TearDown() override
    {
        if (window) {
            if (!window->_tun_settled())
                window->_stop_tun_mode();
            EXPECT_TRUE(QTest::qWaitFor([&] { return window->_tun_settled(); }, 40000));
            window->shutdown_backend_workers();
            QTest::qWaitFor([&] { return window->_shutdown_done; }, 60000);
            window.reset();
        }
        MainWindow::override_admin_rights(std::nullopt);
        if (!exe.empty())
            EXPECT_TRUE(processes_running(exe).empty()) << "a sing-box of ours is left";
        home.reset();
        visit.reset();
    }

    fs::path config_file() const { return home->path() / ".brinova" / "singbox-config.json"; }

    // The stand-in's behaviour for the next start.
    void control(const std::string& lines)
    {
        fs::create_directories(config_file().parent_path());
        std::ofstream(config_file().string() + ".ctl") << lines;
    }

    std::string traffic_control(const std::string& extra = {}) const
    {
        return "make_tun=Brinova-Tun\nsocks_target=" + test::NetnsRig::server_address() + ":" +
               std::to_string(where->port()) + "\n" + extra;
    }

    bool running() const { return window->_tun_active && !window->_tun_starting && !window->_engine_transitioning; }
    bool idle() const { return window->_tun_settled() && !window->_engine_transitioning; }

    void switch_engine(bool on)
    {
        window->home_page->engine_switch->setChecked(on);  // emits engine_toggled as a click would
    }

    // The texts of the notifications shown so far.
    QStringList notifications() const
    {
        QStringList texts;
        for (auto* bar : window->findChildren<kit::InfoBar*>())
            texts << bar->content();
        return texts;
    }

    std::string ip_show(const std::vector<std::string>& args) const
    {
        auto full = args;
        full.insert(full.begin(), {"-n", rig->pc()});
        const auto result = platform::run_process(platform::find_system_tool("ip"), full);
        return result.exit_code == 0 ? result.out : "<exit " + std::to_string(result.exit_code) + ">";
    }

    void expect_nothing_left()
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return processes_running(exe).empty(); }, 10000));
        EXPECT_EQ(ip_show({"link", "show", "dev", "Brinova-Tun"}).rfind("<exit", 0), 0u);
        const auto routes = ip_show({"-4", "route", "show", "default"});
        EXPECT_EQ(routes.find("Brinova-Tun"), std::string::npos) << routes;
        EXPECT_NE(routes.find("dev lan0"), std::string::npos) << routes;
        EXPECT_EQ(window->_pool_worker, nullptr);
        EXPECT_EQ(window->_tun_manager, nullptr);
        EXPECT_FALSE(window->home_page->engine_switch->isChecked());
        EXPECT_TRUE(window->home_page->engine_switch->isEnabled());
    }

    std::unique_ptr<NamespaceVisit> visit;
    std::unique_ptr<test::TempHome> home;
    fs::path exe;
    TestClock clock;
    std::unique_ptr<MainWindow> window;
};

}  // namespace

TEST_F(TunModeOnRig, SwitchOnRunsThroughRealTrafficAndSwitchOffLeavesNothing)
{
    control(traffic_control("socks_delay_ms=1700\nsocks_repeat_ms=1000\n"));
    window->_routing_rules = ordered_json::parse(R"([{"process_name": ["game"], "outbound": "nic_wifi"}])");
    switch_engine(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return running(); }, 30000)) << notifications().join("; ").toStdString();
    EXPECT_TRUE(window->home_page->engine_switch->isChecked());
    EXPECT_TRUE(window->_tun_health_timer->isActive());
    EXPECT_EQ(window->_tun_health_timer->interval(), 30000);
    EXPECT_TRUE(notifications().contains(brinova::tr("tun_started")));
    // Completed by the pool's real traffic, not by the probe.
    const auto log = read_file(window->_acceleration_log->path());
    EXPECT_TRUE(log.find("[TUN][联网验证] 通过: 真实上游响应: ") != std::string::npos ||
                log.find("[TUN][联网验证] 通过: 内核稳定期间已收到真实上游数据") != std::string::npos)
        << log;

    // The file, byte for byte: the rules, the pool's ports and our own paths.
    auto options = singbox_config::BuildOptions::with_ports(window->_pool_worker->listen_ports());
    options.app_process_path = ordered_json::array();
    for (const auto& p : window->_app_process_paths())
        options.app_process_path.push_back(p);
    const auto expected = home->path() / "expected.json";
    ASSERT_TRUE(singbox_config::write_config(singbox_config::build_config(window->_routing_rules, options), expected));
    EXPECT_EQ(read_file(config_file()), read_file(expected));
    EXPECT_NE(ip_show({"-4", "route", "show", "default"}).find("default dev Brinova-Tun"), std::string::npos);

    switch_engine(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 40000));
    expect_nothing_left();
    EXPECT_FALSE(window->_tun_health_timer->isActive());
}

TEST_F(TunModeOnRig, CaptureProgramThatEndsRollsBackWithItsMessage)
{
    struct Case {
        const char* name;
        std::string control;
        bool wait_running_first;
        QString message;
    };
    // What the user reads: what happened and what to do, not the exit code.
    const QString exit_error = brinova::tr("tun_kernel_exited");
    const std::vector<Case> cases = {
        // Ends before it counts as started.
        {"during the start", "make_tun=Brinova-Tun\nrun_exit_after_ms=600\nrun_exit_code=3\n", false, exit_error},
        // Ends once acceleration runs.
        {"while running", traffic_control("socks_delay_ms=1700\nrun_exit_after_ms=4000\nrun_exit_code=3\n"), true,
         exit_error},
        // Ends cleanly, unasked: no error text comes, the stop itself is the news.
        {"cleanly while running", traffic_control("socks_delay_ms=1700\nrun_exit_after_ms=4000\nrun_exit_code=0\n"),
         true, brinova::tr("tun_unexpected_stop")},
    };
    for (const auto& c : cases) {
        control(c.control);
        switch_engine(true);
        if (c.wait_running_first)
            ASSERT_TRUE(QTest::qWaitFor([&] { return running(); }, 30000)) << c.name;
        ASSERT_TRUE(QTest::qWaitFor([&] { return notifications().contains(c.message); }, 30000))
            << c.name << ": " << notifications().join("; ").toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 40000)) << c.name;
        expect_nothing_left();
        // One notification for the failure: the supervisor's own stop that follows an error says nothing.
        QStringList failures = notifications();
        failures.removeAll(brinova::tr("tun_started"));
        EXPECT_EQ(failures, QStringList{c.message}) << c.name;
        for (auto* bar : window->findChildren<kit::InfoBar*>())
            delete bar;
    }
}

TEST_F(TunModeOnRig, ForeignTunnelOnTheDefaultRouteRefusesTheStart)
{
    auto tunnel = rig->add_tun_in_pc("wireguard-home", "10.99.0.1/24");
    rig->ip(rig->pc(), {"route", "add", "default", "dev", "wireguard-home", "metric", "5"});
    control(traffic_control());
    switch_engine(true);
    const QString refusal = brinova::tr("warn_foreign_tun_route", {{"name", QStringLiteral("wireguard-home")}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifications().contains(refusal); }, 20000))
        << notifications().join("; ").toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 10000));
    EXPECT_FALSE(fs::exists(config_file())) << "nothing past the check ran";
    EXPECT_EQ(window->_pool_worker, nullptr);
    EXPECT_FALSE(window->home_page->engine_switch->isChecked());
}

TEST_F(TunModeOnRig, ThreeFailedHealthChecksWithAWorkingPhysicalPathRollBack)
{
    // One round of traffic, then silence.
    const auto traffic = home->path() / "traffic.txt";
    control(traffic_control("socks_delay_ms=1700\nsocks_record=" + traffic.string() + "\n"));
    switch_engine(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return running(); }, 30000)) << notifications().join("; ").toStdString();
    // The whole round has been reported before the clock moves on.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto text = read_file(traffic);
        return std::count(text.begin(), text.end(), '\n') == 3;
    }, 20000));
    QTest::qWait(1000);
    const int generation = window->_tun_health_generation;

    for (int tick = 1; tick <= 3; ++tick) {
        clock.now += 61s;  // the last real traffic is over a minute old
        QMetaObject::invokeMethod(window->_tun_health_timer, "timeout", Qt::DirectConnection);  // a tick
        ASSERT_NE(window->_tun_health_worker, nullptr) << tick;
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->_tun_health_worker == nullptr; }, 30000)) << tick;
        if (tick < 3) {
            EXPECT_EQ(window->_tun_health_watch.failures(), tick);
            EXPECT_TRUE(running()) << tick;
        }
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifications().contains(brinova::tr("tun_watchdog_rollback")); }, 5000))
        << notifications().join("; ").toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 40000));
    EXPECT_GT(window->_tun_health_generation, generation);
    EXPECT_EQ(window->_tun_health_watch.failures(), 0);
    expect_nothing_left();
}

// Without real traffic the start-up validation decides: the probe through
// the tunnel fails, or its deadline passes first; either way TUN rolls back.
TEST_F(TunModeOnRig, StartupValidationWithoutTrafficRollsBack)
{
    struct Case {
        const char* name;
        bool deadline_first;
        const char* message_key;
    };
    const std::vector<Case> cases = {
        {"the probe fails", false, "tun_validation_failed"},
        {"the deadline passes", true, "tun_validation_timeout"},
    };
    for (const auto& c : cases) {
        control("make_tun=Brinova-Tun\n");
        switch_engine(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->_tun_kernel_ready && window->_tun_health_worker; }, 20000))
            << c.name;
        EXPECT_TRUE(window->_tun_health_deadline_timer->isActive());
        EXPECT_EQ(window->_tun_health_deadline_timer->interval(), 20000);
        if (c.deadline_first)
            QMetaObject::invokeMethod(window->_tun_health_deadline_timer, "timeout", Qt::DirectConnection);
        const QString message = brinova::tr(c.message_key);
        ASSERT_TRUE(QTest::qWaitFor([&] { return notifications().contains(message); }, 20000))
            << c.name << ": " << notifications().join("; ").toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 40000)) << c.name;
        expect_nothing_left();
        EXPECT_EQ(notifications().size(), 1) << c.name << ": " << notifications().join("; ").toStdString();
        for (auto* bar : window->findChildren<kit::InfoBar*>())
            delete bar;
    }
}

// The exit while TUN runs: the ordered shutdown waits, on the event loop,
// for the teardown, and nothing of the run is left.
TEST_F(TunModeOnRig, ShutdownWhileRunningEndsTheRunCompletely)
{
    control(traffic_control("socks_delay_ms=1700\nsocks_repeat_ms=1000\n"));
    switch_engine(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return running(); }, 30000));
    window->shutdown_backend_workers();
    EXPECT_FALSE(window->_tun_settled()) << "the teardown is under way, not waited for here";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_shutdown_done; }, 60000));
    EXPECT_TRUE(window->_tun_settled());
    EXPECT_TRUE(processes_running(exe).empty());
    EXPECT_EQ(ip_show({"link", "show", "dev", "Brinova-Tun"}).rfind("<exit", 0), 0u);
    EXPECT_EQ(ip_show({"-4", "route", "show", "default"}).find("Brinova-Tun"), std::string::npos);
}

TEST_F(TunModeOnRig, DnsChangeWhileRunningRewritesTheFileAndKeepsTheKernel)
{
    control(traffic_control("socks_delay_ms=1700\nsocks_repeat_ms=1000\n"));
    switch_engine(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return running(); }, 30000));
    const auto pids = processes_running(exe);
    ASSERT_EQ(pids.size(), 1u);
    const auto before = read_file(config_file());

    // A DNS setting changes while running: a rule edited since the start
    // reaches the file, with the running pool's ports; sing-box keeps running.
    window->_routing_rules = ordered_json::parse(R"([{"process_name": ["late"], "outbound": "nic_ethernet"}])");
    window->_on_dns_changed(QString::fromStdString(rig->adapter(1).dns_servers.at(0)), QStringLiteral("alidns"));
    const auto after = read_file(config_file());
    EXPECT_NE(after, before);
    EXPECT_NE(after.find("\"late\""), std::string::npos);
    const auto doc = ordered_json::parse(after);
    std::map<std::string, int> ports;
    for (const auto& o : doc.at("outbounds"))
        if (o.at("type") == "socks")
            ports[o.at("tag").get<std::string>()] = o.at("server_port").get<int>();
    EXPECT_EQ(ports, window->_pool_worker->listen_ports());
    EXPECT_EQ(after.find("alidns"), std::string::npos) << "the DNS settings are not part of the file";
    EXPECT_EQ(processes_running(exe), pids);
    EXPECT_TRUE(running());
}

int main(int argc, char** argv)
{
    // The test list is read without the test's environment too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
