#include "utils/tun_manager.h"

#include "platform/child_process.h"
#include "platform/process.h"
#include "support/netns_rig.h"
#include "support/rig_process.h"
#include "utils/singbox_config.h"

#include <gtest/gtest.h>

#include <QDir>

#include <array>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using brinova::TunManager;
using brinova::platform::ChildProcess;
using namespace std::chrono_literals;

namespace {

using brinova::test::processes_running;

// Copied into the test's own folders rather than run in place, so that a process can be told apart
// by the path of its executable.
const fs::path STAND_IN = fs::path(BRINOVA_TEST_BIN_DIR) / "fake_singbox";

// Every signal of one manager, in the order the supervisor thread emitted them.
class Recorder {
public:
    // `kind` is the short tag given in the constructor, not the name of the signal: "error" stands
    // for error_signal and "log" for log_signal.
    struct Event {
        std::string kind;
        QString text;
    };

    // Has to run before start() to see the first events. The slots hold a plain pointer to this
    // object, so it must live until the manager has emitted its last signal.
    explicit Recorder(TunManager& m)
    {
        // Makes one slot per signal. The slot runs on the emitting thread while the test thread
        // reads, hence the lock around the list.
        const auto add = [this](const char* kind) {
            return [this, kind](const QString& text) {
                std::lock_guard lock(_mutex);
                _events.push_back({kind, text});
                _cv.notify_all();
            };
        };
        // A direct connection runs the slot inside the emission, which keeps the order of the
        // events. A queued one would need an event loop on the manager's thread, and the tests
        // block that thread in their waits.
        QObject::connect(&m, &TunManager::log_signal, &m, add("log"), Qt::DirectConnection);
        QObject::connect(&m, &TunManager::started_ok, &m, add("started_ok"), Qt::DirectConnection);
        QObject::connect(&m, &TunManager::stopped, &m, add("stopped"), Qt::DirectConnection);
        QObject::connect(&m, &TunManager::error_signal, &m, add("error"), Qt::DirectConnection);
    }

    // Waits until an event of `kind` whose text starts with `prefix` has come.
    bool wait_for(const std::string& kind, const QString& prefix = {}, std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock lock(_mutex);
        // The condition is tested before the first sleep, so an event that came earlier returns at
        // once. False means that the limit passed without a match.
        return _cv.wait_for(lock, limit, [&] { return find_locked(kind, prefix) >= 0; });
    }

    // Hands out a copy, so the caller can walk through it without the lock while more events
    // arrive.
    std::vector<Event> events() const
    {
        std::lock_guard lock(_mutex);
        return _events;
    }

    // Index of the first matching event, or -1.
    int index(const std::string& kind, const QString& prefix = {}) const
    {
        std::lock_guard lock(_mutex);
        return find_locked(kind, prefix);
    }

    // The default empty prefix matches any text, so count("error") counts all events of that kind.
    int count(const std::string& kind, const QString& prefix = {}) const
    {
        std::lock_guard lock(_mutex);
        int n = 0;
        for (const auto& e : _events)
            n += e.kind == kind && e.text.startsWith(prefix);
        return n;
    }

    QString text(const std::string& kind, const QString& prefix = {}) const
    {
        // The lock is released between finding the index and reading the entry. That works because
        // events are appended and not removed, so an index once found stays right.
        const int i = index(kind, prefix);
        return i < 0 ? QString() : events()[static_cast<size_t>(i)].text;
    }

