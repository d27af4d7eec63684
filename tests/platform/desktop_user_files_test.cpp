/*
 * Checks, as root acting for a throwaway account, which documents folder is offered and who owns a
 * file written for that account. The account's home is filled step by step, and the folder is
 * asked for after each step. The final write relies on the folder made by the last case. Without
 * root or a test account the test is skipped.
 */
#include "platform/desktop_user_files.h"

#include "support/test_account.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brinova;

namespace {

// Hands over `below_home` and each folder above it up to, but not including, the home. For
// .config/user-dirs.dirs that is the file and then .config, both just created by root. The path
// must lie below the home.
void make_theirs(const test::TestAccount& user, const fs::path& below_home)
{
    for (fs::path p = below_home; p != user.home() && p.has_parent_path(); p = p.parent_path())
        ASSERT_EQ(::chown(p.c_str(), user.uid, user.gid), 0) << p;
}

}  // namespace

TEST(DesktopUserFiles, RootForTheDesktopUserOffersAndWritesTheirFolderAsThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root acting for another user";
    const test::PassableFolder base;
    test::TestAccount user(base.path() / "home");
    if (!user.ok())
        GTEST_SKIP() << "cannot make a test account (useradd)";

    // Acting for ourselves: nothing to offer, Qt's own answer stands.
    EXPECT_EQ(platform::acted_for_user_documents_folder(), fs::path());

    const test::StartedThroughSudoBy sudo(user);
    struct Case {
        const char* what;
        const char* folder;     // made in their home ("" none)
        const char* user_dirs;  // their user-dirs file ("" none)
        const char* expected;   // below their home
    };
    // The cases build on each other in one home: Documents still exists in the third, so the
    // folder named by the file must win over it.
    const Case cases[] = {
        {"no documents folder", "", "", ""},
        {"~/Documents", "Documents", "", "Documents"},
        {"the folder their user-dirs file names", "Dokumente",
         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "Dokumente"},
    };
    for (const Case& c : cases) {
        if (*c.folder) {
            fs::create_directories(user.home() / c.folder);
            make_theirs(user, user.home() / c.folder);
        }
        if (*c.user_dirs) {
            fs::create_directories(user.home() / ".config");
            std::ofstream(user.home() / ".config" / "user-dirs.dirs") << c.user_dirs;
            make_theirs(user, user.home() / ".config" / "user-dirs.dirs");
        }
        // With no documents folder the home itself is expected.
        const fs::path expected = *c.expected ? user.home() / c.expected : user.home();
        EXPECT_EQ(platform::acted_for_user_documents_folder(), expected) << c.what;
    }

    // What is written for them is theirs.
    const fs::path file = user.home() / "Dokumente" / "export.json";
    std::string error;
    ASSERT_TRUE(platform::write_desktop_user_file(file, "{}", &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The test runs as root, so a file written without switching user would show uid 0 here.
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
