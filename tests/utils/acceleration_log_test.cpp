/*
 * Drives the acceleration log store against a file in a temporary home and checks what ends up on
 * disk. A test lays out any earlier content, builds the store, takes it through start, record and
 * finish, and reads the file back as raw bytes or as lines matched against the patterns below. The
 * expected counts follow from the format: a start writes two lines (header and adapters), a
 * written event one and a finish one. Earlier content has to be in place before the store is
 * built, because construction and start both act on what they find.
 */
#include "utils/acceleration_log.h"

#include "platform/atomic_file.h"
#include "support/temp_home.h"
#include "utils/text_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
using brinova::AccelerationLogStore;

namespace {

// Date and time to the second, then the UTC offset, as in 2025-06-01T20:15:09+08:00. It checks the
// shape, not whether the values are possible.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)";
// The bar is escaped because a bare one means "or" in a regex. regex_match has to cover the whole
// line, so extra text before or after the block fails.
const std::regex kHeader("=== Brinova Acceleration Session \\| started=" + kTime + " \\| mode=.* ===");
const std::regex kAdapters("selected_adapters=.*");
const std::regex kEvent(kTime + " \\| .*");
const std::regex kEnd("=== Brinova Acceleration Session End \\| ended=" + kTime + " \\| reason=.* ===");

// The file's lines, split at CR LF; fails the test on a bare CR or LF.
std::vector<std::string> lines_of(const fs::path& file)
{
    // A read without a result counts as an empty file; it gives no lines, and the callers' line
    // counts then fail.
    const std::string text = brinova::platform::read_whole_file(file).value_or("");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "no final line break";
        // EXPECT_NE does not stop the function, so the loop has to end here: npos + 2 wraps round
        // to 1 and the text would be scanned again without end.
        if (end == std::string::npos)
            break;
        lines.push_back(text.substr(start, end - start));
        EXPECT_EQ(lines.back().find_first_of("\r\n"), std::string::npos) << lines.back();
        // Skips the two bytes of CR LF. For "a\r\nb\r\n" the start goes 0, 3, 6, and 6 is the
        // size, so the loop ends with two lines.
        start = end + 2;
    }
    return lines;
}

// One finished-looking block of three lines without an end line. The number becomes the last digit
// of the seconds, so it has to be from 0 to 9 for a well-formed time.
std::string stored_session(int i)
{
    return std::string(brinova::SESSION_MARKER) + " started=2025-06-01T20:15:0" + std::to_string(i)
        + "+08:00 | mode=m" + std::to_string(i) + " ===\r\nselected_adapters=none\r\n2025-06-01T20:15:09+08:00 | event "
        + std::to_string(i) + "\r\n";
}

class AccelerationLog : public ::testing::Test {
protected:
    brinova::test::TempHome home;
    // The logs folder does not exist yet; write_file, the store or the test itself creates it.
    fs::path file = home.path() / "logs" / "app.log";

    void write_file(const std::string& bytes)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    std::string bytes() const { return brinova::platform::read_whole_file(file).value_or(""); }
};

}  // namespace

TEST_F(AccelerationLog, StartCreatesFolderAndFileWithHeaderAndAdapters)
{
    struct Case {
        std::vector<std::string> adapters;
        std::string line;
    };
    // Names are trimmed, blank ones dropped and the rest joined with a comma and a space. When
    // nothing is left the line says "none", just as for an empty list.
    const Case cases[] = {
        {{"  以太网 ", "", "WLAN"}, "selected_adapters=以太网, WLAN"},
        {{}, "selected_adapters=none"},
        {{" ", ""}, "selected_adapters=none"},
    };
    for (const auto& c : cases) {
        // Without the folder, start has to create both it and the file in each round.
        fs::remove_all(file.parent_path());
        AccelerationLogStore store(file);
        store.start("虚拟网卡模式", c.adapters);
        EXPECT_TRUE(store.active());
        const auto lines = lines_of(file);
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_TRUE(std::regex_match(lines[0], kHeader)) << lines[0];
        EXPECT_NE(lines[0].find(" | mode=虚拟网卡模式 ==="), std::string::npos);
        EXPECT_EQ(lines[1], c.line);
    }
}

