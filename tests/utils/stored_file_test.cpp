// The rule for files of stored state: what may be replaced, and the check of a
// file that a library opens without the program's precautions.
#include "utils/stored_file.h"

#include "platform/atomic_file.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <sys/stat.h>

namespace fs = std::filesystem;
using brinova::StoredFileNotice;

namespace {

void write_bytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

}  // namespace

TEST(StoredFile, AFileMarkedUnreadIsNotReplacedWhileItStandsThere)
{
    brinova::test::TempHome dir;
    const fs::path file = dir.path() / "state.json";
    EXPECT_TRUE(brinova::may_replace_stored_file(file));  // nothing there

    write_bytes(file, "{}");
    EXPECT_TRUE(brinova::may_replace_stored_file(file));
    brinova::mark_unread(file);
    std::string why;
    EXPECT_FALSE(brinova::may_replace_stored_file(file, &why));
    EXPECT_NE(why.find("could not be read in this run"), std::string::npos) << why;

    // Once it is gone, a new file in its place (perhaps with the old one's
    // number) is the program's to replace.
    fs::remove(file);
    EXPECT_TRUE(brinova::may_replace_stored_file(file));
    write_bytes(file, "{}");
    EXPECT_TRUE(brinova::may_replace_stored_file(file));

    // Links and special files are never replaced, marked or not; our own link
    // to a regular file of ours only where links are followed, and only while
    // it leads to one.
    fs::remove(file);
    fs::create_symlink(dir.path() / "elsewhere.json", file);
    EXPECT_FALSE(brinova::may_replace_stored_file(file, &why));
    EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
    EXPECT_FALSE(brinova::may_replace_stored_file(file, &why, brinova::StoredLink::follow_own));
    EXPECT_NE(why.find("leads nowhere"), std::string::npos) << why;
    // The dangling link was marked unread; once it is gone, a new one is not.
    fs::remove(file);
    EXPECT_TRUE(brinova::may_replace_stored_file(file));
    write_bytes(dir.path() / "elsewhere.json", "{}");
    fs::create_symlink(dir.path() / "elsewhere.json", file);
    EXPECT_TRUE(brinova::may_replace_stored_file(file, &why, brinova::StoredLink::follow_own)) << why;
    ASSERT_TRUE(brinova::write_stored_file(file, "[1]", &why)) << why;
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(brinova::platform::read_whole_file(dir.path() / "elsewhere.json").value(), "[1]");
    const auto read = brinova::read_stored_file(file, 64, brinova::StoredLink::follow_own);
    EXPECT_EQ(read.result, brinova::StoredFileRead::Result::text);
    EXPECT_EQ(read.text, "[1]");
    EXPECT_EQ(brinova::read_stored_file(file, 64).result, brinova::StoredFileRead::Result::unreadable);
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(brinova::may_replace_stored_file(file));
}

TEST(StoredFile, SettingsFileThatWouldHoldItsReaderIsMovedAsideBeforeItOpens)
{
    constexpr std::size_t kLimit = 64;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::optional<StoredFileNotice::Kind> notice;  // nullopt: left alone, silently
        bool stays;                                    // what stood there is still at its place
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, std::nullopt, true},
        {"a settings file", [](const fs::path& f) { write_bytes(f, "[General]\ntheme=dark\n"); }, std::nullopt, true},
        {"a link to a settings file",
         [](const fs::path& f) {
             write_bytes(f.parent_path() / "dotfiles.conf", "[General]\n");
             fs::create_symlink(f.parent_path() / "dotfiles.conf", f);
         },
         std::nullopt, true},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, StoredFileNotice::Kind::moved_aside,
         false},
        {"a link to a FIFO",
         [](const fs::path& f) {
             ASSERT_EQ(::mkfifo((f.parent_path() / "pipe").c_str(), 0600), 0);
             fs::create_symlink(f.parent_path() / "pipe", f);
         },
         StoredFileNotice::Kind::moved_aside, false},
        {"a file past the limit", [](const fs::path& f) { write_bytes(f, std::string(kLimit + 1, ';')); },
         StoredFileNotice::Kind::moved_aside, false},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, StoredFileNotice::Kind::left_unread, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        brinova::test::TempHome dir;
        const fs::path file = dir.path() / "Brinova.conf";
        c.make(file);
        const auto identity = brinova::platform::file_identity(file);
        (void)brinova::take_stored_file_notices();
        EXPECT_TRUE(brinova::check_settings_file(file, kLimit));
        const auto notices = brinova::take_stored_file_notices();
        EXPECT_EQ(brinova::platform::file_identity(file).has_value(), c.stays && identity.has_value());
        if (!c.notice) {
            EXPECT_TRUE(notices.empty());
            continue;
        }
        ASSERT_EQ(notices.size(), 1U);
        EXPECT_EQ(notices[0].kind, *c.notice);
        EXPECT_EQ(notices[0].file, file);
        if (!c.stays) {
            EXPECT_EQ(brinova::platform::file_identity(notices[0].aside), identity);  // the thing itself, moved
        }
    }
}

TEST(StoredFile, ANoticeIsToldOnceHoweverOftenItsFileIsMet)
{
    (void)brinova::take_stored_file_notices();
    const StoredFileNotice unread{StoredFileNotice::Kind::left_unread, "/x/config.json", {}, "denied", 0};
    brinova::post_stored_file_notice(unread);
    brinova::post_stored_file_notice(unread);
    brinova::post_stored_file_notice({StoredFileNotice::Kind::moved_aside, "/x/config.json", "/x/a", "bad", 0});
    EXPECT_EQ(brinova::take_stored_file_notices().size(), 2U);
    EXPECT_TRUE(brinova::take_stored_file_notices().empty());
}
