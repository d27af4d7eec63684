/*
 * Runs two copies of sleep, both named sing-box, from different folders and passes only one path
 * to the eviction, so the path, not the file name, must decide which process is meant.
 */
#include "utils/startup_cleanup.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

pid_t start(const fs::path& exe)
{
    pid_t pid = -1;
    // Seconds for sleep, so a child that nothing ends still exits by itself.
    std::string arg0 = exe.string(), arg1 = "30";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
}

// Whether `pid` has ended (reaping it if so), waiting up to a few seconds.
bool ended(pid_t pid)
{
    // 300 polls 10 ms apart take about 3 s, far short of the 30 s sleep, so true can't come from
    // it running out.
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        ::usleep(10000);
    }
    return false;
}

}  // namespace

TEST(StartupCleanup, EndsOnlyOurOwnLeftoverSingbox)
{
    const fs::path dir = fs::temp_directory_path() / ("brinova-evict-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "ours" / "bin");
    fs::create_directories(dir / "other");
    const fs::path ours = dir / "ours" / "bin" / "sing-box";
    const fs::path theirs = dir / "other" / "sing-box";
    // Real copies, since through symbolic links both processes would run the same executable.
    fs::copy_file("/bin/sleep", ours);
    fs::copy_file("/bin/sleep", theirs);

    const pid_t leftover = start(ours);
    const pid_t foreign = start(theirs);
    ::usleep(100000);
    brinova::force_evict_zombie_backends(ours);

    EXPECT_TRUE(ended(leftover));
    EXPECT_EQ(::kill(foreign, 0), 0) << "another program's sing-box was ended";
    ::kill(foreign, SIGKILL);
    ::waitpid(foreign, nullptr, 0);
    fs::remove_all(dir);
}