    std::string dump() const
    {
        std::string out;
        // Texts are cut to 200 characters, which keeps a failure message readable even when a
        // forwarded line is tens of thousands of characters long.
        for (const auto& e : events())
            out += e.kind + ": " + e.text.left(200).toStdString() + "\n";
        return out;
    }

private:
    // The caller must already hold _mutex. The public readers cannot be used in its place inside
    // wait_for(), because std::mutex may not be locked twice by one thread.
    int find_locked(const std::string& kind, const QString& prefix) const
    {
        for (size_t i = 0; i < _events.size(); ++i)
            if (_events[i].kind == kind && _events[i].text.startsWith(prefix))
                return static_cast<int>(i);
        return -1;
    }

    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<Event> _events;
};

// An installed program folder with the stand-in as its bundled sing-box, a
// written configuration, and a process of another program that bears the same
// executable name and must outlive everything the manager does.
class TunManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the chosen name over the six X characters, so it needs a buffer of its
        // own that may be changed.
        std::string tmpl = (fs::temp_directory_path() / "brinova-tunmgr-XXXXXX").string();
        _root = ::mkdtemp(tmpl.data());
        _exe = _root / "app" / "bin" / "sing-box";
        fs::create_directories(_exe.parent_path());
        fs::copy_file(STAND_IN, _exe);
        _config = brinova::singbox_config::config_path(_root / "home" / ".brinova");
        ASSERT_TRUE(brinova::singbox_config::generate_config_file(nullptr, _config));

        // Same file name, other folder: a clean-up that matched processes by name alone would end
        // this one too, and TearDown() would notice.
        const auto foreign_exe = _root / "elsewhere" / "sing-box";
        fs::create_directories(foreign_exe.parent_path());
        fs::copy_file(STAND_IN, foreign_exe);
        _foreign = ChildProcess::spawn(foreign_exe.string(), {"run"});
        ASSERT_TRUE(_foreign);
    }

    void TearDown() override
    {
        // Not started by us: survives every stop and clean-up.
        EXPECT_EQ(_foreign->poll(), std::nullopt);
        // The handle is given up after the poll above, which needs it to tell that the process is
        // still running.
        _foreign.reset();
        // Nothing of ours is left running.
        EXPECT_TRUE(processes_running(_exe).empty());
        fs::remove_all(_root);
    }

    void control(const std::string& lines)
    {
        std::ofstream(_config.string() + ".ctl") << "record=" << (_root / "record.txt").string() << "\n" << lines;
    }

    // The manager comes back configured but not started, which leaves room to attach a Recorder or
    // change its paths.
    std::unique_ptr<TunManager> make_manager()
    {
        auto m = std::make_unique<TunManager>(QString::fromStdString(_config.string()));
        m->set_singbox_path(_exe);
        return m;
    }

    std::string recorded() const
    {
        std::ifstream in(_root / "record.txt");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The stopped signal comes once, last; the thread ends; the child is reaped.
    static void expect_clean_end(TunManager& m, Recorder& r, int pid)
    {
        // Once the wait succeeds the thread is over and the events copied next are final. A failed
        // ASSERT leaves this helper only, not the test that called it.
        ASSERT_TRUE(m.wait(20000));
        const auto events = r.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, "stopped");
        EXPECT_EQ(events.back().text, QString::fromUtf8("TUN 内核已停止"));
        EXPECT_EQ(r.count("stopped"), 1);
        EXPECT_LE(r.count("error"), 1);
        EXPECT_LE(r.count("started_ok"), 1);
        // Callers that expect no kernel, or learn its pid later, pass -1 and skip the process
        // checks.
        if (pid > 0) {
            // A child that has ended but was not waited for still has its /proc entry, so a
            // vanished entry means it was reaped as well.
            EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "child " << pid << " left";
            // Cleared so that an ECHILD left by an earlier call cannot satisfy the check below.
            // waitpid() would return 0 for a running child and the pid for an unreaped one.
            errno = 0;
            EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
        }
    }

    static int spawned_pid(const Recorder& r)
    {
        // Cuts the number out of the log line: from "(PID=4242)" it takes what stands between the
        // first '=' and the first ')', giving 4242. Without such a line the result is -1.
        const QString line = r.text("log", QString::fromUtf8("[TUN] sing-box 内核进程已拉起 (PID="));
        const auto start = line.indexOf('=') + 1;
        return line.isEmpty() ? -1 : line.mid(start, line.indexOf(')') - start).toInt();
    }

    fs::path _root;
    fs::path _exe;
    fs::path _config;
    std::unique_ptr<ChildProcess> _foreign;
};

}  // namespace