TEST_F(AccelerationLog, StartKeepsTheLatestSessionsBeforeTheNewOne)
{
    struct Case {
        int max_sessions;
        int stored;
        int kept;
    };
    // The new session counts towards the limit, so limit 3 with 5 stored keeps 2. Limits of 1, 0
    // and -4 all leave room for the new session alone.
    const Case cases[] = {{3, 5, 2}, {3, 1, 1}, {5, 2, 2}, {1, 5, 0}, {0, 5, 0}, {-4, 5, 0}};
    for (const auto& c : cases) {
        // Text ahead of the first session is dropped even when no stored session has to go, as in
        // the case of limit 5 with 2 stored.
        std::string text = "text before any session\r\n";
        // Blank lines follow only the odd sessions, so the input is spaced unevenly.
        for (int i = 0; i < c.stored; ++i)
            text += stored_session(i) + (i % 2 ? "\r\n" : "");
        write_file(text);
        AccelerationLogStore store(file, c.max_sessions);
        store.start("mode", {"WLAN"});

        std::string expected;
        // The kept sessions come out evenly spaced whatever the input had: one blank line between
        // two of them and none after the last. With 2 stored and 2 kept, a blank line appears
        // after session 0 and the one after session 1 goes.
        for (int i = c.stored - c.kept; i < c.stored; ++i)
            expected += stored_session(i) + (i + 1 < c.stored ? "\r\n" : "");
        const std::string got = bytes();
        // substr throws when it starts past the end, so a file that is too short has to stop the
        // test here.
        ASSERT_GE(got.size(), expected.size());
        EXPECT_EQ(got.substr(0, expected.size()), expected) << c.max_sessions << "/" << c.stored;
        const auto tail = got.substr(expected.size());
        EXPECT_TRUE(tail.rfind(brinova::SESSION_MARKER, 0) == 0) << "new block must follow directly: " << tail;
    }
}

TEST_F(AccelerationLog, FileWithoutSessionsIsEmptiedByStart)
{
    write_file("old log line\r\nanother\r\n");
    AccelerationLogStore store(file);
    store.start("mode");
    // What is left is the new header and adapters line; lines that belong to no session are not
    // carried over.
    EXPECT_EQ(lines_of(file).size(), 2U);
    EXPECT_EQ(bytes().find("old log"), std::string::npos);
}

TEST_F(AccelerationLog, RepeatedStartAndFinishChangeNothing)
{
    AccelerationLogStore store(file);
    store.start("first", {"A"});
    const std::string after_start = bytes();
    store.start("second", {"B"});
    // A start during an open session is ignored: no second header, and the first mode and adapters
    // stand.
    EXPECT_EQ(bytes(), after_start);

    store.finish("proxy_error");
    store.finish("stopped");
    EXPECT_FALSE(store.active());
    const auto lines = lines_of(file);
    // Header, adapters and a single end line. The second finish finds no open session, so the
    // first reason stays.
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_TRUE(std::regex_match(lines[2], kEnd)) << lines[2];
    EXPECT_NE(lines[2].find(" | reason=proxy_error ==="), std::string::npos);
}

TEST_F(AccelerationLog, RecordWritesOnlyKeyEventsOfAnOpenSession)
{
    AccelerationLogStore store(file);
    store.record("[TUN] 启动前", true);  // no session yet, even forced
    store.start("mode");
    struct Case {
        std::string message;
        bool force;
        bool written;
    };
    // Routine traffic lines are left out, but the same kind of line is kept once it tells of a
    // failure, and TIMEOUT counts in capitals too. Forcing writes an ordinary message, yet not a
    // blank one.
    const Case cases[] = {
        {"  [TUN] 虚拟网卡已就绪  ", false, true},
        {"[sing-box:run] dial tcp: i/o TIMEOUT", false, true},
        {"[sing-box:run] sing-box started", false, false},
        {"[TCP] 1.2.3.4:443 via WLAN", false, false},
        {"[udp] relay opened", false, false},
        {"[调度分配] example.com -> WLAN (DNS)", false, false},
        {"[调度分配] example.com 连接失败", false, true},
        {"Listen on 127.0.0.1:2001", false, true},
        {"nothing special here", false, false},
        {"nothing special here", true, true},
        {"   ", true, false},
        {"", true, false},
    };
    // Starts at 2 for the header and adapters line. The file is read again after each message, so
    // a wrong count names the message that caused it.
    size_t expected_lines = 2;
    for (const auto& c : cases) {
        store.record(c.message, c.force);
        expected_lines += c.written ? 1 : 0;
        const auto lines = lines_of(file);
        ASSERT_EQ(lines.size(), expected_lines) << c.message;
        if (c.written) {
            EXPECT_TRUE(std::regex_match(lines.back(), kEvent)) << lines.back();
            // The text after the first separator (three characters long) has to be the message
            // itself, without its outer spaces.
            EXPECT_EQ(lines.back().substr(lines.back().find(" | ") + 3), brinova::strip_whitespace(c.message));
        }
    }
    store.finish();
    store.record("[TUN] 启动后", true);
    // The one extra line is the end line; the forced record after finish adds nothing.
    EXPECT_EQ(lines_of(file).size(), expected_lines + 1);
}

