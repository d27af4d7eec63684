#include "utils/tun_cleanup.h"

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using brinova::platform::ChildProcess;
using namespace std::chrono_literals;

namespace {

const fs::path STAND_IN = fs::path(BRINOVA_TEST_BIN_DIR) / "fake_singbox";

class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "brinova-tunclean-XXXXXX").string();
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
    std::this_thread::sleep_for(100ms);
    fs::remove(ours);
    install_copy(ours);

    const auto outcome = brinova::kill_leftover_singbox(ours, 3s);
    EXPECT_EQ(outcome.status, brinova::TunCleanupOutcome::Status::done);
    EXPECT_NE(outcome.out.find(std::to_string(our_child->pid())), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find(std::to_string(our_stale->pid())), std::string::npos) << outcome.out;
    EXPECT_EQ(our_child->wait_for(2s), -SIGKILL);
    EXPECT_EQ(our_stale->wait_for(2s), -SIGKILL);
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
    EXPECT_EQ(fs::canonical(path.parent_path().parent_path()), fs::canonical("/proc/self/exe").parent_path());
}
