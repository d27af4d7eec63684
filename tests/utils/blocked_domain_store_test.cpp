// The blocked-domain store: queries, expiry, the file and its recovery.
#include "utils/blocked_domain_tracker.h"

#include "platform/atomic_file.h"
#include "support/temp_home.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/log.h"
#include "utils/stored_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using brinova::BlockedDomainListing;
using brinova::BlockedDomainTracker;
using brinova::EngineNotice;
using brinova::notice_text;

namespace {

// Gives a test its own folder, a clock it can set and a captured log. The usual path is to write
// blocked_domains.json by hand, build a tracker over the folder with open(), then compare
// listings, file text and log lines. Two trackers opened in one test share the folder and the
// clock, which is how a restart is played out: save with one, then open another.
class BlockedDomainStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps two runs of the test program apart and the test name keeps tests
        // within one run apart. The removal after it clears what an interrupted run with the same
        // id may have left.
        dir = fs::temp_directory_path() / ("brinova-store-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // The sink captures this fixture, so TearDown has to put the previous sink back before the
        // fixture is destroyed; a later log line would otherwise reach a dead object.
        old_sink = brinova::set_log_sink([this](const std::string& line) { log_lines.push_back(line); });
    }
    void TearDown() override
    {
        brinova::set_log_sink(old_sink);
        fs::remove_all(dir);
    }

    // Tracking is off in a freshly opened tracker, so tests that expect is_blocked() to say yes
    // call set_enabled(true) first. The clock lambda reads the member at the time of each call, so
    // assigning to `clock` also moves time for trackers that are already open.
    std::unique_ptr<BlockedDomainTracker> open()
    {
        BlockedDomainTracker::Options options;
        options.persist_dir = dir;
        options.wall_clock = [this] { return clock; };
        return std::make_unique<BlockedDomainTracker>(options);
    }
    // The stream is a temporary that is flushed and closed at the end of its statement, so a
    // tracker opened on the next line sees the complete file. Binary mode keeps the bytes as
    // given, which the byte-for-byte comparisons of kept copies depend on.
    void write_file(const std::string& text)
    {
        fs::create_directories(dir);
        std::ofstream(dir / "blocked_domains.json", std::ios::binary) << text;
    }
    // The placeholder lets a test tell a file that is not there from one that is there but empty.
    std::string file_text() const { return brinova::platform::read_whole_file(dir / "blocked_domains.json").value_or("<missing>"); }
    // Copies kept beside the file, oldest name first.
    std::vector<fs::path> aside_files() const
    {
        std::vector<fs::path> found;
        // directory_iterator throws when the folder does not exist, so a missing folder is treated
        // as holding no copies. Searching backwards from position 0 can match only at the start,
        // which makes the rfind test a prefix check.
        if (fs::is_directory(dir))
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string().rfind("blocked_domains.json.damaged-", 0) == 0)
                    found.push_back(e.path());
        std::sort(found.begin(), found.end());
        return found;
    }
    // Returns the matching lines rather than a yes or no, so that a test can require a message
    // exactly once and catch one logged twice.
    std::vector<std::string> lines_with(const std::string& part) const
    {
        std::vector<std::string> found;
        for (const auto& l : log_lines)
            if (l.find(part) != std::string::npos)
                found.push_back(l);
        return found;
    }

    fs::path dir;
    // Seconds, on the same scale as the instants in the files: an entry at 1001800.0 has 1800
    // seconds left at the start of a test.
    double clock = 1'000'000.0;
    std::vector<std::string> log_lines;
    brinova::LogSink old_sink;
};

}  // namespace

TEST(NormalizeDomain, TrailingDotsThenCaseThenWhiteSpace)
{
    // The order of the steps shows in "a. ": the last character is a space when the dots are
    // stripped, so the dot stays and only the space goes. Lower-casing reaches beyond ASCII, and a
    // name made of dots alone becomes empty.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Example.COM.", "example.com"},
        {"example.com...", "example.com"},
        {"  Foo.Bar\t", "foo.bar"},
        {"a. ", "a."},  // the dot before the space is not at the end when dots go
        {"...", ""},
        {"", ""},
        {"BÜCHER.Example.", "bücher.example"},
        {"\xe3\x80\x80Wide\xe3\x80\x80", "wide"},  // ideographic spaces
    };
    for (const auto& c : cases)
        EXPECT_EQ(brinova::_normalize_domain(c.in), c.out) << "input: '" << c.in << "'";
}

