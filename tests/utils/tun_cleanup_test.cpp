#include "utils/tun_cleanup.h"

#include "platform/child_process.h"
#include "support/netns_rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using brinova::platform::ChildProcess;
using namespace std::chrono_literals;

namespace {

// Plays the part of sing-box: copied under that name for the sweep, and started directly to make
// the TUN interface.
const fs::path STAND_IN = fs::path(BRINOVA_TEST_BIN_DIR) / "fake_singbox";

class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "brinova-tunclean-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside tmpl's own buffer and returns a pointer into it;
        // path_ takes its own copy before tmpl goes out of scope.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

fs::path install_copy(const fs::path& target)
{
    fs::create_directories(target.parent_path());
    fs::copy_file(STAND_IN, target, fs::copy_options::overwrite_existing);
    return target;
}

// The child is null when spawning fails. EXPECT only records that, so the caller has to check
// before using it.
std::unique_ptr<ChildProcess> start(const fs::path& exe)
{
    auto child = ChildProcess::spawn(exe.string(), {"run"});
    EXPECT_TRUE(child) << exe;
    return child;
}

}  // namespace

TEST(TunCleanup, SweepEndsOnlyProcessesOfOurBundledFile)
{
    TempDir dir;
    const auto ours = install_copy(dir.path() / "app" / "bin" / "sing-box");
    const auto theirs = install_copy(dir.path() / "other" / "sing-box");

    auto our_child = start(ours);
    auto their_child = start(theirs);
    // Our file replaced while a process of the earlier one still runs: still ours.
    auto our_stale = start(ours);
    ASSERT_TRUE(our_child && their_child && our_stale);
    // Gives the children time to be running from the file before it is replaced.
    std::this_thread::sleep_for(100ms);
    // Removed first so that the copy becomes a new file: Linux refuses to write into an executable
    // that is running. For a process whose file was deleted, /proc shows the old path with "
    // (deleted)" added, so a plain path comparison would miss it.
    fs::remove(ours);
    install_copy(ours);

    const auto outcome = brinova::kill_leftover_singbox(ours, 3s);
    EXPECT_EQ(outcome.status, brinova::TunCleanupOutcome::Status::done);
    // The outcome's text must name each process that was ended by its pid.
    EXPECT_NE(outcome.out.find(std::to_string(our_child->pid())), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find(std::to_string(our_stale->pid())), std::string::npos) << outcome.out;
    // wait_for reports death by a signal as the negative signal number.
    EXPECT_EQ(our_child->wait_for(2s), -SIGKILL);
    EXPECT_EQ(our_stale->wait_for(2s), -SIGKILL);
    // No value after 300 ms means the process is still running, although its file is called
    // sing-box too.
    EXPECT_EQ(their_child->wait_for(300ms), std::nullopt);

    // Nothing of ours left: the sweep finds nothing and the other program's process still runs.
    const auto again = brinova::kill_leftover_singbox(ours, 1s);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(their_child->poll(), std::nullopt);
}

TEST(TunCleanup, BundledPathLiesInBinBesideTheProgram)
{
    const auto path = brinova::bundled_singbox_path();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path.filename(), "sing-box");
    EXPECT_EQ(path.parent_path().filename(), "bin");
    // Both sides are resolved through links before comparing, so a program started through a
    // linked folder still matches.
    EXPECT_EQ(fs::canonical(path.parent_path().parent_path()), fs::canonical("/proc/self/exe").parent_path());
}

