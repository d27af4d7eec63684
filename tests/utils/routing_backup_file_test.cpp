/*
 * Checks routing rules as a backup file: the name chosen for it, the exact text, the timestamp,
 * who owns the result, and the reasons for refusing a damaged one. Rules go out through
 * write_routing_backup and come back through read_routing_backup, mostly inside the scratch folder
 * of the BackupFile fixture. The text and timestamp tests change TZ for the whole process, so they
 * call tzset after each change and put the old value back at the end.
 */
#include "utils/routing_backup_file.h"

#include "support/test_account.h"
#include "utils/routing_backup.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using brinova::ordered_json;

namespace {

class BackupFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps parallel runs apart, and the test's name keeps the tests of one run
        // apart.
        dir = fs::temp_directory_path() / ("brinova-backup-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an earlier run that was cut short may still
        // be here.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    QString path(const std::string& name) const { return QString::fromStdString((dir / name).string()); }
    void write(const std::string& name, const std::string& bytes) const
    {
        // Binary mode keeps the bytes exactly as given, which the byte-order mark and Latin-1
        // cases need. The temporary stream closes at the end of the statement, so the file is
        // complete before it is read.
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    static std::string read(const QString& p)
    {
        std::ifstream in(p.toStdString(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Turns the outcome into text: the exception's message, or "(accepted)" when the import went
    // through. The latter contains none of the expected reasons, so an unexpected success fails
    // the caller's search.
    static std::string refusal(const QString& p)
    {
        try {
            brinova::read_routing_backup(p);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(accepted)";
    }

    fs::path dir;
};

// ordered_json writes keys in the order they were added, so process_name must come before outbound
// for the exact layout test to match.
ordered_json rule(const std::string& name, const std::string& outbound)
{
    ordered_json r;
    r["process_name"] = ordered_json::array({name});
    r["outbound"] = outbound;
    return r;
}

// The offset is fixed, so the instant does not depend on the machine: 05:06:07 at +08:00 is
// 21:06:07 UTC on 3 March.
const QDateTime kWhen(QDate(2026, 3, 4), QTime(5, 6, 7), QTimeZone(8 * 3600));

}  // namespace

TEST(RoutingBackupTarget, OnlyTheFinalExtensionBecomesJson)
{
    struct Case { const char* chosen; const char* target; };
    // An ending that is already json in any case stays untouched. A dot in a folder name or at the
    // start of the file name begins no extension, so .hidden gains .json, while the bare final dot
    // of "rules." counts as an empty extension and is replaced.
    const std::array cases{
        Case{"/home/u/rules.txt", "/home/u/rules.json"},
        Case{"/home/u/rules.JSON", "/home/u/rules.JSON"},
        Case{"/home/u/rules.Json", "/home/u/rules.Json"},
        Case{"/home/u/my.rules", "/home/u/my.json"},
        Case{"/home/u/a.b.c", "/home/u/a.b.json"},
        Case{"/home/u/rules", "/home/u/rules.json"},
        Case{"/home/u/dir.d/rules", "/home/u/dir.d/rules.json"},
        Case{"/home/u/.hidden", "/home/u/.hidden.json"},
        Case{"/home/u/.hidden.txt", "/home/u/.hidden.json"},
        Case{"/home/u/rules.", "/home/u/rules.json"},
        Case{"rules.json", "rules.json"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(brinova::routing_backup_target(QString::fromUtf8(c.chosen)).toStdString(), c.target) << c.chosen;
}

TEST(RoutingBackupText, ExactLayoutWithCrLfAndRawUnicode)
{
    // The export time is written in the local zone with its offset.
    const char* old_tz = std::getenv("TZ");
    ::setenv("TZ", "UTC-8", 1);
    ::tzset();
    // A POSIX TZ value counts hours west of UTC, so "UTC-8" means +08:00 and kWhen keeps its clock
    // time in the text. Both texts are built before TZ is put back.
    const ordered_json rules = ordered_json::array({rule("游戏.exe", "nic_Wi-Fi"), rule("a\"b.exe", "direct")});
    const std::string text = brinova::routing_backup_text(rules, kWhen);
    const std::string empty = brinova::routing_backup_text(ordered_json::array(), kWhen);
    if (old_tz)
        ::setenv("TZ", old_tz, 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    EXPECT_EQ(text,
              "{\r\n"
              "  \"format\": \"brinova-routing-rules\",\r\n"
              "  \"version\": 1,\r\n"
              "  \"exported_at\": \"2026-03-04T05:06:07+08:00\",\r\n"
              "  \"rules\": [\r\n"
              "    {\r\n"
              "      \"process_name\": [\r\n"
              "        \"游戏.exe\"\r\n"
              "      ],\r\n"
              "      \"outbound\": \"nic_Wi-Fi\"\r\n"
              "    },\r\n"
              "    {\r\n"
              "      \"process_name\": [\r\n"
              "        \"a\\\"b.exe\"\r\n"
              "      ],\r\n"
              "      \"outbound\": \"direct\"\r\n"
              "    }\r\n"
              "  ]\r\n"
              "}\r\n");
    // An empty list stays on one line as [] and is not opened over two.
    EXPECT_NE(empty.find("  \"rules\": []\r\n}\r\n"), std::string::npos) << empty;
}

TEST(RoutingBackupText, TimestampOffsetSignAndUtc)
{
    struct Case { const char* tz; const char* expected; };
    // The signs are again reversed between TZ and output. From 21:06:07 UTC, "UTC+5:30" goes back
    // to 15:36:07 on the same day, and "UTC-9:45" goes forward past midnight to 06:51:07 on 4
    // March.
    const std::array cases{
        Case{"UTC0", "2026-03-03T21:06:07+00:00"},
        Case{"UTC+5:30", "2026-03-03T15:36:07-05:30"},
        Case{"UTC-9:45", "2026-03-04T06:51:07+09:45"},
    };
    const char* old_tz = std::getenv("TZ");
    for (const Case& c : cases) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        EXPECT_EQ(brinova::iso_local_timestamp(kWhen).toStdString(), c.expected) << c.tz;
    }
    if (old_tz)
        ::setenv("TZ", old_tz, 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST_F(BackupFile, ExportThenImportRoundTrips)
{
    const ordered_json rules = ordered_json::array(
        {rule("Steam.exe", "aggregation"), rule("游戏 客户端.exe", "nic_以太网"), rule("x.exe", "direct")});
    QString error;
    ASSERT_TRUE(brinova::write_routing_backup(path("out.json"), rules, QDateTime::currentDateTime(), &error))
        << error.toStdString();
    // The temporary file next to the target must be gone once the export has succeeded.
    EXPECT_FALSE(fs::exists(dir / "out.json.tmp"));
    EXPECT_EQ(brinova::read_routing_backup(path("out.json")), rules);

    // The same with a byte-order mark in front, as some editors save it.
    write("bom.json", "\xEF\xBB\xBF" + read(path("out.json")));
    EXPECT_EQ(brinova::read_routing_backup(path("bom.json")), rules);
}

TEST(BackupFileForTheDesktopUser, RootsExportIsTheUsersOwnFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root acting for another user";
    // Locals are destroyed in reverse order, so the sudo setting ends before the account it was
    // built from, and the account before the folder that holds its home.
    const brinova::test::PassableFolder base;
    brinova::test::TestAccount user(base.path() / "home");
    if (!user.ok())
        GTEST_SKIP() << "cannot make a test account (useradd)";
    const brinova::test::StartedThroughSudoBy sudo(user);
    const fs::path file = user.home() / "rules.json";
    QString error;
    ASSERT_TRUE(brinova::write_routing_backup(QString::fromStdString(file.string()), ordered_json::array(), kWhen,
                                              &error))
        << error.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The process runs as root, so a file merely created and left alone would have root's user id
    // here.
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(brinova::read_routing_backup(QString::fromStdString(file.string())), ordered_json::array());
}

TEST_F(BackupFile, AFailedExportSaysWhyAndLeavesWhatWasThere)
{
    // A folder where the file should go (root may write anywhere, so a
    // read-only folder would prove nothing here), and a folder that is missing.
    fs::create_directories(dir / "taken.json" / "inside");
    for (const char* name : {"taken.json", "no/such/dir/r.json"}) {
        // A fresh string for each name, so the message of the first failure cannot stand in for a
        // missing one in the second.
        QString error;
        EXPECT_FALSE(brinova::write_routing_backup(path(name), ordered_json::array(), kWhen, &error)) << name;
        EXPECT_FALSE(error.isEmpty()) << name;
    }
    // The target is a folder with something in it, which a rename of a file cannot replace; its
    // content must survive the attempt.
    EXPECT_TRUE(fs::is_directory(dir / "taken.json" / "inside"));
    EXPECT_FALSE(fs::exists(dir / "taken.json.tmp"));
}

TEST_F(BackupFile, DamagedOrHostileFilesAreRefusedWithAReason)
{
    struct Case { const char* name; std::string bytes; const char* reason; };
    // The last two would be well-formed JSON, so it is the nesting depth and the size that refuse
    // them: the huge one is an empty list padded with spaces to two bytes over the limit.
    // Positions in the reasons count from 1, and the first rule of outbound.json passes because an
    // absent outbound is allowed.
    const std::array cases{
        Case{"trunc.json", R"({"format":"brinova-routing-rules","version":1,"rules":[{"process_name":["a)", "not valid JSON"},
        Case{"latin1.json", std::string("[{\"process_name\":[\"caf\xE9.exe\"]}]"), "not valid UTF-8"},
        Case{"empty.json", "", "not valid JSON"},
        Case{"format.json", R"({"format":"other-tool","version":1,"rules":[]})", "unsupported backup format"},
        Case{"version.json", R"({"format":"brinova-routing-rules","version":2,"rules":[]})", "unsupported backup version"},
        Case{"path.json", R"([{"process_name":["../../bin/sh"],"outbound":"direct"}])", "invalid process name at index 1"},
        Case{"outbound.json", R"([{"process_name":"a.exe"},{"process_name":"b.exe","outbound":"proxy"}])",
             "invalid outbound at index 2"},
        Case{"nul.json", R"([{"process_name":["a\u0000.exe"]}])", "invalid process name at index 1"},
        Case{"deep.json", std::string(100000, '[') + std::string(100000, ']'), "not valid JSON"},
        Case{"huge.json", "[" + std::string(brinova::ROUTING_BACKUP_MAX_BYTES, ' ') + "]", "too large"},
    };
    for (const Case& c : cases) {
        write(c.name, c.bytes);
        const std::string why = refusal(path(c.name));
        // Searches for the reason inside the message, so the message may say more around it.
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
    EXPECT_NE(refusal(path("missing.json")).find("cannot read"), std::string::npos);
    EXPECT_NE(refusal(QString::fromStdString(dir.string())).find("cannot read"), std::string::npos);
    // Reports no size and reads without end: the limit holds while reading.
    EXPECT_NE(refusal(QStringLiteral("/proc/self/pagemap")).find("too large"), std::string::npos);
    // Opening a pipe for reading normally waits for a writer, and none comes here, so a plain
    // blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    EXPECT_NE(refusal(path("pipe.json")).find("not a regular file"), std::string::npos);
}

TEST_F(BackupFile, BareListsAndUntaggedObjectsImport)
{
    // One rule with three names becomes two rules: a.EXE repeats A.exe when case is ignored, and
    // the first spelling wins. The spaces around the outbound are trimmed.
    write("bare.json", R"([{"process_name":["A.exe","a.EXE","b.exe"],"outbound":" nic_eth0 "}])");
    const ordered_json expected =
        ordered_json::array({rule("A.exe", "nic_eth0"), rule("b.exe", "nic_eth0")});
    EXPECT_EQ(brinova::read_routing_backup(path("bare.json")), expected);
    // Without a format key the version is not checked, so 99 passes, and the list may be called
    // routing_rules. Plain string names end up as the same one-element lists.
    write("untagged.json", R"({"version":99,"routing_rules":[{"process_name":"A.exe","outbound":"nic_eth0"},
                               {"process_name":"b.exe","outbound":"nic_eth0"}]})");
    EXPECT_EQ(brinova::read_routing_backup(path("untagged.json")), expected);
}
