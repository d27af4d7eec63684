/*
 * Switches autostart on and off and queries it, checking the desktop entry that results on disk,
 * its owner and the logged outcome. Each test that touches files first makes a temporary home and
 * then a Capture, so that the entry lands below that home and the log can be searched. The last
 * test needs neither, as it checks only how a path is quoted into a command.
 */
#include "utils/autostart.h"

#include "platform/atomic_file.h"
#include "platform/autostart.h"
#include "platform/self_path.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brinova;

namespace {

// Captures log lines while alive; XDG_CONFIG_HOME is cleared so the entry goes
// below the temporary home.
struct Capture {
    Capture()
    {
        // The sink refers to this object, so a Capture has to stay in place until its destructor
        // restores the old sink.
        old = set_log_sink([this](const std::string& l) { lines.push_back(l); });
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~Capture() { set_log_sink(old); }
    bool has(const std::string& text) const
    {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> lines;
    LogSink old;
};

}  // namespace

TEST(Autostart, EnableQueryDisableRoundTrip)
{
    test::TempHome home;
    Capture log;
    const fs::path entry = home.path() / ".config" / "autostart" / "BrinovaAutoStart.desktop";

    EXPECT_FALSE(is_autostart_enabled());
    // Switching off what is not there counts as success; only the log line tells it from a real
    // removal.
    EXPECT_TRUE(set_autostart(false));
    EXPECT_TRUE(log.has("Autostart task was already absent"));

    ASSERT_TRUE(set_autostart(true));
    ASSERT_TRUE(enable_autostart());  // twice: one entry, latest command
    EXPECT_TRUE(is_autostart_enabled());
    const std::string exe = platform::current_executable_path().string();
    const std::string text = platform::read_whole_file(entry).value();
    // The search includes the line end, so nothing may follow --silent in the command.
    EXPECT_NE(text.find("Exec=\"" + exe + "\" --silent\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(exe));
    EXPECT_TRUE(log.has("Autostart task enabled: \"" + exe + "\" --silent"));
    // One item in the folder shows that the second enabling replaced the first entry and that no
    // temporary file was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator{}), 1);

    EXPECT_TRUE(disable_autostart());
    EXPECT_TRUE(log.has("Autostart task disabled"));
    EXPECT_FALSE(is_autostart_enabled());
    EXPECT_FALSE(fs::exists(entry));
}

TEST(Autostart, FailureToWriteIsReportedAsFalse)
{
    test::TempHome home;
    Capture log;
    // A file where the autostart folder should be: the entry cannot be written.
    fs::create_directories(home.path() / ".config");
    // With a plain file under that name, the folder can neither be created nor entered, even by
    // root.
    ASSERT_TRUE(platform::write_file_atomically(home.path() / ".config" / "autostart", "x"));
    EXPECT_FALSE(enable_autostart());
    EXPECT_TRUE(log.has("Failed to enable autostart task: "));
    EXPECT_FALSE(is_autostart_enabled());
}

TEST(Autostart, RootForTheDesktopUserWritesTheEntryIntoTheirFolderAsThem)
{
    // Making an account and acting for it takes root, so other runs skip this test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root acting for another user";
    test::TempHome root_home;  // the program's own home, root's
    Capture log;
    const test::PassableFolder base;
    // Declared after base and therefore destroyed before it: the account goes while the folder
    // around its home still exists.
    test::TestAccount user(base.path() / "home");
    if (!user.ok())
        GTEST_SKIP() << "cannot make a test account (useradd)";
    const test::StartedThroughSudoBy sudo(user);
    const fs::path entry = user.home() / ".config" / "autostart" / "BrinovaAutoStart.desktop";

    EXPECT_FALSE(is_autostart_enabled());
    ASSERT_TRUE(enable_autostart()) << ::testing::PrintToString(log.lines);
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0) << "no entry in the user's autostart folder";
    EXPECT_EQ(st.st_uid, user.uid);
    // The folder has to belong to the user as well; one owned by root would keep them from
    // managing their own autostart entries.
    ASSERT_EQ(::stat(entry.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    // Root's own home must stay untouched, or the program would start for the wrong account.
    EXPECT_FALSE(fs::exists(root_home.path() / ".config" / "autostart"));
    EXPECT_TRUE(is_autostart_enabled());
    EXPECT_TRUE(disable_autostart());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(is_autostart_enabled());

    // Their folder cannot take the entry: no success, and nothing of root's stands in.
    fs::remove_all(user.home() / ".config");
    { std::ofstream(user.home() / ".config") << "x"; }
    // The user owns the blocking file, so the failure comes from its not being a folder rather
    // than from its ownership.
    ASSERT_EQ(::chown((user.home() / ".config").c_str(), user.uid, user.gid), 0);
    EXPECT_FALSE(enable_autostart());
    EXPECT_FALSE(fs::exists(root_home.path() / ".config" / "autostart"));
}

TEST(Autostart, CommandQuotingTable)
{
    struct Case { const char* path; const char* expected; };
    // Inside the quotes, a dollar sign, backtick, double quote and backslash each gain a
    // backslash. The percent sign is doubled instead, because a single one starts a field code in
    // a desktop entry: "B%" becomes "B%%". Blanks need nothing beyond the quotes.
    const std::array cases{
        Case{"/opt/Brinova/Brinova", R"("/opt/Brinova/Brinova" --silent)"},
        Case{"/home/a b/Brinova", R"("/home/a b/Brinova" --silent)"},
        Case{"/x/$HOME`id`\"q\\/B%", R"("/x/\$HOME\`id\`\"q\\/B%%" --silent)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::autostart_command(c.path, "--silent"), c.expected);
}