namespace {

// The IPv4 or IPv6 routes of every table in the rig's machine namespace, one per line.
std::vector<std::string> routes(const brinova::test::NetnsRig& rig, const char* family)
{
    const auto ip = brinova::platform::find_system_tool("ip");
    // "table all" is needed because the tests also put routes outside the main table, such as in
    // table 2022.
    const auto r = brinova::platform::run_process(ip, {"-n", rig.pc(), family, "route", "show", "table", "all"});
    std::vector<std::string> lines;
    std::string line;
    // A line is handled when its newline arrives. Trailing blanks are cut at the last other
    // character; for a line of blanks only, npos + 1 wraps to 0 and gives an empty string.
    for (const char c : r.out) {
        if (c != '\n') {
            line += c;
            continue;
        }
        // Kernel-made local and broadcast entries are not the subject here.
        if (line.rfind("local ", 0) != 0 && line.rfind("broadcast ", 0) != 0 && line.rfind("multicast ", 0) != 0)
            lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
        line.clear();
    }
    return lines;
}

bool has_route(const std::vector<std::string>& table, const std::string& start)
{
    return std::any_of(table.begin(), table.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

bool interface_exists(const brinova::test::NetnsRig& rig, const std::string& name)
{
    const auto ip = brinova::platform::find_system_tool("ip");
    // ip exits with an error when no such device exists, so the exit code is the answer.
    return brinova::platform::run_process(ip, {"-n", rig.pc(), "link", "show", "dev", name}).exit_code == 0;
}

// What a crashed run leaves: the stand-in creates its persistent TUN interface
// with an address and a default route, and is then killed.
void leave_crashed_tun(brinova::test::NetnsRig& rig, const fs::path& dir)
{
    const auto config = dir / "singbox-config.json";
    std::ofstream(config.string() + ".ctl") << "make_tun=Brinova-Tun\nrun_stdout=up\\n\n";
    rig.run_in_pc([&] {
        auto child = ChildProcess::spawn(STAND_IN.string(), {"run", "-c", config.string()});
        ASSERT_TRUE(child);
        // Waits at most 500 x 10 ms, about 5 s. Running out of time is not reported here; the
        // calling test asserts that the interface exists.
        for (int i = 0; i < 500 && !interface_exists(rig, "Brinova-Tun"); ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);  // its route comes right after the interface
        child->kill();
        EXPECT_EQ(child->wait_for(5s), -SIGKILL);
    });
}

}  // namespace

TEST(TunCleanupNetns, RemovesTheLeftoverInterfaceAndOnlyItsDefaultRoutes)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    brinova::test::NetnsRig rig(2);
    TempDir dir;
    leave_crashed_tun(rig, dir.path());
    ASSERT_TRUE(interface_exists(rig, "Brinova-Tun"));
    rig.ip(rig.pc(), {"route", "add", "default", "dev", "Brinova-Tun", "table", "2022"});
    rig.ip(rig.pc(), {"route", "add", "10.99.0.0/16", "dev", "Brinova-Tun"});
    rig.ip(rig.pc(), {"-6", "route", "add", "default", "dev", "Brinova-Tun"});
    auto before = routes(rig, "-4");
    // Without this check, the default's absence afterwards would prove nothing.
    ASSERT_TRUE(has_route(before, "default dev Brinova-Tun")) << ::testing::PrintToString(before);

    const auto outcome = rig.run_in_pc([] { return brinova::remove_tun_default_routes(5s); });
    EXPECT_EQ(outcome.status, brinova::TunCleanupOutcome::Status::done) << outcome.error;
    auto after = routes(rig, "-4");
    EXPECT_FALSE(has_route(after, "default dev Brinova-Tun")) << ::testing::PrintToString(after);
    EXPECT_TRUE(has_route(after, "10.99.0.0/16 dev Brinova-Tun"));
    // The machine's real ways out must survive, or the cleanup itself would cut the connection.
    for (const auto& a : rig.adapters())
        EXPECT_TRUE(has_route(after, "default via " + a.gateway + " dev " + a.name)) << a.name;
    // Route removal covers IPv4 only. The kernel drops whatever routes remain on the interface
    // when it is deleted below.
    EXPECT_TRUE(has_route(routes(rig, "-6"), "default dev Brinova-Tun"));

    const auto removed = rig.run_in_pc([] { return brinova::remove_tun_adapter(10s); });
    EXPECT_EQ(removed.status, brinova::TunCleanupOutcome::Status::done) << removed.error;
    EXPECT_TRUE(removed.removed);
    EXPECT_FALSE(interface_exists(rig, "Brinova-Tun"));
    after = routes(rig, "-4");
    for (const auto& a : rig.adapters()) {
        EXPECT_TRUE(interface_exists(rig, a.name));
        EXPECT_TRUE(has_route(after, "default via " + a.gateway + " dev " + a.name)) << a.name;
    }

    // With nothing left, both find nothing and report nothing.
    const auto again = rig.run_in_pc([] { return brinova::remove_tun_adapter(10s); });
    // A repeated call is no error: removed is false and both texts stay empty.
    EXPECT_FALSE(again.removed);
    EXPECT_EQ(again.out + again.err, "");
}

TEST(TunCleanupNetns, AnInterfaceOfThatNameButAnotherKindStays)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    brinova::test::AdapterSpec wan;
    brinova::test::AdapterSpec same_name;
    // Only the name is changed, so this is an ordinary rig adapter that happens to be called like
    // our TUN interface.
    same_name.name = "Brinova-Tun";
    brinova::test::NetnsRig rig({wan, same_name});
    // Confirms the adapter holds a default route, with a gateway this time, before the cleanup
    // runs.
    ASSERT_TRUE(has_route(routes(rig, "-4"), "default via " + rig.adapter(1).gateway + " dev Brinova-Tun"));

    const auto removed = rig.run_in_pc([] { return brinova::remove_tun_adapter(10s); });
    // A matching name alone is not enough to have an interface deleted; its kind must fit as well.
    EXPECT_FALSE(removed.removed);
    EXPECT_TRUE(interface_exists(rig, "Brinova-Tun"));
    // Its default route goes, as any default route through that name does.
    rig.run_in_pc([] { return brinova::remove_tun_default_routes(5s); });
    const auto after = routes(rig, "-4");
    // Unlike the interface removal, the route removal goes by name alone and also takes routes
    // with a gateway. The other adapter's default stays.
    EXPECT_FALSE(has_route(after, "default via " + rig.adapter(1).gateway + " dev Brinova-Tun"));
    EXPECT_TRUE(has_route(after, "default via " + rig.adapter(0).gateway + " dev " + rig.adapter(0).name));
}