TEST_F(TunManagerTest, StartsAfterTheStabilityDelayForwardsOutputAndStops)
{
    // "\\n" reaches the control file as a backslash and an n inside a value, while "\n" ends the
    // setting. The output mixes blank lines, a trailing carriage return, leading spaces and a byte
    // that is not valid UTF-8.
    control("run_stdout=hello\\n\\n   \\nworld \\r\\n  indented\nrun_stderr=\xff bad byte\\n\n");
    auto m = make_manager();
    Recorder r(*m);
    m->start();
    ASSERT_TRUE(r.wait_for("log", QString::fromUtf8("[TUN] sing-box 内核进程已拉起")));
    // Taken when the test sees the spawn line, slightly after it was emitted, so the measured gap
    // can be a little shorter than the real one.
    const auto spawned_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.wait_for("started_ok")) << r.dump();
    EXPECT_GE(std::chrono::steady_clock::now() - spawned_at, 1400ms);
    const int pid = spawned_pid(r);
    EXPECT_EQ(r.text("started_ok"), QString("pid=%1").arg(pid));
    // The readiness line comes right before started_ok.
    const auto ready = r.index("log", QString::fromUtf8("[TUN] sing-box 内核已稳定运行，虚拟网卡 Brinova-Tun 接管中"));
    EXPECT_EQ(ready + 1, r.index("started_ok"));

    ASSERT_TRUE(r.wait_for("log", "[sing-box:stdout] world"));
    ASSERT_TRUE(r.wait_for("log", "[sing-box:stderr]"));
    m->stop();
    expect_clean_end(*m, r, pid);

    std::vector<QString> forwarded;
    for (const auto& e : r.events())
        if (e.text.startsWith("[sing-box:"))
            forwarded.push_back(e.text);
    // Blank lines are dropped, the end of a line is trimmed, its indentation stays, and the
    // invalid byte turns into U+FFFD.
    const std::vector<QString> expected{"[sing-box:stdout] hello", "[sing-box:stdout] world",
                                        "[sing-box:stdout]   indented", QString::fromUtf8("[sing-box:stderr] \xef\xbf\xbd bad byte")};
    std::vector<QString> sorted = forwarded;
    // Equal size plus the presence of each distinct line fixes the content but not the order,
    // since stdout and stderr are separate streams.
    EXPECT_EQ(forwarded.size(), expected.size()) << r.dump();
    for (const auto& line : expected)
        EXPECT_NE(std::find(forwarded.begin(), forwarded.end(), line), forwarded.end()) << line.toStdString();

    EXPECT_EQ(r.count("error"), 0) << r.dump();
    EXPECT_EQ(r.count("log", QString::fromUtf8("[TUN] sing-box 配置检查通过")), 1);
    EXPECT_EQ(r.count("log", QString::fromUtf8("[TUN] sing-box 温和终止超时")), 0);
    // Both command lines, as lists, from the bin folder.
    const std::string bin = _exe.parent_path().string();
    // A record line holds the mode, the working folder and then the arguments. Exactly one check
    // followed by one run is expected.
    EXPECT_EQ(recorded(), "check " + bin + " check --disable-color -c " + _config.string() + "\n" +
                              "run " + bin + " run -c " + _config.string() + "\n");
}

