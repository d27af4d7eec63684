// Everything the program keeps in its data folder is for its own user only:
// new folders 0700 and files 0600, and what earlier builds left open is
// tightened at start.
#include "support/temp_home.h"

#include "utils/acceleration_log.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/config_manager.h"
#include "utils/singbox_config.h"
#include "utils/startup_cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace brinova;

namespace {

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, so a stray one of these also fails a comparison. On failure the result
// is 0xFFFF, above the largest masked mode 07777, so a missing file cannot pass for a private one.
unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 0xFFFF;
    return st.st_mode & 07777;
}

}  // namespace

TEST(PrivateFiles, EveryFolderAndFileTheProgramWritesIsOurUsersOnly)
{
    const test::TempHome home;
    const fs::path data = home.path() / ".brinova";

    // This writer, the log store and the tracker are given no path, so the checks below hold only
    // if they resolve their folder inside the temporary home.
    ASSERT_TRUE(save_config(default_config()));
    {
        // The block destroys the log store before the modes are read.
        AccelerationLogStore log;
        log.start("TUN", {"eth0"});
        log.finish("stopped");
    }
    BlockedDomainTracker().save();
    ASSERT_TRUE(singbox_config::write_config(ordered_json::object(), data / "singbox-config.json"));

    for (const fs::path& folder : {data, data / "logs"})
        EXPECT_EQ(mode_of(folder), 0700U) << folder;
    for (const fs::path& file :
         {data / "config.json", data / "logs" / "app.log", data / "blocked_domains.json", data / "singbox-config.json"})
        EXPECT_EQ(mode_of(file), 0600U) << file;
}

TEST(PrivateFiles, StartTightensWhatAnEarlierBuildLeftOpenButNoLinkOrItsTarget)
{
    const test::TempHome home;
    const fs::path data = home.path() / ".brinova";
    fs::create_directories(data / "logs");
    std::ofstream(data / "config.json") << "{}";
    std::ofstream(data / "logs" / "app.log") << "x";
    std::ofstream(home.path() / "elsewhere") << "not ours to change";
    fs::create_symlink(home.path() / "elsewhere", data / "linked.json");
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    // Sets 0755 explicitly, whatever the umask made of the new files. The link's target gets it
    // too, so a change made through the link would show.
    for (const fs::path& p : {data, data / "logs", data / "config.json", data / "logs" / "app.log", home.path() / "elsewhere"})
        fs::permissions(p, open, fs::perm_options::replace);

    make_data_folder_private();

    EXPECT_EQ(mode_of(data), 0700U);
    EXPECT_EQ(mode_of(data / "logs"), 0700U);
    // Tightening clears the group and other bits and adds or removes nothing else: 0755 becomes
    // 0700, not the 0600 a newly written file gets.
    EXPECT_EQ(mode_of(data / "config.json"), 0700U) << "the owner's own bits stay";
    EXPECT_EQ(mode_of(data / "logs" / "app.log"), 0700U);
    EXPECT_EQ(mode_of(home.path() / "elsewhere"), 0755U) << "a link's target is not ours to change";
}