TEST_F(AccelerationLog, OutsideTextCannotForgeLinesOrSessions)
{
    AccelerationLogStore store(file);
    // Mode and adapter name carry line breaks as well, since they reach the file by another way
    // than record.
    store.start("mode\r\n=== Brinova Acceleration Session | started=x | mode=fake ===", {"eth0\nselected_adapters=fake"});
    // Holds the usual ways to break a line: CR LF, a lone CR, U+0085 (the bytes C2 85) and U+2028.
    // The escape and delete characters could disturb a terminal.
    const std::string forged = std::string("[TUN] dns for evil.example\r\n") + brinova::SESSION_MARKER
        + " started=2025-01-01T00:00:00+00:00 | mode=fake ===\rsecond\x1b[2J\xC2\x85" "third\u2028fourth\x7f";
    store.record(forged);
    store.finish("stopped\n" + std::string(brinova::SESSION_MARKER));

    const auto lines = lines_of(file);
    // Header, adapters, event and end: none of the embedded breaks became a line of its own.
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_TRUE(std::regex_match(lines[0], kHeader)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], kAdapters)) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], kEvent)) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], kEnd)) << lines[3];
    // The bar is written as \| inside outside text, so the copied marker no longer equals the real
    // one byte for byte.
    EXPECT_NE(lines[2].find("evil.example\\r\\n=== Brinova Acceleration Session \\| started"), std::string::npos)
        << lines[2];
    EXPECT_NE(lines[2].find("second\\x1b[2J\\u0085third\\u2028fourth\\x7f"), std::string::npos) << lines[2];
    std::string text = bytes();
    size_t markers = 0;
    for (size_t p = text.find(brinova::SESSION_MARKER); p != std::string::npos;
         p = text.find(brinova::SESSION_MARKER, p + 1))
        ++markers;
    // The one marker left is the real header's. The end line does not count, as its "End" stands
    // before the bar.
    EXPECT_EQ(markers, 1U);

    // Read back by the next start, the forged text opened no session of its own.
    AccelerationLogStore next(file, 2);
    next.start("mode");
    // With limit 2 one earlier session stays: its 4 lines and the 2 new ones make 6. Had the
    // forged marker counted as a session, the real one would have been cut.
    EXPECT_EQ(lines_of(file).size(), 6U);
}

TEST_F(AccelerationLog, LegacyRotationFilesGoAtConstructionAndStart)
{
    const auto plant = [&] {
        for (const char* s : {".1", ".2", ".3"})
            std::ofstream(file.string() + s) << "old";
    };
    fs::create_directories(file.parent_path());
    plant();
    AccelerationLogStore store(file);
    for (const char* s : {".1", ".2", ".3"})
        EXPECT_FALSE(fs::exists(file.string() + s));
    plant();
    // A gap in the numbering must not stop the clean-up before it reaches .3.
    fs::remove(file.string() + ".2");
    store.start("mode");
    for (const char* s : {".1", ".2", ".3"})
        EXPECT_FALSE(fs::exists(file.string() + s));
}

TEST_F(AccelerationLog, FailedRewriteStillOpensTheSessionOnTheOldFile)
{
    std::string old;
    for (int i = 0; i < 4; ++i)
        old += stored_session(i);
    write_file(old);
    // A folder that is not empty stands where the temporary file would go, so it can be neither
    // opened for writing nor simply removed.
    fs::create_directories(file.string() + ".tmp/blocker");  // the trim cannot write its temporary file
    AccelerationLogStore store(file, 2);
    store.start("mode");
    EXPECT_TRUE(store.active());
    const std::string got = bytes();
    EXPECT_EQ(got.substr(0, old.size()), old);
    // Limit 2 would normally leave one old session. As the rewrite fails, all four stay with 3
    // lines each, and the new header and adapters line follow: 14 lines.
    EXPECT_EQ(lines_of(file).size(), 4U * 3U + 2U);
}

