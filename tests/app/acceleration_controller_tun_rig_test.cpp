// TUN mode of acceleration control on the namespace rig, switch to switch: the real
// outbound pool on the rig's adapters, the sing-box configuration, the
// supervisor running the capture stand-in (it makes the TUN interface and its
// default route and sends traffic through the pool's channels), the start-up
// validation, the health watchdog on a test clock, and the ordered stop.

#include "app/acceleration_controller.h"
#include "app/i18n.h"
#include "app/settings.h"
#include "app/tun_connectivity_worker.h"
#include "app/window_text.h"
#include "proxy_worker/multi_port_proxy_worker.h"
#include "proxy_worker/pool_test_support.h"
#include "support/netns_rig.h"
#include "support/read_file.h"
#include "support/rig_process.h"
#include "support/temp_home.h"
#include "utils/network_utils.h"
#include "utils/singbox_config.h"
#include "utils/tun_manager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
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
    // Starts an hour past the clock's zero, so a time point left at its default value lies well in
    // the past instead of being equal to now.
    TunHealthWatch::Clock::time_point now = TunHealthWatch::Clock::time_point{} + 1h;
};

class TunModeOnRig : public ::testing::Test, protected test::PoolRigServers {
protected:
    void SetUp() override
    {
        BRINOVA_REQUIRE_NETNS_RIG();
        start_rig({"lan0", "wlan0"});
        // Comes before the adapter scan, which must list the rig's adapters by name, and is given
        // up last in TearDown.
        visit = std::make_unique<NamespaceVisit>(rig->pc());
        home = std::make_unique<test::TempHome>();
        exe = home->path() / "app" / "bin" / "sing-box";
        fs::create_directories(exe.parent_path());
        fs::copy_file(STAND_IN, exe);

        // This override is static and so outlives the controller; TearDown puts it back with
        // nullopt.
        AccelerationController::override_admin_rights(true);
        settings = std::make_unique<Settings>();
        settings->set_run_mode(QStringLiteral("tun"));
        // The user checked both of the rig's adapters, as the adapter scan lists them.
        const AdapterScanResult scan = scan_network_adapters();
        // A fatal failure here leaves SetUp without a controller. The test body is then skipped
        // but TearDown still runs, which is why TearDown checks what exists.
        ASSERT_TRUE(scan.success) << scan.message;
        for (const auto& a : rig->adapters()) {
            // Index, metric, gateway and state come from the live scan, while name, address and
            // resolvers come from the rig's plan. The adapter name joins the two, so an alias that
            // differs from the rig's name fails the test here.
            const auto found = std::find_if(scan.adapters.begin(), scan.adapters.end(),
                                            [&](const AdapterInfo& info) { return info.alias == a.name; });
            ASSERT_NE(found, scan.adapters.end()) << a.name;
            SelectedNic nic;
            nic.index = found->index;
            nic.name = a.name;
            nic.ip = a.address;
            nic.dns_servers = a.dns_servers;
            nic.iftype = a.name == "wlan0" ? 71 : 6;
            nic.is_ppp = found->is_ppp;
            nic.metric = found->metric;
            nic.is_auto = found->is_auto;
            nic.gateway = found->gateway();
            nic.connection_state = found->connection_state;
            selection.adapters.push_back(nic);
        }
        // The fallback resolver is the rig's too.
        settings->set_dns_server(QString::fromStdString(rig->adapter(0).dns_servers.at(0)));
        // Pool, manager, probe, proxy setting and clock are replaced. The foreign tunnel query and
        // the forced kill keep the struct's defaults, so the foreign tunnel test does not run
        // against a scripted answer.
        AccelerationEngines engines;
        engines.pool = [this](std::vector<SelectedNic> nics, bool use_weighted, std::optional<ScheduleWeights> weights,
                              QObject* parent) {
            // Only the rig's own resolvers answer; no public one is ever asked.
            MultiPortPoolOptions options;
            options.use_tracker = false;
            test::ask_only_own_resolvers(options, {rig->adapter(0).dns_servers.at(0)});
            // The ports passed here are the requested ones; the tests compare against
            // listen_ports() of the running pool instead of these constants.
            return new MultiPortProxyWorker(std::move(nics), "127.0.0.1", PORT_ETHERNET, PORT_WIFI, PORT_AGGREGATION,
                                            use_weighted, std::move(weights), parent, options);
        };
        engines.manager = [this](const QString& config, QObject* parent) {
            auto* m = new TunManager(config, parent);
            // Must point at the copy: the leftover checks and the PID comparison look for this
            // exact path.
            m->set_singbox_path(exe);
            return m;
        };
        // The probe fetches the rig's server: through the stand-in's tunnel,
        // which carries nothing, it fails; pinned to an adapter it connects.
        engines.probe = [this](std::vector<SelectedNic> adapters, int generation, bool startup, QObject* parent) {
            auto* probe = new TunConnectivityWorker(std::move(adapters), generation, startup, parent);
            const std::string server = test::NetnsRig::server_address();
            // Tunnel probe and physical check name the same server and port, so a failing probe
            // next to a working physical path points at the tunnel and not at the server.
            probe->probe_urls = {"http://" + server + ":" + std::to_string(where->port()) + "/"};
            probe->physical_endpoints = {{server, where->port()}};
            return probe;
        };
        // The desktop proxy setting is not part of TUN mode.
        engines.system_proxy = [](bool, const std::string&, const std::string&) {};
        // Reads the member at each call, so moving clock.now takes effect in a controller that is
        // already running.
        engines.clock = [this] { return clock.now; };
        // The selection is handed over as a function that copies the member when asked. The
        // controller also works on *settings by reference, so the settings must be destroyed after
        // it.
        controller = std::make_unique<AccelerationController>(*settings, [this] { return selection; }, nullptr,
                                                              std::move(engines));
        connect_notices();
    }