TEST_F(BlockedDomainStore, LookupsNormaliseTheDomainButNotTheAdapter)
{
    write_file(R"({"eth0": {"example.com": 1001800.0}})");
    auto tracker = open();
    tracker->set_enabled(true);
    // Domains are compared after normalising, so case, trailing dots and outer spaces make no
    // difference, while adapter names must match exactly and "ETH0" misses. A domain that
    // normalises to nothing is not blocked on any adapter, and that is an answer rather than an
    // error.
    const struct {
        const char* nic;
        const char* domain;
        bool blocked;
    } cases[] = {
        {"eth0", "example.com", true},
        {"eth0", "EXAMPLE.Com..", true},
        {"eth0", " example.com ", true},
        {"ETH0", "example.com", false},
        {"eth1", "example.com", false},
        {"eth0", "other.com", false},
        {"eth0", "", false},
        {"eth0", "...", false},
        {"", "example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tracker->is_blocked(c.nic, c.domain), c.blocked) << c.nic << " / " << c.domain;
}

TEST_F(BlockedDomainStore, TrackingOffHidesEntriesFromTheBalancersOnly)
{
    write_file(R"({"eth0": {"example.com": 1000100.0}})");
    auto tracker = open();
    // The switch affects is_blocked() but not loading, the listing or the remaining time. That is
    // why the entry takes effect as soon as tracking is turned on further down, without the file
    // being read again.
    EXPECT_FALSE(tracker->enabled());
    EXPECT_FALSE(tracker->is_blocked("eth0", "example.com"));
    EXPECT_EQ(tracker->all_blocked(), (BlockedDomainListing{{"eth0", {"example.com"}}}));
    // The value is worked out from the clock at each call: 1000100 - 1000000 gives 100, and 60
    // once the clock has moved on by 40.
    EXPECT_EQ(tracker->remaining_seconds("eth0", "example.com"), 100);
    clock += 40;
    EXPECT_EQ(tracker->remaining_seconds("eth0", "example.com"), 60);
    tracker->set_enabled(true);
    EXPECT_TRUE(tracker->is_blocked("eth0", "example.com"));
}

TEST_F(BlockedDomainStore, ExpiryOnDropsAnEntryAtItsInstant)
{
    write_file(R"({"eth0": {"a.com": 1000050.0}, "wlan0": {"b.com": 1000090.0, "c.com": 1000200.0}})");
    auto tracker = open();
    tracker->set_enabled(true);
    // The comparison is inclusive: an entry counts while the clock is before its instant and no
    // longer once the two are equal.
    clock = 1000050.0;  // exactly a.com's instant: gone
    EXPECT_FALSE(tracker->is_blocked("eth0", "a.com"));
    // eth0 has lost its one domain and must vanish from the listing altogether, not remain as an
    // adapter with an empty list.
    EXPECT_EQ(tracker->all_blocked(), (BlockedDomainListing{{"wlan0", {"b.com", "c.com"}}}));
    clock = 1000100.0;
    EXPECT_EQ(tracker->all_blocked(), (BlockedDomainListing{{"wlan0", {"c.com"}}}));
    EXPECT_TRUE(tracker->is_blocked("wlan0", "c.com"));
}

TEST_F(BlockedDomainStore, ExpiryOffKeepsEntriesPastTheirInstant)
{
    write_file(R"({"eth0": {"a.com": 1000050.0}})");
    auto tracker = open();
    tracker->set_enabled(true);
    tracker->set_use_expiry(false);
    // Ten minutes past the instant. The entry still blocks, and its remaining time is reported as
    // 0 rather than as -600.
    clock = 1000050.0 + 600;
    EXPECT_TRUE(tracker->is_blocked("eth0", "a.com"));
    EXPECT_EQ(tracker->all_blocked(), (BlockedDomainListing{{"eth0", {"a.com"}}}));
    EXPECT_EQ(tracker->remaining_seconds("eth0", "a.com"), 0);
    // Switching expiry back on lets the next purge take it.
    tracker->set_use_expiry(true);
    EXPECT_FALSE(tracker->is_blocked("eth0", "a.com"));
    EXPECT_TRUE(tracker->all_blocked().empty());
}

TEST_F(BlockedDomainStore, RemainingSecondsTruncates)
{
    // 1000090.9 - 1000000 leaves 90.9 seconds, which must come out as 90 and not be rounded up to
    // 91. Unknown domains and unknown adapters also give 0, so a caller cannot tell "not listed"
    // from "time is up" by this value.
    write_file(R"({"eth0": {"a.com": 1000090.9}})");
    auto tracker = open();
    EXPECT_EQ(tracker->remaining_seconds("eth0", "a.com"), 90);
    EXPECT_EQ(tracker->remaining_seconds("eth0", "A.COM."), 90);
    EXPECT_EQ(tracker->remaining_seconds("eth0", "b.com"), 0);
    EXPECT_EQ(tracker->remaining_seconds("eth9", "a.com"), 0);
}

TEST_F(BlockedDomainStore, ListingSortsDomainsAndKeepsAdapterOrder)
{
    // With no file there is nothing to load and the listing is empty. In the file written next,
    // wlan0 stands before eth0 and has to stay there, because adapters follow the file while the
    // domains under them are sorted by their normalised names.
    EXPECT_TRUE(open()->all_blocked().empty());
    write_file(R"({"wlan0": {"zeta.org": 1001000, "Alpha.org": 1001000, "beta.org": 1001000},
                   "eth0": {"b.com": 1001000, "a.com": 1001000}})");
    auto tracker = open();
    EXPECT_EQ(tracker->all_blocked(),
              (BlockedDomainListing{{"wlan0", {"alpha.org", "beta.org", "zeta.org"}}, {"eth0", {"a.com", "b.com"}}}));
}

TEST_F(BlockedDomainStore, RemovingTheLastDomainRemovesTheAdapterEverywhere)
{
    write_file(R"({"eth0": {"a.com": 1001000}, "wlan0": {"b.com": 1001000}})");
    auto tracker = open();
    // Removing a domain that is not listed, or one from an adapter that is not listed, changes
    // nothing. In particular a.com under eth0 must survive the call that names eth7.
    tracker->remove_domain("eth0", "nothere.com");
    tracker->remove_domain("eth7", "a.com");
    EXPECT_EQ(tracker->all_blocked().size(), 2U);
    tracker->remove_domain("eth0", "A.com.");
    EXPECT_EQ(tracker->all_blocked(), (BlockedDomainListing{{"wlan0", {"b.com"}}}));
    tracker->save();
    // The emptied adapter is left out of the file too. Instants are held as floating-point values,
    // so the whole number 1001000 that was read comes back as 1001000.0.
    EXPECT_EQ(file_text(), "{\n  \"wlan0\": {\n    \"b.com\": 1001000.0\n  }\n}");
    tracker->clear_all();
    tracker->save();
    // An empty list is written out like any other. If the save were skipped, the old entries would
    // still be in the file and would return at the next start.
    EXPECT_EQ(file_text(), "{}");
}

TEST_F(BlockedDomainStore, SavedFileLayout)
{
    // The saved text keeps the order of the file, so bücher.de stays ahead of a.com although
    // all_blocked() would sort them. Names outside ASCII are written as they are, without escapes,
    // and an instant such as 1000001.0000001 must keep all its digits.
    write_file("{\"以太网\": {\"bücher.de\": 1001800.125, \"a.com\": 1000500}, \"Wi-Fi\": {\"x.org\": 1000001.0000001}}");
    auto tracker = open();
    tracker->save();
    EXPECT_EQ(file_text(),
              "{\n"
              "  \"以太网\": {\n"
              "    \"bücher.de\": 1001800.125,\n"
              "    \"a.com\": 1000500.0\n"
              "  },\n"
              "  \"Wi-Fi\": {\n"
              "    \"x.org\": 1000001.0000001\n"
              "  }\n"
              "}");
    // A save goes through this temporary name, and a successful one must not leave it behind.
    EXPECT_FALSE(fs::exists(dir / "blocked_domains.json.tmp"));
}

// A restart takes back only what has not expired, whether or not expiry is on:
// with it off, a passed entry stays for the rest of the run, not past a restart.
TEST_F(BlockedDomainStore, ARestartDropsPassedEntriesWhateverTheExpirySwitch)
{
    // At the starting clock of 1000000 none of the three entries has passed, so the text saved
    // next holds them all. Both rounds of the loop start again from that text.
    write_file(R"({"eth0": {"old.com": 1000100.0, "new.com": 1009000.0}, "ppp0": {"older.com": 1000200.0}})");
    open()->save();
    const std::string saved = file_text();

    for (const bool expiry : {true, false}) {
        SCOPED_TRACE(expiry ? "expiry on" : "expiry off");
        write_file(saved);
        clock = 1005000.0;  // old.com and older.com are past their instants
        auto tracker = open();
        tracker->set_enabled(true);
        // The switch is set once the tracker already exists, so the file has been loaded by then.
        // This is why turning expiry off here cannot bring old.com or older.com back.
        tracker->set_use_expiry(expiry);
        EXPECT_TRUE(tracker->is_blocked("eth0", "new.com"));
        EXPECT_FALSE(tracker->is_blocked("eth0", "old.com"));
        EXPECT_FALSE(tracker->is_blocked("ppp0", "older.com"));
        EXPECT_EQ(tracker->remaining_seconds("ppp0", "older.com"), 0);
        EXPECT_EQ(tracker->all_blocked(), (BlockedDomainListing{{"eth0", {"new.com"}}}));
        tracker->save();
        // The first tracker is gone before the second opens, so what the second lists can have
        // come from the file alone.
        tracker.reset();
        auto again = open();
        again->set_use_expiry(expiry);
        EXPECT_EQ(again->all_blocked(), (BlockedDomainListing{{"eth0", {"new.com"}}}));
    }
}

TEST_F(BlockedDomainStore, LoadingTheFileForms)
{
    // Three outcomes are covered. A file taken whole stays where it is; one with some unusable
    // parts gives its good entries and is moved aside; one that does not parse gives nothing and
    // is moved aside. Passed entries do not count as damage, and neither do empty list elements
    // such as "", null, 0, false or []. The number 7 in a list does, although the names around it
    // are still taken.
    const struct {
        const char* name;
        const char* text;  // nullptr: no file
        BlockedDomainListing listing;
        const char* log_part;  // nullptr: no log line at all
        bool kept_aside;       // the file was not taken whole: it is kept beside, as it was
    } cases[] = {
        {"missing file", nullptr, {}, nullptr, false},
        {"one adapter expired", R"({"eth0": {"a.com": 999999.0}, "wlan0": {"b.com": 1000001.5}})",
         {{"wlan0", {"b.com"}}}, "已加载被墙域名清单: 1 张网卡（过期项已自动清除）", false},
        {"older list form", R"({"eth0": ["B.com.", "", "a.com", null, 0, false, []]})",
         {{"eth0", {"a.com", "b.com"}}}, "已加载被墙域名清单: 1 张网卡", false},
        {"names that normalise alike", R"({"eth0": {"A.com": 1001000, "a.com.": 1002000}})",
         {{"eth0", {"a.com"}}}, "已加载被墙域名清单: 1 张网卡", false},
        {"top level array", R"(["a.com"])", {}, "WARNING - 加载被墙域名清单失败: the file holds a JSON array", true},
        {"instant as text skips that entry", R"({"eth0": {"a.com": "1009999", "b.com": 1009999, "c.com": true}})",
         {{"eth0", {"b.com"}}}, "WARNING - 被墙域名清单未能完整读取: ", true},
        {"adapter of another type skipped", R"({"eth0": 5, "wlan0": {}, "ppp0": {"a.com": 1009999}})",
         {{"ppp0", {"a.com"}}}, "WARNING - 被墙域名清单未能完整读取: ", true},
        {"a bad list element skips only itself",
         R"({"eth0": {"a.com": 1009999}, "wlan0": ["b.com", 7, "d.com"], "ppp0": {"c.com": 1009999}})",
         {{"eth0", {"a.com"}}, {"wlan0", {"b.com", "d.com"}}, {"ppp0", {"c.com"}}},
         "WARNING - 被墙域名清单未能完整读取: ", true},
        {"not JSON", "{\"eth0\": {\"a.com\": 10", {}, "WARNING - 加载被墙域名清单失败: ", true},
        {"a trailing comma", "{\"eth0\": {\"a.com\": 1009999},}", {}, "WARNING - 加载被墙域名清单失败: ", true},
        {"a number out of range", "{\"eth0\": {\"a.com\": 1e999}}", {}, "WARNING - 加载被墙域名清单失败: ", true},
        {"not UTF-8", "{\"eth0\": {\"a\xff.com\": 1009999}}", {}, "WARNING - 加载被墙域名清单失败: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        log_lines.clear();
        (void)brinova::take_stored_file_notices();
        // A case without text leaves no folder at all, so the directory check after open() shows
        // that the tracker creates the folder itself, even with nothing to load.
        if (c.text)
            write_file(c.text);
        auto tracker = open();
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_EQ(tracker->all_blocked(), c.listing);
        if (c.log_part) {
            // Exactly one line must carry this text. Other lines may be logged as well, such as
            // the one naming the copy kept aside.
            EXPECT_EQ(lines_with(c.log_part).size(), 1U);
        } else {
            EXPECT_TRUE(log_lines.empty());
        }
        const auto asides = aside_files();
        const auto notices = brinova::take_stored_file_notices();
        if (c.kept_aside) {
            // Stops the test here if no copy was kept, because the lines below index into the
            // list.
            ASSERT_EQ(asides.size(), 1U);
            EXPECT_EQ(brinova::platform::read_whole_file(asides[0]).value(), c.text);
            // The damaged file was moved, not copied: its usual name stays free until something is
            // saved.
            EXPECT_EQ(file_text(), "<missing>");
            ASSERT_EQ(notices.size(), 1U);
            EXPECT_EQ(notices[0].kind, brinova::StoredFileNotice::Kind::moved_aside);
            EXPECT_EQ(notices[0].aside, asides[0]);
            EXPECT_EQ(lines_with("已将无法完整读取的被墙域名清单另存为: " + asides[0].string()).size(), 1U);
            // What could be taken is saved in its place; the copy stays.
            tracker->save();
            EXPECT_EQ(brinova::platform::read_whole_file(asides[0]).value(), c.text);
            // The replacement has to load to the same listing as the damaged file did, so the
            // entries that could be read survive another start.
            EXPECT_EQ(open()->all_blocked(), c.listing);
        } else {
            EXPECT_TRUE(asides.empty());
            EXPECT_TRUE(notices.empty());
        }
    }
}

TEST_F(BlockedDomainStore, OlderListFormExpiresHalfAnHourAfterLoading)
{
    write_file(R"({"eth0": ["a.com", "b.com"]})");
    auto tracker = open();
    // The list form carries no instants, so its entries are given the time of loading plus 1800
    // seconds: 1000000 + 1800 = 1001800. The save below writes that instant down, which keeps a
    // later start from granting a fresh half hour.
    EXPECT_EQ(tracker->remaining_seconds("eth0", "a.com"), 1800);
    tracker->save();
    EXPECT_NE(file_text().find("\"a.com\": 1001800.0"), std::string::npos) << file_text();
}

TEST_F(BlockedDomainStore, DamagedFileIsKeptAsideBeforeAnySave)
{
    // Cut off in the middle of an object. Although a.com is readable in it, a text that does not
    // parse as a whole gives no entries.
    const std::string damaged = "{\"eth0\": {\"a.com\": 1009999,";
    write_file(damaged);
    auto tracker = open();
    EXPECT_TRUE(tracker->all_blocked().empty());
    EXPECT_EQ(lines_with("加载被墙域名清单失败").size(), 1U);
    ASSERT_EQ(aside_files().size(), 1U);
    const fs::path aside = aside_files()[0];
    EXPECT_EQ(brinova::platform::read_whole_file(aside).value(), damaged);

    // A save that cannot complete writes nothing; one that can takes the free place.
    fs::create_directory(dir / "blocked_domains.json.tmp");
    // A folder stands at the temporary name, so the file cannot be written. The save has to report
    // this with a warning, without throwing and without leaving a partial file at the real name.
    tracker->save();
    EXPECT_EQ(lines_with("WARNING - 保存被墙域名清单失败: ").size(), 1U);
    EXPECT_EQ(file_text(), "<missing>");
    fs::remove(dir / "blocked_domains.json.tmp");
    tracker->save();
    // Nothing was loaded, so an empty list is saved. The damaged text must still be untouched in
    // its copy, as that is now the one place where a.com can be recovered.
    EXPECT_EQ(file_text(), "{}");
    EXPECT_EQ(brinova::platform::read_whole_file(aside).value(), damaged);
    (void)brinova::take_stored_file_notices();
}

TEST_F(BlockedDomainStore, HostileFilesAreKeptOrLeftButNeverWrittenOver)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool moved;  // false: left in place
    };
    // The readable entries expire at 2000000, far ahead of the clock, so an empty listing means
    // the file was refused and not that its entries had passed. The oversized case is valid JSON
    // that goes over the limit by trailing spaces alone. Opening a FIFO that has no writer would
    // normally block, and /dev/zero has no end, so a plain read of either would hang the test.
    const Case cases[] = {
        {"a list nested 100,000 levels",
         [](const fs::path& f) {
             std::ofstream(f, std::ios::binary)
                 << "{\"eth0\": {\"a.com\": 2000000}, \"lo\": " << std::string(100'000, '[')
                 << std::string(100'000, ']') << "}";
         },
         true},
        {"a file past the read limit",
         [](const fs::path& f) {
             std::ofstream(f, std::ios::binary) << "{\"eth0\": {\"a.com\": 2000000}}"
                                                << std::string(brinova::platform::MAX_SETTINGS_FILE_BYTES, ' ');
         },
         true},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, true},
        {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, false},
        {"a dangling link", [](const fs::path& f) { fs::create_symlink(f.parent_path() / "gone" / "list.json", f); },
         false},
        {"a folder", [](const fs::path& f) { fs::create_directories(f / "inside"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_lines.clear();
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path file = dir / "blocked_domains.json";
        c.make(file);
        // Taken before the tracker sees the file, so that the later comparisons can show it is the
        // same object, moved or left in place, and not a new file with like content.
        const auto identity = brinova::platform::file_identity(file);
        auto tracker = open();
        EXPECT_TRUE(tracker->all_blocked().empty());
        EXPECT_EQ(lines_with("WARNING - 加载被墙域名清单失败: ").size(), 1U);
        const auto notices = brinova::take_stored_file_notices();
        ASSERT_EQ(notices.size(), 1U);
        if (c.moved) {
            ASSERT_EQ(aside_files().size(), 1U);
            EXPECT_EQ(brinova::platform::file_identity(aside_files()[0]), identity);
            EXPECT_EQ(notices[0].kind, brinova::StoredFileNotice::Kind::moved_aside);
        } else {
            EXPECT_TRUE(aside_files().empty());
            EXPECT_EQ(notices[0].kind, brinova::StoredFileNotice::Kind::left_unread);
            tracker->save();  // refused: what stands there was never read
            EXPECT_EQ(lines_with("WARNING - 保存被墙域名清单失败: ").size(), 1U);
            EXPECT_EQ(brinova::platform::file_identity(file), identity);
            // Removes the link itself and not what it points to. Once the place is free the same
            // tracker can save again, so a refusal holds only while the unread object is there.
            fs::remove_all(file);
            tracker->save();
            EXPECT_EQ(file_text(), "{}");
        }
    }
}

// A list kept elsewhere behind our own link is read through it; a save
// replaces the target in its own folder and the link stays.
TEST_F(BlockedDomainStore, OwnLinkIsReadThroughAndASaveReplacesItsTarget)
{
    // Lies beside the test folder and not in it, so TearDown does not remove it; the last line of
    // the test does.
    const fs::path elsewhere = dir.string() + "-dotfiles";
    fs::create_directories(elsewhere);
    fs::create_directories(dir);
    const fs::path target = elsewhere / "blocked.json";
    std::ofstream(target) << R"({"eth0": {"a.com": 2000000.0}})";
    const fs::path file = dir / "blocked_domains.json";
    fs::create_symlink(target, file);
    auto tracker = open();
    EXPECT_EQ(tracker->all_blocked(), (BlockedDomainListing{{"eth0", {"a.com"}}}));
    // A link that leads to a readable list is not treated as damage: nothing is moved and no
    // notice is raised.
    EXPECT_TRUE(brinova::take_stored_file_notices().empty());
    tracker->remove_domain("eth0", "a.com");
    tracker->save();
    ASSERT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), target);
    EXPECT_EQ(brinova::platform::read_whole_file(target).value(), "{}");
    // The temporary file would stand beside the target and not beside the link. symlink_status()
    // looks at the name itself, so even a dangling link left there would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".tmp")));
    EXPECT_TRUE(open()->all_blocked().empty());
    fs::remove_all(elsewhere);
}

TEST_F(BlockedDomainStore, WhatASaveWritesAtTheLimitIsReadBackWhole)
{
    constexpr std::size_t kMax = BlockedDomainTracker::MAX_ENTRIES;
    struct Case {
        const char* what;
        std::function<std::string(std::size_t)> name;
        bool older_form;  // lists of names, which a save writes with their instants
    };
    const Case cases[] = {
        {"ordinary names", [](std::size_t i) { return "host-" + std::to_string(i) + ".example.test"; }, false},
        // Under the read limit as lists, over it with an instant each: the
        // limit in entries alone would not keep the saved file readable.
        {"names of 150 characters in lists",
         [](std::size_t i) {
             // Pads every name to 150 characters whatever the number's length. For i = 12 the
             // prefix "12." takes 3 and ".test" takes 5, which leaves 142 fillers.
             const std::string n = std::to_string(i) + ".";
             return n + std::string(150 - n.size() - 5, 'x') + ".test";
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        // One more than the limit, the oldest first, over two adapters.
        std::string text = c.older_form ? "{\"eth0\": [" : "{\"eth0\": {";
        // Runs to kMax inclusive, which makes kMax + 1 names. At kMax / 2 the text closes eth0 and
        // opens wlan0, so that turn adds no comma of its own.
        for (std::size_t i = 0; i <= kMax; ++i) {
            if (i == kMax / 2)
                text += c.older_form ? "], \"wlan0\": [" : "}, \"wlan0\": {";
            else if (i > 0)
                text += ", ";
            text += "\"" + c.name(i) + "\"";
            // Name 0 gets the earliest instant. In the list form all names receive the same
            // instant on loading, so there the first name in the file has to count as the oldest.
            if (!c.older_form)
                text += ": " + std::to_string(2'000'000 + i);
        }
        text += c.older_form ? "]}" : "}}";
        // Were the text over the read limit, the file would be refused as a whole and the limit on
        // entries would not be tested.
        ASSERT_LT(text.size(), brinova::platform::MAX_SETTINGS_FILE_BYTES);
        write_file(text);
        (void)brinova::take_stored_file_notices();
        auto tracker = open();
        std::size_t loaded = 0;
        for (const auto& [nic, domains] : tracker->all_blocked())
            loaded += domains.size();
        EXPECT_EQ(loaded, kMax);
        EXPECT_EQ(tracker->remaining_seconds("eth0", c.name(0)), 0);  // the oldest went
        EXPECT_GT(tracker->remaining_seconds("wlan0", c.name(kMax)), 0);
        EXPECT_EQ(aside_files().size(), 1U);  // the file it could not take whole
        EXPECT_EQ(brinova::take_stored_file_notices().size(), 1U);

        tracker->save();
        const std::string saved = file_text();
        EXPECT_LE(saved.size(), brinova::platform::MAX_SETTINGS_FILE_BYTES);
        const auto doc = brinova::parse_json_bounded(saved);
        std::size_t written = 0;
        for (const auto& [nic, domains] : doc.items())
            written += domains.size();
        // Adding an instant to names this long takes the text past the read limit, so the save has
        // to leave out more entries than the load did. The newest one must be among those kept.
        if (c.older_form)
            EXPECT_LT(written, kMax);  // the oldest made room
        else
            EXPECT_EQ(written, kMax);
        EXPECT_EQ(doc.at("wlan0").contains(c.name(kMax)), true);

        // The next start reads every entry written, and keeps the file in place.
        auto again = open();
        std::size_t reread = 0;
        for (const auto& [nic, domains] : again->all_blocked())
            reread += domains.size();
        EXPECT_EQ(reread, written);
        // Bounds the loss: making the file fit may cost less than a tenth of the entries.
        EXPECT_GT(reread, kMax * 9 / 10);
        EXPECT_EQ(file_text(), saved);
        EXPECT_TRUE(brinova::take_stored_file_notices().empty());
    }
}

TEST_F(BlockedDomainStore, LargeListsLoadWholeAndSaveInTheirOrder)
{
    // Object form with instants, then the older list form, as one file.
    std::string text = "{\"eth0\": {";
    // The names count down from 40000 to 1, so an order that had been sorted on the way would show
    // at the first key after saving.
    for (int i = 0; i < 40'000; ++i)
        text += (i ? ", \"" : "\"") + std::to_string(40'000 - i) + ".example\": 2000000";
    text += "}, \"wlan0\": [";
    // The capital W checks that names in the list form are normalised on loading as well; they are
    // looked up and saved as "w0.example" and so on.
    for (int i = 0; i < 40'000; ++i)
        text += (i ? ", \"W" : "\"W") + std::to_string(i) + ".example\"";
    text += "]}";
    write_file(text);
    auto tracker = open();
    tracker->set_enabled(true);
    const auto all = tracker->all_blocked();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].first, "eth0");
    EXPECT_EQ(all[0].second.size(), 40'000U);
    EXPECT_EQ(all[1].first, "wlan0");
    EXPECT_EQ(all[1].second.size(), 40'000U);
    EXPECT_TRUE(tracker->is_blocked("eth0", "1.example"));
    EXPECT_TRUE(tracker->is_blocked("wlan0", "w39999.example"));

    tracker->save();
    // The product's reader: a plain ordered_json parse looks up every key it adds.
    const auto saved = brinova::parse_json_bounded(file_text());
    ASSERT_EQ(saved.at("eth0").size(), 40'000U);
    EXPECT_EQ(saved.at("eth0").begin().key(), "40000.example");  // first-insertion order kept
    EXPECT_EQ(saved.at("wlan0").begin().key(), "w0.example");
    EXPECT_EQ(saved.at("wlan0").at("w0.example").get<double>(), clock + 1800.0);
}

TEST_F(BlockedDomainStore, SaveRecreatesADeletedFolder)
{
    write_file(R"({"eth0": {"a.com": 1009999}})");
    auto tracker = open();
    // The tracker has its entries in memory by now, so losing the folder must cost nothing once
    // the next save has made it again.
    fs::remove_all(dir);
    tracker->save();
    EXPECT_EQ(file_text(), "{\n  \"eth0\": {\n    \"a.com\": 1009999.0\n  }\n}");
}

TEST_F(BlockedDomainStore, FileLinesGoToTheModuleLoggerOnly)
{
    write_file(R"({"eth0": {"a.com": 1009999}})");
    auto tracker = open();
    std::vector<std::string> heard;
    // This callback receives engine notices. A failed save must not appear among them, only in the
    // log under the module's name.
    tracker->set_log_callback([&](const EngineNotice& n) { heard.push_back(notice_text(n)); });
    fs::create_directory(dir / "blocked_domains.json.tmp");
    tracker->save();  // fails: the tmp name is taken by a folder
    EXPECT_EQ(lines_with("utils.blocked_domain_tracker - WARNING - 保存被墙域名清单失败").size(), 1U);
    EXPECT_TRUE(heard.empty());
}

TEST(BlockedDomainSingleton, ConcurrentFirstCallsShareOneTracker)
{
    // Has to be in place before the first get_tracker() call, because the shared tracker takes its
    // folder from the home directory when it is created.
    const brinova::test::TempHome home;
    std::vector<brinova::BlockedDomainTracker*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes to its own slot of a vector that does not grow, so no lock is needed. The
    // index is captured by value since the loop changes it while threads start.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &brinova::get_tracker(); });
    for (auto& t : threads)
        t.join();
    // Equal addresses collapse in a set, so a size of 1 means that all eight threads were handed
    // the same tracker.
    EXPECT_EQ(std::set<brinova::BlockedDomainTracker*>(seen.begin(), seen.end()).size(), 1U);
    EXPECT_EQ(seen[0]->persist_file(), home.path() / ".brinova" / "blocked_domains.json");
    EXPECT_TRUE(fs::is_directory(home.path() / ".brinova"));
}