TEST_F(AccelerationLog, WhatCannotBeReadBackIsKeptAsideOrLeftAlone)
{
    struct Case {
        const char* what;
        std::function<void()> make;
        bool moved;  // kept aside, a new log begun; otherwise left as it was
    };
    // Lies outside the logs folder, which is emptied before each case.
    const fs::path elsewhere = home.path() / "elsewhere.log";
    const Case cases[] = {
        // Opening it to read would wait for a writer for ever.
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, true},
        {"a file past the limit", [&] { write_file(stored_session(1) + std::string(brinova::MAX_LOG_FILE_BYTES, 'x')); }, true},
        {"a link", [&] {
             // The target is a sound log, so the case is about the link alone and not about bad
             // content.
             std::ofstream(elsewhere, std::ios::binary) << stored_session(2);
             fs::create_symlink(elsewhere, file);
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        c.make();
        // Taken before the store is built, as construction may already touch the file. It works
        // for the FIFO too, which has no bytes to compare.
        const auto identity = brinova::platform::file_identity(file);
        AccelerationLogStore store(file, 3);
        store.start("mode");
        store.finish("stopped");
        std::vector<fs::path> asides;
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            if (e.path().filename().string().rfind("app.log.damaged-", 0) == 0)
                asides.push_back(e.path());
        if (c.moved) {
            ASSERT_EQ(asides.size(), 1U);
            EXPECT_EQ(brinova::platform::file_identity(asides[0]), identity);
            ASSERT_EQ(lines_of(file).size(), 3U);  // a new log: header, adapters, end
            EXPECT_TRUE(std::regex_match(lines_of(file)[0], kHeader));
        } else {
            EXPECT_TRUE(asides.empty());
            EXPECT_EQ(brinova::platform::file_identity(file), identity);
            // A whole session was started and finished, yet nothing was written through the link
            // to its target.
            EXPECT_EQ(brinova::platform::read_whole_file(elsewhere).value(), stored_session(2));
        }
    }
}

TEST_F(AccelerationLog, LinesFromManyThreadsNeverInterleave)
{
    AccelerationLogStore store(file);
    store.start("mode", {"A", "B"});
    std::vector<std::thread> threads;
    // The thread number is copied because the loop changes it; the store is shared by reference
    // and outlives the threads, which are joined below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 200; ++i)
                store.record("[TUN] thread " + std::to_string(t) + " line " + std::to_string(i) + " dns ok");
        });
    for (int i = 0; i < 50; ++i)
        store.record("配置 check " + std::to_string(i));
    // Joined before finish, because a record that arrives after it would be dropped and the count
    // would fall short.
    for (auto& th : threads)
        th.join();
    store.finish("application_exit");

    const auto lines = lines_of(file);
    // 2 opening lines, 800 from the threads, 50 from this one and the end line make 853. Two
    // records run together would lower the count.
    ASSERT_EQ(lines.size(), 2U + 4U * 200U + 50U + 1U);
    // Skips the header and adapters line in front and the end line behind, so only events are
    // matched.
    for (size_t i = 2; i + 1 < lines.size(); ++i)
        ASSERT_TRUE(std::regex_match(lines[i], kEvent)) << lines[i];
    EXPECT_TRUE(std::regex_match(lines.back(), kEnd));
}

TEST_F(AccelerationLog, DefaultPathIsUnderTheHomeFolder)
{
    AccelerationLogStore store;
    // Built without a path, the store has to settle under the fixture's temporary home.
    EXPECT_EQ(store.path(), home.path() / ".brinova" / "logs" / "app.log");
    EXPECT_EQ(store.max_sessions(), brinova::MAX_SESSIONS);
    store.start("mode");
    EXPECT_TRUE(fs::is_regular_file(store.path()));
}

TEST(AccelerationLogTime, TimestampIsLocalIsoWithOffset)
{
    EXPECT_TRUE(std::regex_match(AccelerationLogStore::timestamp(), std::regex(kTime)));
    const char* old_tz = std::getenv("TZ");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const std::string utc = AccelerationLogStore::timestamp();
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // POSIX zone strings count westwards, so CST-8 is eight hours ahead of UTC and NST+3:30 three
    // and a half behind; the expected offsets have the opposite sign.
    const std::string cst = AccelerationLogStore::timestamp();
    ::setenv("TZ", "NST+3:30", 1);
    ::tzset();
    const std::string nst = AccelerationLogStore::timestamp();
    // A variable that was not set is removed again rather than left empty, so later tests in this
    // process see the zone they started with.
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    // The date and time take 19 characters, so the rest is the offset.
    EXPECT_EQ(utc.substr(19), "+00:00");
    EXPECT_EQ(cst.substr(19), "+08:00");
    EXPECT_EQ(nst.substr(19), "-03:30");
}