    void TearDown() override
    {
        if (controller) {
            controller->shutdown_backend_workers();
            // Waiting here runs the event loop, which the teardown needs to make progress. EXPECT
            // instead of ASSERT lets the remaining cleanup go on after a timeout.
            EXPECT_TRUE(QTest::qWaitFor([&] { return controller->shutdown_done(); }, 60000));
            EXPECT_TRUE(controller->_tun_settled());
            controller.reset();
        }
        settings.reset();
        AccelerationController::override_admin_rights(std::nullopt);
        // The path is still empty when SetUp ended before choosing it, and then there is nothing
        // to look for.
        if (!exe.empty()) {
            EXPECT_TRUE(processes_running(exe).empty()) << "a sing-box of ours is left";
        }
        // The home goes after the process check, because it holds the executable that check looks
        // for.
        home.reset();
        visit.reset();
    }

    void connect_notices()
    {
        // The lambda has no context object, so the connection ends with the controller. That is
        // enough because the list it appends to is destroyed later.
        QObject::connect(controller.get(), &AccelerationController::notice,
                         [this](const Notice& n) { shown.push_back(n.text); });
    }

    fs::path config_file() const { return home->path() / ".brinova" / "singbox-config.json"; }

    // The stand-in's behaviour for the next start.
    void control(const std::string& lines)
    {
        // Before the first start the directory may not exist yet, as the controller has had no
        // reason to write its configuration.
        fs::create_directories(config_file().parent_path());
        // The temporary stream truncates the old file and closes at the end of the statement, so
        // the new lines are on disk before the caller flips the switch, and nothing of an earlier
        // case remains.
        std::ofstream(config_file().string() + ".ctl") << lines;
    }

    std::string traffic_control(const std::string& extra = {}) const
    {
        // Gives one key=value pair per line, ending in a newline, so extra can be appended
        // directly and must bring its own line ends.
        return "make_tun=Brinova-Tun\nsocks_target=" + test::NetnsRig::server_address() + ":" +
               std::to_string(where->port()) + "\n" + extra;
    }

    bool running() const
    {
        // The state alone is not enough: a transition may still be open while it already reads
        // tun_running.
        return controller->state() == AccelerationController::State::tun_running && !controller->transition_open();
    }
    // Does not look at state(); expect_nothing_left() checks that separately once this holds.
    bool idle() const { return controller->_tun_settled() && !controller->transition_open(); }

    void switch_engine(bool on) { controller->on_engine_toggled(on); }

    // The texts of the notifications given so far.
    QStringList notifications() const { return shown; }

    // Asks the ip tool about the rig's PC namespace by name. A failure comes back as text, for
    // example "<exit 1>", so callers can test for a missing device and still print the result.
    std::string ip_show(const std::vector<std::string>& args) const
    {
        auto full = args;
        full.insert(full.begin(), {"-n", rig->pc()});
        const auto result = platform::run_process(platform::find_system_tool("ip"), full);
        return result.exit_code == 0 ? result.out : "<exit " + std::to_string(result.exit_code) + ">";
    }

