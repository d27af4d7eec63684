/*
 * Tests whole-file writes, appends, bounded reads and moving a file aside in a real folder, often
 * by planting something awkward first and then checking that other files kept their bytes. The
 * fixture gives each test an empty folder and removes it afterwards. The failed-flush test relies
 * on two helpers: an fsync of this program that fails while fail_fsync is set, and a count of open
 * descriptors taken before and after.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <cerrno>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;
using brinova::platform::append_to_file;
using brinova::platform::read_whole_file;
using brinova::platform::write_file_atomically;

namespace {
// Set to make the next flushes to disk fail, as a full or failing disk does.
bool fail_fsync = false;

// The directory iterator holds a descriptor of its own, which is counted as well, so the number is
// useful just for comparing two calls.
std::size_t open_descriptors()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}
}  // namespace

// Stands in for the C library's fsync in this test program.
extern "C" int fsync(int fd)
{
    if (fail_fsync) {
        errno = EIO;
        return -1;
    }
    // Goes to the kernel directly, because calling fsync here would call this function again.
    return int(::syscall(SYS_fsync, fd));
}

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("brinova-atomic-" + std::to_string(::getpid()));
        // A run that crashed may have left a folder under the same process id, so old content goes
        // first.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(AtomicFile, ReplacesContentAndLeavesNoTmp)
{
    const auto target = dir / "config.json";
    ASSERT_TRUE(write_file_atomically(target, "one"));
    ASSERT_TRUE(write_file_atomically(target, "two"));
    EXPECT_EQ(read_whole_file(target).value(), "two");
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

TEST_F(AtomicFile, PlantedLinkAtTmpDoesNotRedirectTheWrite)
{
    const auto target = dir / "config.json";
    const auto victim = dir / "victim";
    { std::ofstream(victim) << "keep"; }
    // Opening the .tmp name plainly would follow this link and overwrite victim; renaming the link
    // would turn config.json into one. The checks below rule out both.
    fs::create_symlink(victim, dir / "config.json.tmp");
    ASSERT_TRUE(write_file_atomically(target, "new"));
    EXPECT_EQ(read_whole_file(victim).value(), "keep");
    EXPECT_EQ(read_whole_file(target).value(), "new");
    EXPECT_FALSE(fs::is_symlink(target));
}

TEST_F(AtomicFile, FailedWriteLeavesTheOldFileByteIdentical)
{
    // The folder that blocks the .tmp name holds an entry x, so it cannot be cleared away like a
    // stray file or an empty folder.
    const auto target = dir / "sub" / "file";
    fs::create_directories(dir / "sub");
    ASSERT_TRUE(write_file_atomically(target, "old"));
    // A folder in the .tmp's place makes the write fail.
    fs::create_directories(dir / "sub" / "file.tmp" / "x");
    std::string error;
    EXPECT_FALSE(write_file_atomically(target, "new", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read_whole_file(target).value(), "old");
    EXPECT_FALSE(read_whole_file(dir / "missing").has_value());
}

TEST_F(AtomicFile, FailedFlushClosesTheFileAndLeavesNoTmp)
{
    const auto target = dir / "config.json";
    ASSERT_TRUE(write_file_atomically(target, "old"));
    // Counted after a write that worked, so that a later difference points to the failed one.
    const std::size_t before = open_descriptors();
    fail_fsync = true;
    std::string error;
    const bool written = write_file_atomically(target, "new", &error);
    // Cleared before the checks, since the flag is global and would fail later writes in this
    // program.
    fail_fsync = false;
    EXPECT_FALSE(written);
    // The wording shows that the flush failed and not an earlier step such as opening.
    EXPECT_NE(error.find("cannot flush"), std::string::npos) << error;
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_whole_file(target).value(), "old");
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

TEST_F(AtomicFile, AppendCreatesThenExtendsAndRefusesAPlantedLink)
{
    const auto log = dir / "app.log";
    ASSERT_TRUE(append_to_file(log, "one\r\n"));
    ASSERT_TRUE(append_to_file(log, "two\r\n"));
    EXPECT_EQ(read_whole_file(log).value(), "one\r\ntwo\r\n");

    const auto victim = dir / "victim";
    { std::ofstream(victim) << "keep"; }
    fs::create_symlink(victim, dir / "linked.log");
    std::string error;
    // Appending writes to the named file itself, so a link there has to be refused; following it
    // would add the text to victim.
    EXPECT_FALSE(append_to_file(dir / "linked.log", "evil", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read_whole_file(victim).value(), "keep");
}

TEST_F(AtomicFile, BoundedReaderTakesOnlyRegularFilesUpToTheLimit)
{
    using brinova::platform::LinkPolicy;
    using brinova::platform::read_regular_file;
    using brinova::platform::ReadRefusal;
    { std::ofstream(dir / "small") << "{\"a\": 1}"; }
    { std::ofstream(dir / "exact") << std::string(100, 'x'); }
    { std::ofstream(dir / "over") << std::string(101, 'x'); }
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero_link");
    fs::create_symlink(dir / "small", dir / "file_link");
    fs::create_symlink(dir / "missing", dir / "dangling_link");
    fs::create_directory(dir / "folder");

    struct Case {
        fs::path path;
        LinkPolicy links;
        std::optional<std::string> text;
        ReadRefusal refusal;
    };
    // The limit is 100 bytes: 100 pass and 101 are too large. The last case shows that the reader
    // has to count what it reads, as a reported size of 0 says nothing there. Under refuse a link
    // is turned down whatever it points at, so the dangling one gives link there and missing under
    // follow.
    const Case cases[] = {
        {dir / "small", LinkPolicy::follow, "{\"a\": 1}", ReadRefusal::none},
        {dir / "small", LinkPolicy::refuse, "{\"a\": 1}", ReadRefusal::none},
        {dir / "file_link", LinkPolicy::follow, "{\"a\": 1}", ReadRefusal::none},
        {dir / "file_link", LinkPolicy::refuse, std::nullopt, ReadRefusal::link},
        {dir / "dangling_link", LinkPolicy::refuse, std::nullopt, ReadRefusal::link},
        {dir / "dangling_link", LinkPolicy::follow, std::nullopt, ReadRefusal::missing},
        {dir / "exact", LinkPolicy::follow, std::string(100, 'x'), ReadRefusal::none},
        {dir / "over", LinkPolicy::follow, std::nullopt, ReadRefusal::too_large},
        {dir / "fifo", LinkPolicy::follow, std::nullopt, ReadRefusal::not_regular},       // would wait for a writer if opened plainly
        {dir / "zero_link", LinkPolicy::follow, std::nullopt, ReadRefusal::not_regular},  // would read without end
        {dir / "zero_link", LinkPolicy::refuse, std::nullopt, ReadRefusal::link},
        {dir / "folder", LinkPolicy::follow, std::nullopt, ReadRefusal::io},
        {dir / "missing", LinkPolicy::follow, std::nullopt, ReadRefusal::missing},
        // A regular file that the system reports as empty but that reads without end.
        {"/proc/self/pagemap", LinkPolicy::follow, std::nullopt, ReadRefusal::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + (c.links == LinkPolicy::refuse ? ", links refused" : ""));
        std::string error;
        // Starts as io so that a successful read has to set it to none.
        ReadRefusal refusal = ReadRefusal::io;
        EXPECT_EQ(read_regular_file(c.path, 100, &error, &refusal, c.links), c.text);
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_EQ(error.empty(), c.text.has_value());
    }
}

TEST_F(AtomicFile, MovingAsideKeepsTheThingItselfAndNeverReplacesAName)
{
    using brinova::platform::file_identity;
    using brinova::platform::move_aside;
    const fs::path target = dir / "config.json";
    { std::ofstream(target) << "damaged"; }
    { std::ofstream(dir / "config.json.damaged-1") << "older copy"; }
    { std::ofstream(dir / "config.json.damaged-1-2") << "older copy 2"; }
    // Taken before the move: the same identity afterwards shows a rename, where a copy would be a
    // new file.
    const auto identity = file_identity(target);
    ASSERT_TRUE(identity);

    std::string error;
    // The names ending in .damaged-1 and .damaged-1-2 are taken, so the counter moves on to -3 and
    // neither older copy is replaced.
    const fs::path aside = move_aside(target, ".damaged-1", &error);
    EXPECT_EQ(aside, dir / "config.json.damaged-1-3") << error;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(file_identity(aside), identity);
    EXPECT_EQ(read_whole_file(aside).value(), "damaged");
    EXPECT_EQ(read_whole_file(dir / "config.json.damaged-1").value(), "older copy");
    EXPECT_EQ(read_whole_file(dir / "config.json.damaged-1-2").value(), "older copy 2");

    // A link moves as a link; what it points at stays where it is.
    fs::create_symlink(dir / "config.json.damaged-1", target);
    const fs::path link_aside = move_aside(target, ".damaged-2", &error);
    EXPECT_TRUE(fs::is_symlink(link_aside)) << error;
    EXPECT_EQ(fs::read_symlink(link_aside), dir / "config.json.damaged-1");
    EXPECT_EQ(read_whole_file(dir / "config.json.damaged-1").value(), "older copy");

    // The link has just been moved away, so nothing is left under target; failure is an empty path
    // plus a message.
    EXPECT_EQ(move_aside(target, ".damaged-3", &error), fs::path());
    EXPECT_NE(error.find("cannot move"), std::string::npos) << error;
    EXPECT_FALSE(file_identity(target));
}
