#include "platform/desktop_open.h"

#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string wait_for_file(const fs::path& path)
{
    for (int i = 0; i < 250; ++i) {
        if (const auto text = brinova::platform::read_whole_file(path); text && !text->empty())
            return *text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

}  // namespace

// The about page's buttons and the release page open in the browser of the
// desktop's user: run as root for a sudo user, the browser runs as them.
TEST(DesktopOpen, AsRootForAUserTheOpenerRunsAsThatUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act for another user";
    const fs::path dir = fs::temp_directory_path() / ("brinova-open-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
    // Where the user can run it, whatever the build folder's rights.
    const fs::path opener = dir / "opener";
    fs::copy_file(BRINOVA_TEST_BIN_DIR "/record_identity", opener);
    fs::permissions(opener, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    const char* old = std::getenv("SUDO_UID");
    const std::string saved = old ? old : "";
    ::setenv("SUDO_UID", "65534", 1);
    std::string error;
    const bool started = brinova::platform::open_in_desktop_with(opener.string(), (dir / "who").string(), &error);
    if (old)
        ::setenv("SUDO_UID", saved.c_str(), 1);
    else
        ::unsetenv("SUDO_UID");
    ASSERT_TRUE(started) << error;
    EXPECT_EQ(wait_for_file(dir / "who"), "65534 65534 " + (dir / "who").string() + "\n");
    fs::remove_all(dir);
}

TEST(DesktopOpen, AnArgumentThatLooksLikeAnOptionIsRefused)
{
    std::string error;
    EXPECT_FALSE(brinova::platform::open_in_desktop_with(BRINOVA_TEST_BIN_DIR "/record_identity", "--help", &error));
    EXPECT_FALSE(error.empty());
}