    // Call it after idle() holds: apart from the process check, which gets ten seconds, the checks
    // look once and do not wait.
    void expect_nothing_left()
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return processes_running(exe).empty(); }, 10000));
        // rfind with position 0 is a starts-with test: ip exits with an error for a device that
        // does not exist, so the text must begin with "<exit".
        EXPECT_EQ(ip_show({"link", "show", "dev", "Brinova-Tun"}).rfind("<exit", 0), 0u);
        const auto routes = ip_show({"-4", "route", "show", "default"});
        EXPECT_EQ(routes.find("Brinova-Tun"), std::string::npos) << routes;
        // The teardown must take away its own default route and leave the physical one, or the
        // machine would be offline after switching off.
        EXPECT_NE(routes.find("dev lan0"), std::string::npos) << routes;
        EXPECT_EQ(controller->pool_worker(), nullptr);
        EXPECT_EQ(controller->tun_manager(), nullptr);
        EXPECT_FALSE(controller->engine_shown());
        EXPECT_EQ(controller->state(), AccelerationController::State::idle);
    }

    // Members are destroyed in reverse order, so controller, settings, home and namespace visit go
    // in the same order as in TearDown, even if that is cut short.
    std::unique_ptr<NamespaceVisit> visit;
    std::unique_ptr<test::TempHome> home;
    fs::path exe;
    TestClock clock;
    std::unique_ptr<Settings> settings;
    AccelerationController::Selection selection;
    QStringList shown;
    std::unique_ptr<AccelerationController> controller;
};

}  // namespace

TEST_F(TunModeOnRig, SwitchOnRunsThroughRealTrafficAndSwitchOffLeavesNothing)
{
    // The control file must be written before the switch, as it sets the behaviour for the start
    // that follows.
    control(traffic_control("socks_delay_ms=1700\nsocks_repeat_ms=1000\n"));
    settings->set_routing_rules(ordered_json::parse(R"([{"process_name": ["game"], "outbound": "nic_wifi"}])"));
    switch_engine(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return running(); }, 30000)) << notifications().join("; ").toStdString();
    EXPECT_TRUE(controller->engine_shown());
    EXPECT_TRUE(controller->tun_health_timer()->isActive());
    EXPECT_EQ(controller->tun_health_timer()->interval(), 30000);
    EXPECT_TRUE(notifications().contains(brinova::tr("tun_started")));
    // Completed by the pool's real traffic, not by the probe.
    const auto log = read_file(controller->log_store().path());
    // Two texts are accepted because the first upstream data may come during the settling period
    // of the kernel or after it, depending on timing.
    EXPECT_TRUE(log.find("[TUN][联网验证] 通过: 真实上游响应: ") != std::string::npos ||
                log.find("[TUN][联网验证] 通过: 内核稳定期间已收到真实上游数据") != std::string::npos)
        << log;

    // The file, byte for byte: the rules, the pool's ports and our own paths.
    auto options = singbox_config::BuildOptions::with_ports(controller->pool_worker()->listen_ports());
    options.app_process_path = ordered_json::array();
    for (const auto& p : controller->_app_process_paths())
        options.app_process_path.push_back(p);
    const auto expected = home->path() / "expected.json";
    // The expected file goes through the same builder and writer, so key order and formatting
    // count in the comparison too.
    ASSERT_TRUE(singbox_config::write_config(singbox_config::build_config(settings->routing_rules(), options), expected));
    EXPECT_EQ(read_file(config_file()), read_file(expected));
    EXPECT_NE(ip_show({"-4", "route", "show", "default"}).find("default dev Brinova-Tun"), std::string::npos);

    switch_engine(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 40000));
    expect_nothing_left();
    EXPECT_FALSE(controller->tun_health_timer()->isActive());
}

