#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <sys/stat.h>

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

TEST_F(AtomicFile, BoundedReaderTakesOnlyRegularFilesUpToTheLimit)
{
    using brinova::platform::read_regular_file;
    using brinova::platform::ReadRefusal;
    { std::ofstream(dir / "small") << "{\"a\": 1}"; }
    { std::ofstream(dir / "exact") << std::string(100, 'x'); }
    { std::ofstream(dir / "over") << std::string(101, 'x'); }
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero_link");
    fs::create_symlink(dir / "small", dir / "file_link");
    fs::create_directory(dir / "folder");

    struct Case {
        const char* name;
        std::optional<std::string> text;
        ReadRefusal refusal;
    };
    const Case cases[] = {
        {"small", "{\"a\": 1}", ReadRefusal::none},
        {"file_link", "{\"a\": 1}", ReadRefusal::none},
        {"exact", std::string(100, 'x'), ReadRefusal::none},
        {"over", std::nullopt, ReadRefusal::too_large},
        {"fifo", std::nullopt, ReadRefusal::not_regular},       // would wait for a writer if opened plainly
        {"zero_link", std::nullopt, ReadRefusal::not_regular},  // would read without end
        {"folder", std::nullopt, ReadRefusal::io},
        {"missing", std::nullopt, ReadRefusal::io},
    };
    for (const auto& c : cases) {
        std::string error;
        ReadRefusal refusal = ReadRefusal::io;
        EXPECT_EQ(read_regular_file(dir / c.name, 100, &error, &refusal), c.text) << c.name;
        EXPECT_EQ(refusal, c.refusal) << c.name;
        EXPECT_EQ(error.empty(), c.text.has_value()) << c.name;
    }
}
