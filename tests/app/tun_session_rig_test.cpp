// One TUN run with the real parts on the namespace rig: the outbound pool on
// the rig's adapters, the sing-box configuration written from its ports, the
// supervisor running the capture stand-in (which creates the TUN interface and
// its default route, then sends traffic through each channel), and the ordered
// stop that leaves nothing behind.

#include "proxy_worker/multi_port_proxy_worker.h"
#include "proxy_worker/pool_test_support.h"
#include "support/netns_rig.h"
#include "support/read_file.h"
#include "support/rig_process.h"
#include "app/tun_config_writer.h"
#include "app/tun_teardown.h"
#include "utils/tun_manager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtCore/qtestsupport_core.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using namespace brinova;
using namespace std::chrono_literals;

namespace {

using brinova::test::read_file;

using brinova::test::processes_running;
using brinova::test::NamespaceVisit;

// The program run in place of sing-box, found in the directory that the build passes in as a
// macro.
const fs::path STAND_IN = fs::path(BRINOVA_TEST_BIN_DIR) / "fake_singbox";

// Every event of the run in the order it happened, from any thread.
class Timeline {
public:
    void add(const std::string& event)
    {
        // Events arrive from the pool's and the supervisor's threads as well as from the test, so
        // access to the list is locked.
        std::lock_guard lock(_mutex);
        _events.push_back(event);
    }
    // Index of the first event that starts with `prefix`, or -1.
    int index(const std::string& prefix) const
    {
        std::lock_guard lock(_mutex);
        // Prefix matching lets callers leave out variable parts such as a pid. The first match
        // wins, so "kill" finds the entry "kill" although "killed" begins the same way.
        for (std::size_t i = 0; i < _events.size(); ++i)
            if (_events[i].rfind(prefix, 0) == 0)
                return static_cast<int>(i);
        return -1;
    }
    bool wait_for(const std::string& prefix, std::chrono::milliseconds limit = 20s) const
    {
        // Waits while still processing events, so queued signals and timers of the main thread
        // keep running. index takes the lock anew at each look, which leaves add free to work in
        // between.
        return QTest::qWaitFor([&] { return index(prefix) >= 0; }, static_cast<int>(limit.count()));
    }
    std::string dump() const
    {
        std::lock_guard lock(_mutex);
        std::string out;
        for (const auto& e : _events)
            out += e.substr(0, 200) + "\n";
        return out;
    }

private:
    // Mutable because the const readers must lock it too.
    mutable std::mutex _mutex;
    std::vector<std::string> _events;
};

// Holds one run on the rig: a scratch directory, the pool, the supervisor and the timeline they
// report to. SetUp builds the pool without starting it; a test then calls
// start_pool_and_write_config, start_manager and tear_down_session in that order, since the
// configuration needs the pool's ports and the supervisor needs the configuration. TearDown ends
// whatever a failed test left running.
class TunSessionOnRig : public ::testing::Test, protected test::PoolRigServers {
protected:
    void SetUp() override
    {
        BRINOVA_REQUIRE_NETNS_RIG();
        start_rig({"lan0", "wlan0"});
        visit = std::make_unique<NamespaceVisit>(rig->pc());

        // mkdtemp replaces the six X in place, so it needs a writable string and not a constant.
        std::string tmpl = (fs::temp_directory_path() / "brinova-tunrig-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        exe = root / "app" / "bin" / "sing-box";
        fs::create_directories(exe.parent_path());
        // The copy lies in a directory of this run alone, so looking for processes by its path
        // does not find a sing-box started from elsewhere.
        fs::copy_file(STAND_IN, exe);
        own.executable = root / "app" / "Brinova";
        own.launch_path = own.executable.string();

        const std::vector<SelectedNic> nics = rig_nics();
        MultiPortPoolOptions options;
        test::ask_only_own_resolvers(options);
        options.use_tracker = false;
        // The product's own channel ports: the rig's loopback has them free.
        pool = new MultiPortProxyWorker(nics, "127.0.0.1", PORT_ETHERNET, PORT_WIFI, PORT_AGGREGATION, false,
                                        std::nullopt, nullptr, options);
        // A lambda connected without a receiver object runs directly in the thread that emits.
        // Events are therefore noted at the moment they happen, which the order checks rely on.
        QObject::connect(pool, &EngineRuntime::started_ok, [this](const QString& t) { timeline.add("pool started " + t.toStdString()); });
        QObject::connect(pool, &EngineRuntime::error_signal, [this](const QString& t) { timeline.add("pool error " + t.toStdString()); });
        QObject::connect(pool, &MultiPortProxyWorker::connectivity_signal,
                         [this](const QString& t) { timeline.add("pool traffic " + t.toStdString()); });
        // The beginning of the pool's stop is recognised by its log text. If that wording changes,
        // "pool stopping" never enters the timeline and the order checks fail.
        QObject::connect(pool, &EngineRuntime::log_signal, [this](const QString& t) {
            if (t.startsWith(QString::fromUtf8("[出站池] 收到停止指令")))
                timeline.add("pool stopping");
        });
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp was cut short, so each part is checked before
        // it is used.
        if (manager) {
            manager->stop();
            // A QThread must not be destroyed while it runs, hence the wait between stop and
            // delete.
            manager->wait(20000);
            manager->force_kill();
            delete manager;
        }
        if (pool) {
            pool->stop();
            pool->wait(10000);
            delete pool;
        }
        if (!root.empty()) {
            // Has to be looked up before the directory is removed, and after force_kill has had
            // its chance to end the child.
            EXPECT_TRUE(processes_running(exe).empty()) << "a sing-box of ours is left";
            fs::remove_all(root);
        }
        visit.reset();
    }

    // Starts the pool and writes the configuration from its actual ports.
    fs::path start_pool_and_write_config(const std::string& control)
    {
        // listen_ports() is read only once "pool started" has been seen.
        pool->start();
        EXPECT_TRUE(timeline.wait_for("pool started")) << timeline.dump();
        std::vector<QString> errors;
        EXPECT_TRUE(tun_config::regenerate_singbox_config(
            ordered_json::array(), pool->listen_ports(), [&](const QString& e) { errors.push_back(e); },
            root / "home" / ".brinova", own));
        EXPECT_TRUE(errors.empty());
        const auto config = root / "home" / ".brinova" / "singbox-config.json";
        std::ofstream(config.string() + ".ctl") << control;
        return config;
    }

    void start_manager(const fs::path& config)
    {
        manager = new TunManager(QString::fromStdString(config.string()));
        manager->set_singbox_path(exe);
        // Connected before start, so that an early "kernel started" or error is not lost.
        QObject::connect(manager, &EngineRuntime::started_ok, [this](const QString& t) { timeline.add("kernel started " + t.toStdString()); });
        QObject::connect(manager, &EngineRuntime::error_signal, [this](const QString& t) { timeline.add("kernel error " + t.toStdString()); });
        QObject::connect(manager, &EngineRuntime::stopped, [this](const QString&) { timeline.add("kernel stopped"); });
        manager->start();
    }

    // Runs the teardown to its end; the order of its steps goes to the timeline.
    void tear_down_session(TunTeardown::Limits limits, bool* manager_running_at_kill = nullptr)
    {
        // Never deleted here: the teardown removes itself once it has finished. The manager and
        // pool it hands back stay with the fixture.
        auto* teardown = new TunTeardown(manager, pool, nullptr, limits);
        teardown->kill = [this, manager_running_at_kill](TunManager* m) {
            // Read before force_kill, since this tells whether the clean-up began while the
            // supervisor was still at work.
            if (manager_running_at_kill)
                *manager_running_at_kill = m->isRunning();
            // Two entries, one on each side of the call, so that a test can see that the pool's
            // stop began only after the kill had returned.
            timeline.add("kill");
            m->force_kill();
            timeline.add("killed");
        };
        bool finished = false;
        QObject::connect(teardown, &TunTeardown::manager_done, [this](TunManager* m) {
            timeline.add(m == manager ? "manager done" : "other manager done");
        });
        QObject::connect(teardown, &TunTeardown::pool_done, [this](MultiPortProxyWorker* p) {
            timeline.add(p == pool ? "pool done" : "other pool done");
        });
        QObject::connect(teardown, &TunTeardown::finished, [&finished] { finished = true; });
        teardown->start();
        // An ASSERT leaves only this function; the calling test goes on with its own checks.
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 40000)) << timeline.dump();
    }