TEST_F(TunModeOnRig, CaptureProgramThatEndsRollsBackWithItsMessage)
{
    struct Case {
        const char* name;
        std::string control;
        bool wait_running_first;
        QString message;
    };
    // What the user reads: the supervisor's text with the exit code, then what to do.
    const QString exit_error = engine_notice_text(EngineNotice(NoticeKind::tun_kernel_exited, {{"code", "3"}})) +
                               QLatin1Char('\n') + brinova::tr("tun_kernel_exited");
    // Code 3 ends up in the expected message, so a lost or replaced exit code fails the match. In
    // the running cases the traffic delay of 1700 ms is well below the exit at 4000 ms, so that
    // validation can pass and running() can be seen before the program ends.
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
    // The cases share one controller, so the second and third also show that a new start works
    // after a rollback.
    for (const auto& c : cases) {
        control(c.control);
        switch_engine(true);
        if (c.wait_running_first) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return running(); }, 30000)) << c.name;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return notifications().contains(c.message); }, 30000))
            << c.name << ": " << notifications().join("; ").toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 40000)) << c.name;
        expect_nothing_left();
        // One notification for the failure: the supervisor's own stop that follows an error says nothing.
        QStringList failures = notifications();
        failures.removeAll(brinova::tr("tun_started"));
        // Comparing the whole list, not just looking for the message, catches a repeated or
        // additional notification as well.
        EXPECT_EQ(failures, QStringList{c.message}) << c.name;
        // The first two cases expect the same text. Without clearing, the second would find the
        // first one's message and stop waiting at once.
        shown.clear();
    }
}

TEST_F(TunModeOnRig, ForeignTunnelOnTheDefaultRouteRefusesTheStart)
{
    auto tunnel = rig->add_tun_in_pc("wireguard-home", "10.99.0.1/24");
    // Linux prefers the default route with the lowest metric, hence a small one here.
    rig->ip(rig->pc(), {"route", "add", "default", "dev", "wireguard-home", "metric", "5"});
    control(traffic_control());
    switch_engine(true);
    const QString refusal = brinova::tr("warn_foreign_tun_route", {{"name", QStringLiteral("wireguard-home")}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifications().contains(refusal); }, 20000))
        << notifications().join("; ").toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 10000));
    // control() wrote the .ctl file beside it and not this one, so if it exists the start got as
    // far as writing its configuration.
    EXPECT_FALSE(fs::exists(config_file())) << "nothing past the check ran";
    EXPECT_EQ(controller->pool_worker(), nullptr);
    EXPECT_FALSE(controller->engine_shown());
}

TEST_F(TunModeOnRig, ThreeFailedHealthChecksWithAWorkingPhysicalPathRollBack)
{
    // One round of traffic, then silence.
    const auto traffic = home->path() / "traffic.txt";
    // No repeat interval is given, unlike in the tests that keep traffic flowing, and the record
    // file lets the test see when the round is complete.
    control(traffic_control("socks_delay_ms=1700\nsocks_record=" + traffic.string() + "\n"));
    switch_engine(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return running(); }, 30000)) << notifications().join("; ").toStdString();
    // The whole round has been reported before the clock moves on.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto text = read_file(traffic);
        return std::count(text.begin(), text.end(), '\n') == 3;
    }, 20000));
    // Gives reports still on their way time to reach the controller. One handled after the clock
    // moves would be stamped with the new time and make the traffic look fresh.
    QTest::qWait(1000);
    const int generation = controller->tun_health_generation();

    for (int tick = 1; tick <= 3; ++tick) {
        // The steps add up: the silence is at least 61, 122 and 183 seconds at the three ticks,
        // without any real waiting.
        clock.now += 61s;  // the last real traffic is over a minute old
        // Fires the timer's own signal instead of waiting 30 seconds. With a direct connection the
        // handler has run when the call returns, so the health worker can be checked on the next
        // line.
        QMetaObject::invokeMethod(controller->tun_health_timer(), "timeout", Qt::DirectConnection);  // a tick
        ASSERT_NE(controller->tun_health_worker(), nullptr) << tick;
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller->tun_health_worker() == nullptr; }, 30000)) << tick;
        // After the third tick neither check would hold: the rollback is under way and resets the
        // failure count.
        if (tick < 3) {
            EXPECT_EQ(controller->tun_health_watch().failures(), tick);
            EXPECT_TRUE(running()) << tick;
        }
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifications().contains(brinova::tr("tun_watchdog_rollback")); }, 5000))
        << notifications().join("; ").toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 40000));
    // The generation is passed to each probe when it is built; a higher number after the rollback
    // sets later probes apart from those of the ended run.
    EXPECT_GT(controller->tun_health_generation(), generation);
    EXPECT_EQ(controller->tun_health_watch().failures(), 0);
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
        // Both conditions matter: the kernel counts as ready and the probe is still running, which
        // is the moment when either the probe or the deadline can decide.
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller->tun_kernel_ready() && controller->tun_health_worker(); }, 20000))
            << c.name << ": " << AccelerationController::state_name(controller->state()) << "; "
            << notifications().join("; ").toStdString();
        EXPECT_TRUE(controller->tun_health_deadline_timer()->isActive());
        EXPECT_EQ(controller->tun_health_deadline_timer()->interval(), 20000);
        if (c.deadline_first)
            QMetaObject::invokeMethod(controller->tun_health_deadline_timer(), "timeout", Qt::DirectConnection);
        const QString message = brinova::tr(c.message_key);
        ASSERT_TRUE(QTest::qWaitFor([&] { return notifications().contains(message); }, 20000))
            << c.name << ": " << notifications().join("; ").toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 40000)) << c.name;
        expect_nothing_left();
        // One notification means no "started" message came before the failure, and that the path
        // which lost the race, probe or deadline, added none of its own.
        EXPECT_EQ(notifications().size(), 1) << c.name << ": " << notifications().join("; ").toStdString();
        shown.clear();
    }
}

