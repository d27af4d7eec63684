#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using brinova::platform::append_to_file;
using brinova::platform::read_whole_file;
using brinova::platform::write_file_atomically;

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("brinova-atomic-" + std::to_string(::getpid()));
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
    fs::create_symlink(victim, dir / "config.json.tmp");
    ASSERT_TRUE(write_file_atomically(target, "new"));
    EXPECT_EQ(read_whole_file(victim).value(), "keep");
    EXPECT_EQ(read_whole_file(target).value(), "new");
    EXPECT_FALSE(fs::is_symlink(target));
}

TEST_F(AtomicFile, FailedWriteLeavesTheOldFileByteIdentical)
{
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
    EXPECT_FALSE(append_to_file(dir / "linked.log", "evil", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read_whole_file(victim).value(), "keep");
}