    std::string ip_show(const std::vector<std::string>& args) const
    {
        const auto ip = platform::find_system_tool("ip");
        auto full = args;
        // The namespace option has to come before the object, so "route show" becomes "-n
        // <namespace> route show".
        full.insert(full.begin(), {"-n", rig->pc()});
        const auto result = platform::run_process(ip, full);
        // A failure becomes text such as "<exit 1>". Tests use this to show that an interface is
        // gone, because ip fails when asked for a device that does not exist.
        return result.exit_code == 0 ? result.out : "<exit " + std::to_string(result.exit_code) + ">";
    }

    std::unique_ptr<NamespaceVisit> visit;
    fs::path root;
    fs::path exe;
    tun_config::OwnExecutable own;
    Timeline timeline;
    // Both are plain pointers owned by the fixture and deleted in TearDown, so tests can still ask
    // isRunning() after the teardown has finished.
    MultiPortProxyWorker* pool = nullptr;
    TunManager* manager = nullptr;
};

}  // namespace

TEST_F(TunSessionOnRig, CapturedTrafficReachesThePoolAndTheStopLeavesNothingBehind)
{
    const auto traffic = root / "traffic.txt";
    const std::string target = test::NetnsRig::server_address() + ":" + std::to_string(where->port());
    const auto config = start_pool_and_write_config("make_tun=Brinova-Tun\nsocks_target=" + target +
                                                    "\nsocks_delay_ms=1800\nsocks_record=" + traffic.string() + "\n");
    // Index 0 means that no other event, such as an error, came before it.
    EXPECT_EQ(timeline.index("pool started ethernet=2001;wifi=2002;aggregation=2003"), 0) << timeline.dump();

    start_manager(config);
    ASSERT_TRUE(timeline.wait_for("kernel started pid=")) << timeline.dump();
    EXPECT_NE(ip_show({"-4", "route", "show", "default"}).find("default dev Brinova-Tun"), std::string::npos);

    // The captured connections come out of the pool on the adapters of their channel.
    ASSERT_TRUE(timeline.wait_for("pool traffic ")) << timeline.dump();
    // Counts line ends, so a line still being written is not taken for complete. Three are
    // expected, one for each channel.
    const auto lines_written = [&] {
        const auto text = read_file(traffic);
        return std::count(text.begin(), text.end(), '\n');
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines_written() == 3; }, 20000)) << read_file(traffic);
    const auto server = test::NetnsRig::server_address();
    const auto lines = read_file(traffic);
    // A line holds the channel, the server's address and the source address the server saw. That
    // last part proves which adapter carried the connection.
    EXPECT_NE(lines.find("nic_ethernet " + server + " " + rig->adapter(0).address + "\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("nic_wifi " + server + " " + rig->adapter(1).address + "\n"), std::string::npos) << lines;
    // Aggregation may leave by either adapter, so only the common beginning of their addresses is
    // checked.
    EXPECT_NE(lines.find("aggregation " + server + " 10.77."), std::string::npos) << lines;
    EXPECT_EQ(timeline.index("pool error"), -1) << timeline.dump();

    tear_down_session({});
    // sing-box first, its clean-up always, the pool only after.
    const std::vector<std::string> order = {"kernel stopped", "kill", "killed", "manager done", "pool stopping", "pool done"};
    // Compares each event with the one before it. An event that never came has index -1 and so
    // fails as the later half of its pair.
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(timeline.index(order[i - 1]), timeline.index(order[i])) << order[i - 1] << " / " << order[i] << "\n"
                                                                          << timeline.dump();
    EXPECT_FALSE(manager->isRunning());
    EXPECT_FALSE(pool->isRunning());
    EXPECT_TRUE(processes_running(exe).empty());
    EXPECT_EQ(ip_show({"link", "show", "dev", "Brinova-Tun"}).rfind("<exit", 0), 0u);
    const auto default_routes = ip_show({"-4", "route", "show", "default"});
    EXPECT_EQ(default_routes.find("Brinova-Tun"), std::string::npos) << default_routes;
    // The route through the physical adapter must still be there, or the machine would be left
    // without a way out.
    EXPECT_NE(default_routes.find("dev lan0"), std::string::npos) << default_routes;
}

TEST_F(TunSessionOnRig, AKernelPastItsStopLimitIsKilledAndTheStopGoesOn)
{
    const auto config = start_pool_and_write_config("make_tun=Brinova-Tun\nignore_term=1\n");
    start_manager(config);
    ASSERT_TRUE(timeline.wait_for("kernel started pid=")) << timeline.dump();

    bool running_at_kill = false;
    TunTeardown::Limits limits;
    // After 200 ms the teardown stops waiting and calls kill while the supervisor's thread is
    // still running, which running_at_kill records.
    limits.manager_stop = 200ms;  // sing-box ignores the polite end: the supervisor needs longer
    tear_down_session(limits, &running_at_kill);
    EXPECT_TRUE(running_at_kill) << "the clean-up waited for the supervisor past its limit";
    EXPECT_LT(timeline.index("killed"), timeline.index("pool stopping")) << timeline.dump();
    // The supervisor may need a moment to notice that its child is gone, so its end is waited for
    // rather than expected at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !manager->isRunning(); }, 10000));
    EXPECT_TRUE(processes_running(exe).empty());
    EXPECT_EQ(ip_show({"link", "show", "dev", "Brinova-Tun"}).rfind("<exit", 0), 0u);
}

// Without the rig: the sequence itself, for workers that never ran.
TEST(TunTeardown, WorkersThatNeverRanAreCleanedUpAndHandedBackInOrder)
{
    struct Case {
        bool with_manager;
        bool with_pool;
        std::vector<std::string> expected;
    };
    // kill is expected whenever there is a manager, even one that never ran, and "finished" comes
    // last even when there is nothing to stop.
    const std::vector<Case> cases = {
        {true, true, {"kill", "manager done", "pool done", "finished"}},
        {true, false, {"kill", "manager done", "finished"}},
        {false, true, {"pool done", "finished"}},
        {false, false, {"finished"}},
    };
    for (const auto& c : cases) {
        std::unique_ptr<TunManager> manager;
        std::unique_ptr<MultiPortProxyWorker> pool;
        // The path need not exist, because this manager is never started.
        if (c.with_manager)
            manager = std::make_unique<TunManager>("/nonexistent/singbox-config.json");
        if (c.with_pool) {
            SelectedNic nic;
            nic.name = "lo";
            nic.ip = "127.0.0.1";
            MultiPortPoolOptions options;
            options.use_tracker = false;
            options.if_index_lookup = [] { return std::map<std::string, unsigned>{}; };
            pool = std::make_unique<MultiPortProxyWorker>(std::vector<SelectedNic>{nic}, "127.0.0.1", 0, 0, 0, false,
                                                          std::nullopt, nullptr, options);
        }
        std::vector<std::string> seen;
        auto* teardown = new TunTeardown(manager.get(), pool.get());
        // Replaces the real clean-up, so the test only notes the call and touches no process or
        // interface.
        teardown->kill = [&seen](TunManager*) { seen.push_back("kill"); };
        QObject::connect(teardown, &TunTeardown::manager_done, [&](TunManager* m) {
            seen.push_back(m == manager.get() ? "manager done" : "wrong manager");
        });
        QObject::connect(teardown, &TunTeardown::pool_done, [&](MultiPortProxyWorker* p) {
            seen.push_back(p == pool.get() ? "pool done" : "wrong pool");
        });
        QObject::connect(teardown, &TunTeardown::finished, [&] { seen.push_back("finished"); });
        // Becomes null when the teardown is destroyed, which is how the wait below learns that it
        // removed itself.
        QPointer<TunTeardown> alive(teardown);
        teardown->start();
        // Were it to run the sequence again, seen would hold entries twice and differ from the
        // expected list.
        teardown->start();  // a second start changes nothing
        EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 10000)) << "the teardown did not end and go";
        EXPECT_EQ(seen, c.expected) << c.with_manager << c.with_pool;
    }
}

int main(int argc, char** argv)
{
    // Must exist before the tests run and outlive them, since their timers, queued signals and
    // qWaitFor need an application object. GoogleTest's own main would not create one.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