// The exit while TUN runs: the ordered shutdown waits, on the event loop,
// for the teardown, and nothing of the run is left.
TEST_F(TunModeOnRig, ShutdownWhileRunningEndsTheRunCompletely)
{
    control(traffic_control("socks_delay_ms=1700\nsocks_repeat_ms=1000\n"));
    switch_engine(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return running(); }, 30000));
    controller->shutdown_backend_workers();
    // No event loop has run since the call, so this shows that the shutdown returns at once
    // instead of blocking the caller.
    EXPECT_FALSE(controller->_tun_settled()) << "the teardown is under way, not waited for here";
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->shutdown_done(); }, 60000));
    EXPECT_TRUE(controller->_tun_settled());
    // Checked without a grace period, unlike in expect_nothing_left(): once shutdown_done() holds,
    // the process must already be gone.
    EXPECT_TRUE(processes_running(exe).empty());
    EXPECT_EQ(ip_show({"link", "show", "dev", "Brinova-Tun"}).rfind("<exit", 0), 0u);
    EXPECT_EQ(ip_show({"-4", "route", "show", "default"}).find("Brinova-Tun"), std::string::npos);
}

TEST_F(TunModeOnRig, DnsChangeWhileRunningRewritesTheFileAndKeepsTheKernel)
{
    control(traffic_control("socks_delay_ms=1700\nsocks_repeat_ms=1000\n"));
    switch_engine(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return running(); }, 30000));
    // Taken before the change and compared afterwards; a restarted kernel would show up as a
    // different PID.
    const auto pids = processes_running(exe);
    ASSERT_EQ(pids.size(), 1u);
    const auto before = read_file(config_file());

    // A DNS setting changes while running: a rule edited since the start
    // reaches the file, with the running pool's ports; sing-box keeps running.
    settings->set_routing_rules(ordered_json::parse(R"([{"process_name": ["late"], "outbound": "nic_ethernet"}])"));
    settings->set_dns_server(QString::fromStdString(rig->adapter(1).dns_servers.at(0)));
    settings->set_doh_provider(QStringLiteral("alidns"));
    // Read without running the event loop in between, so the rewrite must be finished by the time
    // the setters return.
    const auto after = read_file(config_file());
    EXPECT_NE(after, before);
    EXPECT_NE(after.find("\"late\""), std::string::npos);
    const auto doc = ordered_json::parse(after);
    std::map<std::string, int> ports;
    for (const auto& o : doc.at("outbounds"))
        if (o.at("type") == "socks")
            ports[o.at("tag").get<std::string>()] = o.at("server_port").get<int>();
    // Comparing whole maps checks tags as well as ports: a missing, additional or renamed SOCKS
    // outbound fails just like a wrong port.
    EXPECT_EQ(ports, controller->pool_worker()->listen_ports());
    EXPECT_EQ(after.find("alidns"), std::string::npos) << "the DNS settings are not part of the file";
    EXPECT_EQ(processes_running(exe), pids);
    EXPECT_TRUE(running());
}

int main(int argc, char** argv)
{
    // The test list is read without the test's environment too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Must exist before the tests run, because timers, queued signals and the qWaitFor() loops
    // depend on the application's event handling.
    QCoreApplication app(argc, argv);
    // Moves Qt's standard locations to test directories, so the user's real settings and data are
    // not touched through them.
    QStandardPaths::setTestModeEnabled(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