TEST_F(TunManagerTest, StartFailuresReportOneErrorAndStartNothing)
{
    // The mixed text separates characters from bytes: 400 repeats are 2000 characters but 3600
    // bytes in UTF-8. The last 500 characters are exactly 100 repeats.
    std::string long_text;
    for (int i = 0; i < 400; ++i)
        long_text += "汉字abc";  // 2000 characters
    struct Case {
        const char* name;
        std::string ctl;
        bool remove_exe;
        bool remove_config;
        QString expected;
    };
    const QString config_abs = QString::fromStdString(_config.string());
    // The message ends with the trimmed standard error, or with standard output if there was none.
    // A silent failure leaves nothing behind the colon.
    const std::array cases{
        Case{"silent failure", "check_exit=1\n", false, false, QString::fromUtf8("sing-box 配置检查失败 (code=1): ")},
        Case{"long output keeps its last 500 characters", "check_exit=2\ncheck_stdout=" + long_text + "\n", false,
             false, QString::fromUtf8("sing-box 配置检查失败 (code=2): ") + QString::fromStdString(long_text).right(500)},
        Case{"standard error wins", "check_exit=3\ncheck_stdout=out\ncheck_stderr=  FATAL[0000] bad rule\\n\n", false,
             false, QString::fromUtf8("sing-box 配置检查失败 (code=3): FATAL[0000] bad rule")},
        Case{"only standard output", "check_exit=4\ncheck_stdout=decode config: unknown field\\n\n", false, false,
             QString::fromUtf8("sing-box 配置检查失败 (code=4): decode config: unknown field")},
        Case{"missing executable names the file it looked for", "", true, false,
             QString::fromUtf8("未找到 sing-box: ") + QString::fromStdString((_root / "app" / "bin" / "missing").string()) +
                 QString::fromUtf8("，无法启动虚拟网卡模式")},
        Case{"missing configuration", "", false, true, QString::fromUtf8("sing-box 配置不存在: ") + config_abs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control(c.ctl);
        fs::remove(_root / "record.txt");
        auto m = make_manager();
        if (c.remove_exe)
            m->set_singbox_path(_root / "app" / "bin" / "missing");
        // Moved away after the manager was built, so the error has to come from the start and can
        // reach the Recorder.
        if (c.remove_config)
            fs::rename(_config, _config.string() + ".away");
        Recorder r(*m);
        m->start();
        expect_clean_end(*m, r, -1);
        EXPECT_EQ(r.count("error"), 1) << r.dump();
        EXPECT_EQ(r.text("error"), c.expected);
        EXPECT_EQ(r.count("started_ok"), 0);
        // No clean-up ran and no kernel was started.
        EXPECT_EQ(r.count("log", QString::fromUtf8("[TUN] 正在清理残留")), 0);
        // A "check" line may be there, since some of the cases fail in the check itself. A "run"
        // line may not.
        EXPECT_EQ(recorded().find("run "), std::string::npos);
        if (c.remove_config)
            fs::rename(_config.string() + ".away", _config);
    }
}

TEST_F(TunManagerTest, ExitOfItsOwnIsReportedAfterItsLastLines)
{
    struct Case {
        const char* name;
        const char* ctl;
        bool ready;
        QString error;  // empty: none
    };
    // 300 ms ends the kernel inside the start window, 2200 ms after it has been reported as ready.
    // Exit code 0 counts as a quiet end and gives no error.
    const std::array cases{
        Case{"fails in the start window", "run_stderr=FATAL cannot open tun\\n\nrun_exit_after_ms=300\nrun_exit_code=3\n",
             false, QString::fromUtf8("sing-box 内核意外退出 (code=3)")},
        Case{"ends quietly in the start window", "run_exit_after_ms=300\nrun_exit_code=0\n", false, {}},
        Case{"fails after it was ready", "run_stderr=FATAL cannot open tun\\n\nrun_exit_after_ms=2200\nrun_exit_code=1\n",
             true, QString::fromUtf8("sing-box 内核意外退出 (code=1)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control(c.ctl);
        auto m = make_manager();
        Recorder r(*m);
        m->start();
        // The pid is not known yet, so the helper gets -1 and the /proc check follows below, once
        // the log line can be read.
        expect_clean_end(*m, r, -1);
        const int pid = spawned_pid(r);
        EXPECT_GT(pid, 0);
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
        EXPECT_EQ(r.count("started_ok"), c.ready ? 1 : 0) << r.dump();
        if (c.error.isEmpty()) {
            EXPECT_EQ(r.count("error"), 0) << r.dump();
        } else {
            EXPECT_EQ(r.text("error"), c.error) << r.dump();
            const int last_line = r.index("log", "[sing-box:stderr] FATAL cannot open tun");
            EXPECT_GE(last_line, 0);
            // The output is drained before the exit is reported, so the reason given by the kernel
            // stands above the error in the log.
            EXPECT_LT(last_line, r.index("error"));
        }
    }
}

TEST_F(TunManagerTest, StopEndsTheKernelAtEveryStage)
{
    struct Case {
        const char* name;
        const char* ctl;
        bool wait_ready;
        bool expect_forced;
    };
    const std::array cases{
        Case{"stop in the start window", "", false, false},
        Case{"stop when ready", "", true, false},
        Case{"stop when it ignores the request", "ignore_term=1\n", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control(c.ctl);
        auto m = make_manager();
        Recorder r(*m);
        m->start();
        ASSERT_TRUE(r.wait_for("log", QString::fromUtf8("[TUN] sing-box 内核进程已拉起")));
        if (c.wait_ready) {
            ASSERT_TRUE(r.wait_for("started_ok"));
        }
        const int pid = spawned_pid(r);
        m->stop();
        // A repeated stop must change nothing: the helper below still expects a single "stopped".
        m->stop();
        // Within the acceleration control's 6 s wait.
        EXPECT_TRUE(m->wait(6000));
        expect_clean_end(*m, r, pid);
        EXPECT_EQ(r.count("error"), 0) << r.dump();
        EXPECT_EQ(r.count("started_ok"), c.wait_ready ? 1 : 0) << r.dump();
        EXPECT_EQ(r.count("log", QString::fromUtf8("[TUN] sing-box 温和终止超时，执行强制 kill")), c.expect_forced ? 1 : 0)
            << r.dump();
    }
}

TEST_F(TunManagerTest, StopBeforeStartEmitsOnlyStopped)
{
    control("");
    auto m = make_manager();
    Recorder r(*m);
    // The request made before the thread exists has to survive start(). The thread then runs just
    // to emit "stopped", without even the configuration check.
    m->stop();
    m->start();
    expect_clean_end(*m, r, -1);
    EXPECT_EQ(r.events().size(), 1U) << r.dump();
    EXPECT_EQ(recorded(), "");
}

TEST_F(TunManagerTest, ForceKillEndsAKernelThatIgnoresTermination)
{
    control("ignore_term=1\n");
    auto m = make_manager();
    Recorder r(*m);
    m->start();
    ASSERT_TRUE(r.wait_for("started_ok"));
    const int pid = spawned_pid(r);
    // Called from the test thread while the supervisor is watching the same kernel. The code -9
    // awaited below stands for an end by signal 9, SIGKILL.
    m->force_kill();
    // The supervisor sees its kernel end and reports it.
    ASSERT_TRUE(r.wait_for("error", QString::fromUtf8("sing-box 内核意外退出 (code=-9)"))) << r.dump();
    m->stop();
    expect_clean_end(*m, r, pid);
    // With nothing left, it finds nothing and returns.
    m->force_kill();
}

TEST_F(TunManagerTest, OverlongLineIsCutAndTheStreamKeepsFlowing)
{
    control("long_line=100000\n");
    auto m = make_manager();
    Recorder r(*m);
    m->start();
    // Written after 1 MiB more on stdout: it comes only if stdout kept being drained.
    ASSERT_TRUE(r.wait_for("log", "[sing-box:stderr] after-long")) << r.dump();
    ASSERT_TRUE(r.wait_for("started_ok"));
    const int pid = spawned_pid(r);
    m->stop();
    expect_clean_end(*m, r, pid);
    EXPECT_EQ(r.count("log", QString::fromUtf8("[TUN] 读取 sing-box stdout 日志异常: ")), 1);
    const QString cut = r.text("log", "[sing-box:stdout] L");
    // The first MAX_LINE_BYTES characters of the 100000 are forwarded and the rest of that line is
    // dropped, with one log entry about it.
    EXPECT_EQ(cut, "[sing-box:stdout] " + QString(static_cast<qsizetype>(TunManager::MAX_LINE_BYTES), 'L'));
    // The filler after the long line, 1 MiB in 1024 lines, arrives complete, so the cut did not
    // swallow what followed.
    EXPECT_EQ(r.count("log", "[sing-box:stdout] fff"), 1024);
}

TEST_F(TunManagerTest, RelativeConfigPathIsFixedAtConstruction)
{
    const auto old = fs::current_path();
    fs::current_path(_config.parent_path());
    TunManager m(QString::fromStdString(_config.filename().string()));
    // Leaves the folder before asking for the path. A path resolved this late would point into
    // _root instead.
    fs::current_path(_root);
    EXPECT_EQ(m.config_path().toStdString(), _config.string());
    // The working folder belongs to the whole process, so later tests would inherit the change.
    fs::current_path(old);
}

TEST_F(TunManagerTest, DestroyingARunningManagerEndsItsKernel)
{
    control("");
    int pid = -1;
    {
        auto m = make_manager();
        Recorder r(*m);
        m->start();
        ASSERT_TRUE(r.wait_for("started_ok"));
        pid = spawned_pid(r);
        // The destructor has to stop the kernel and wait for the thread, because the next line
        // already expects the final event.
        m.reset();  // without stop(); the recorder still listens to its last signals
        EXPECT_EQ(r.events().back().kind, "stopped");
    }
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(TunManagerTest, InANamespaceALeftoverGoesFirstAndTheRoutesGoAtTheEnd)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    brinova::test::NetnsRig rig(1);
    const auto ip = brinova::platform::find_system_tool("ip");
    // Asks `ip` about the rig's namespace by name, so the test thread does not have to enter it.
    const auto show = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-n", rig.pc()});
        return brinova::platform::run_process(ip, args);
    };
    // What a crashed run left: its interface, holding the address the new run needs.
    rig.ip(rig.pc(), {"tuntap", "add", "dev", "Brinova-Tun", "mode", "tun"});
    rig.ip(rig.pc(), {"addr", "add", "172.19.0.1/30", "dev", "Brinova-Tun"});

    control("make_tun=Brinova-Tun\n");
    auto m = make_manager();
    Recorder r(*m);
    // On Linux a new thread takes over the network namespace of the thread that creates it, so it
    // is the call to start() that has to happen inside.
    rig.run_in_pc([&] { m->start(); });  // its thread and its children live in the namespace
    ASSERT_TRUE(r.wait_for("started_ok")) << r.dump();
    EXPECT_EQ(r.text("log", QString::fromUtf8("[TUN] 虚拟网卡适配器清理: ")),
              QString::fromUtf8("[TUN] 虚拟网卡适配器清理: 检查残留 Brinova-Tun 设备\n已移除残留 Brinova-Tun 设备"));
    EXPECT_NE(show({"-4", "route", "show", "default"}).out.find("default dev Brinova-Tun"), std::string::npos);

    const int pid = spawned_pid(r);
    m->stop();
    expect_clean_end(*m, r, pid);
    EXPECT_EQ(r.count("error"), 0) << r.dump();
    const auto after = show({"-4", "route", "show", "default"}).out;
    EXPECT_EQ(after.find("dev Brinova-Tun"), std::string::npos) << after;
    EXPECT_NE(after.find("dev " + rig.adapter(0).name), std::string::npos) << after;
    EXPECT_EQ(show({"link", "show", "dev", "Brinova-Tun"}).exit_code, 0);  // the stand-in leaves it, as a crash would

    // force_kill() does its work on the calling thread, so this call too must be made inside the
    // namespace. It removes the leftover interface but must spare the real adapter.
    rig.run_in_pc([&] { m->force_kill(); });
    EXPECT_NE(show({"link", "show", "dev", "Brinova-Tun"}).exit_code, 0);
    EXPECT_EQ(show({"link", "show", "dev", rig.adapter(0).name}).exit_code, 0);
}

TEST_F(TunManagerTest, CheckPastItsTimeLimitIsKilledAndReported)
{
    // The check would take 15 s, less than the 20 s the helper waits. A manager without a shorter
    // limit would let it finish and report no time-out.
    control("check_sleep_ms=15000\n");
    auto m = make_manager();
    Recorder r(*m);
    m->start();
    expect_clean_end(*m, r, -1);
    EXPECT_EQ(r.text("error"), QString::fromUtf8("sing-box 配置检查超时，已取消虚拟网卡接管")) << r.dump();
    EXPECT_EQ(r.count("log", QString::fromUtf8("[TUN] 正在清理残留")), 0);
}
