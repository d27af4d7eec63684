/*
 * Tests how the settings record is coerced, loaded and saved. The coercion tests hand JSON
 * straight to coerce_config. The fixture tests put real bytes, links or folders at
 * .brinova/config.json under a temporary home, then check the returned record, the log lines, the
 * notices and what is left on disk. LogCapture swaps the log sink while it lives, so it must exist
 * before the call it watches. Notices outlive a single load, so tests that count them first call
 * take_stored_file_notices and throw the result away.
 */
#include "utils/config_manager.h"

#include "platform/atomic_file.h"
#include "support/temp_home.h"
#include "utils/routing_backup.h"
#include "utils/stored_file.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <set>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using brinova::AppConfig;
using brinova::ordered_json;

namespace {

// Captures the module's log lines while it lives.
struct LogCapture {
    std::vector<std::string> lines;
    // The initialiser installs the new sink and keeps the one it replaced. `lines` is declared
    // first, so it is already constructed when the lambda can run. The lambda holds `this`, so a
    // capture must stay where it was created and not be copied.
    brinova::LogSink old = brinova::set_log_sink([this](const std::string& l) { lines.push_back(l); });
    // Nested captures must end in reverse order of creation, or an outer one would put back the
    // wrong sink.
    ~LogCapture() { brinova::set_log_sink(old); }

    // The text is anchored only on the left: it must follow the level directly, and anything may
    // come after it. Callers can therefore leave off a changing tail such as a path or an error
    // text.
    bool has(const std::string& level, const std::string& text_start) const
    {
        const std::string needle = " - utils.config_manager - " + level + " - " + text_start;
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

// Creates the parent folders, so callers need not prepare dir() first, and replaces existing
// content. The unnamed stream is closed at the end of the statement, so the bytes are on disk
// before the next call reads them.
void write_raw(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_raw(const fs::path& path) { return brinova::platform::read_whole_file(path).value(); }

}  // namespace

// Each row is coerced alone in an otherwise empty object, so a result cannot depend on a second
// key. The boolean rows show that "off", "no", "FALSE" and empty text mean false, while other text
// such as "maybe" or "null" means true. A JSON null or a missing key gives the default instead.
TEST(ConfigCoercion, EachKeyFollowsItsRule)
{
    struct Case {
        const char* key;
        const char* raw;       // JSON of the stored value; nullptr: key missing
        const char* expected;  // JSON of the coerced value
    };
    // The port rows set the SOCKS range at 1 to 65534. 12345.9 is the row that tells cutting a
    // fraction from falling back, since 10800.9 gives the default's value either way. Text must be
    // a whole number, so "1e4" falls back. In the bandwidth row 150 is capped to 100, 2.9 is cut
    // to 2 and true counts as 1, while 0, -5, 0.5, the text "50" and the empty name lose their
    // entries.
    const Case cases[] = {
        {"socks_port", R"("10900")", "10900"},
        {"socks_port", R"(" +10900 ")", "10900"},
        {"socks_port", "65534", "65534"},
        {"socks_port", "65535", "10800"},
        {"socks_port", "0", "10800"},
        {"socks_port", "-1", "10800"},
        {"socks_port", "10800.9", "10800"},
        {"socks_port", "12345.9", "12345"},
        {"socks_port", "true", "1"},
        {"socks_port", "null", "10800"},
        {"socks_port", R"("1e4")", "10800"},
        {"socks_port", R"("10800.0")", "10800"},
        {"socks_port", "[1]", "10800"},
        {"socks_port", "99999999999999999999", "10800"},
        {"http_port", nullptr, "10801"},
        {"run_mode", R"(" PROXY ")", R"("proxy")"},
        {"run_mode", R"("system")", R"("tun")"},
        {"run_mode", "1", R"("tun")"},
        {"doh_provider", R"("Google")", R"("google")"},
        {"doh_provider", R"("custom")", R"("auto")"},
        {"doh_provider", "null", R"("auto")"},
        {"dns_server", R"(" 8.8.8.8 ")", R"("8.8.8.8")"},
        {"dns_server", R"("8.8.8")", R"("223.5.5.5")"},
        {"dns_server", R"("08.8.8.8")", R"("223.5.5.5")"},
        {"dns_server", R"("0.0.0.0")", R"("0.0.0.0")"},
        {"dns_server", R"("255.255.255.255")", R"("255.255.255.255")"},
        {"dns_server", R"("1.2.3.4.")", R"("223.5.5.5")"},
        {"dns_server", R"("256.1.1.1")", R"("223.5.5.5")"},
        {"dns_server", R"("1.+2.3.4")", R"("223.5.5.5")"},
        {"dns_server", R"("１.2.3.4")", R"("223.5.5.5")"},
        {"dns_server", "8", R"("223.5.5.5")"},
        {"blocked_domain_expiry", R"("off")", "false"},
        {"blocked_domain_expiry", R"("yes")", "true"},
        {"blocked_domain_expiry", "null", "true"},
        {"blocked_domain_expiry", nullptr, "true"},
        {"blocked_domain_expiry", "0", "false"},
        {"blocked_domain_expiry", "0.0", "false"},
        {"blocked_domain_expiry", R"(" FALSE ")", "false"},
        {"blocked_domain_expiry", R"("")", "false"},
        {"blocked_domain_bypass", R"("no")", "false"},
        {"blocked_domain_bypass", R"("maybe")", "true"},
        {"blocked_domain_bypass", R"("null")", "true"},
        {"blocked_domain_bypass", "{}", "false"},
        {"weighted_scheduler", "2", "true"},
        {"selected_adapters", R"(["以太网", null, "  ", " WLAN ", "WLAN"])", R"(["以太网", "WLAN", "WLAN"])"},
        {"selected_adapters", R"(["Fran\u00e7ais", "\u00c3bc", "\ufffd", "\u6d60x", "\u7f03", "\u00e5", "ok", 7])",
         R"(["ok", "7"])"},
        {"selected_adapters", R"(["\u3000WLAN\u00a0\t"])", R"(["WLAN"])"},
        {"selected_adapters", R"("WLAN")", "[]"},
        {"routing_rules", R"([{"process_name": ["a.exe"], "outbound": "direct"}, "text", 3])",
         R"([{"process_name": ["a.exe"], "outbound": "direct"}])"},
        {"routing_rules", "{}", "[]"},
        {"nic_bandwidth_limits", R"({"A": 150, "B": 0, "C": -5, "D": 2.9, "E": "50", "": 10, "F": 0.5, "G": true})",
         R"({"A": 100, "D": 2, "G": 1})"},
        {"nic_bandwidth_limits", "[]", "{}"},
        {"version", "7", "1"},
    };
    for (const auto& c : cases) {
        // With a null `raw` the object stays empty, so the value checked below can only come from
        // the defaults.
        ordered_json raw = ordered_json::object();
        if (c.raw)
            raw[c.key] = ordered_json::parse(c.raw);
        const AppConfig got = brinova::coerce_config(raw);
        // EXPECT rather than ASSERT, so one bad row does not hide the rows after it. The message
        // names the key and raw text, because the failing line is the same for the whole table.
        EXPECT_EQ(got[c.key], ordered_json::parse(c.expected)) << c.key << " = " << (c.raw ? c.raw : "(missing)");
    }
}

// The order matters because the record keeps its keys in insertion order, and the saved file is
// compared byte for byte with that order elsewhere in these tests.
TEST(ConfigCoercion, RecordAlwaysHoldsTheTwelveKeysInOrder)
{
    const std::vector<std::string> order = {
        "version", "selected_adapters", "socks_port", "http_port", "run_mode", "routing_rules", "dns_server",
        "doh_provider", "blocked_domain_bypass", "blocked_domain_expiry", "weighted_scheduler",
        "nic_bandwidth_limits"};
    // The raw record lists its keys backwards and carries an extra one.
    ordered_json raw = ordered_json::object();
    raw["note"] = "hand-written";
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        raw[*it] = brinova::default_config()[*it];
    raw["socks_port"] = 20000;

    // The array and the number have no keys to take, yet must still yield a full record rather
    // than an error.
    for (const auto& input : {raw, ordered_json::array(), ordered_json(42)}) {
        const AppConfig got = brinova::coerce_config(input);
        std::vector<std::string> keys;
        for (auto it = got.begin(); it != got.end(); ++it)
            keys.push_back(it.key());
        // Comparing whole vectors catches a missing key, a wrong order and a surviving "note" in
        // one check.
        EXPECT_EQ(keys, order) << input.dump();
    }
    // A lone SOCKS port does not move the HTTP port.
    EXPECT_EQ(brinova::coerce_config(raw)["http_port"], 10801);
}

// Changes the list and the map nested inside one record, then asks for new ones. If records shared
// those containers, "WLAN" would turn up in the later calls.
TEST(ConfigCoercion, DefaultsAreFreshEveryCall)
{
    AppConfig a = brinova::default_config();
    a["selected_adapters"].push_back("WLAN");
    a["nic_bandwidth_limits"]["WLAN"] = 5;
    EXPECT_TRUE(brinova::default_config()["selected_adapters"].empty());
    EXPECT_TRUE(brinova::default_config()["nic_bandwidth_limits"].empty());
}

// googletest builds a new fixture object for each test, so every test starts with its own
// temporary home and no files left from another.
class ConfigFile : public ::testing::Test {
protected:
    brinova::test::TempHome home;
    // Only computes the path. Tests that place links or a FIFO must create the folder themselves,
    // while write_raw does so for its callers.
    fs::path dir() const { return home.path() / ".brinova"; }
    fs::path file() const { return dir() / "config.json"; }
};

// Loading has one side effect on disk here: the folder appears. The file itself must wait for a
// save, so a mere load does not turn defaults into stored settings.
TEST_F(ConfigFile, MissingFileGivesDefaultsAndCreatesOnlyTheFolder)
{
    LogCapture log;
    EXPECT_EQ(brinova::load_config(), brinova::default_config());
    EXPECT_TRUE(fs::is_directory(dir()));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(log.has("INFO", "配置文件不存在，使用默认配置"));
}

TEST_F(ConfigFile, SavedFileHasTheExactLayout)
{
    AppConfig config = brinova::default_config();
    config["selected_adapters"] = {"以太网", "WLAN"};
    // In a braced JSON list, pairs that each start with a string become an object, so this is a
    // list holding one rule with two keys. The limits below become a map in the same way.
    config["routing_rules"] = ordered_json::array({{{"process_name", {"game.exe"}}, {"outbound", "nic_以太网"}}});
    config["nic_bandwidth_limits"] = {{"以太网", 60}};
    config["note"] = "dropped";
    ASSERT_TRUE(brinova::save_config(config));

    // The layout fixed here is two-space indents, CRLF line ends, non-ASCII names written as plain
    // UTF-8 and no line end after the last brace. The "note" key set above must not appear.
    const std::string expected =
        "{\r\n"
        "  \"version\": 1,\r\n"
        "  \"selected_adapters\": [\r\n"
        "    \"以太网\",\r\n"
        "    \"WLAN\"\r\n"
        "  ],\r\n"
        "  \"socks_port\": 10800,\r\n"
        "  \"http_port\": 10801,\r\n"
        "  \"run_mode\": \"tun\",\r\n"
        "  \"routing_rules\": [\r\n"
        "    {\r\n"
        "      \"process_name\": [\r\n"
        "        \"game.exe\"\r\n"
        "      ],\r\n"
        "      \"outbound\": \"nic_以太网\"\r\n"
        "    }\r\n"
        "  ],\r\n"
        "  \"dns_server\": \"223.5.5.5\",\r\n"
        "  \"doh_provider\": \"auto\",\r\n"
        "  \"blocked_domain_bypass\": false,\r\n"
        "  \"blocked_domain_expiry\": true,\r\n"
        "  \"weighted_scheduler\": false,\r\n"
        "  \"nic_bandwidth_limits\": {\r\n"
        "    \"以太网\": 60\r\n"
        "  }\r\n"
        "}";
    EXPECT_EQ(read_raw(file()), expected);
    // A save goes through this temporary name, so finding it afterwards would mean the last step
    // did not finish.
    EXPECT_FALSE(fs::exists(dir() / "config.json.tmp"));

    // Empty lists and maps stay on one line as [] and {}. This second save also writes a shorter
    // text over a longer one, so any leftover tail of the old file would fail the comparison.
    const std::string empty_containers =
        "{\r\n  \"version\": 1,\r\n  \"selected_adapters\": [],\r\n  \"socks_port\": 10800,\r\n"
        "  \"http_port\": 10801,\r\n  \"run_mode\": \"tun\",\r\n  \"routing_rules\": [],\r\n"
        "  \"dns_server\": \"223.5.5.5\",\r\n  \"doh_provider\": \"auto\",\r\n"
        "  \"blocked_domain_bypass\": false,\r\n  \"blocked_domain_expiry\": true,\r\n"
        "  \"weighted_scheduler\": false,\r\n  \"nic_bandwidth_limits\": {}\r\n}";
    ASSERT_TRUE(brinova::save_config(brinova::default_config()));
    EXPECT_EQ(read_raw(file()), empty_containers);
}

TEST_F(ConfigFile, SaveThenLoadRoundTripsAndCleansTheRecord)
{
    // The record is deliberately unclean: a garbled adapter name and a version of 7. The name must
    // be gone after the round trip and the version must be back at 1.
    AppConfig config = brinova::default_config();
    config["selected_adapters"] = {"以太网", "Ãbad"};
    config["socks_port"] = 20000;
    config["run_mode"] = "proxy";
    config["version"] = 7;
    const AppConfig before = config;
    LogCapture log;
    ASSERT_TRUE(brinova::save_config(config));
    EXPECT_EQ(config, before);  // the caller's record is left alone
    EXPECT_TRUE(log.has("INFO", "配置已保存: " + file().string()));

    const AppConfig loaded = brinova::load_config();
    EXPECT_TRUE(log.has("INFO", "成功加载配置: " + file().string()));
    EXPECT_EQ(loaded["selected_adapters"], ordered_json({"以太网"}));
    EXPECT_EQ(loaded["socks_port"], 20000);
    EXPECT_EQ(loaded["run_mode"], "proxy");
    EXPECT_EQ(loaded["version"], 1);
}

TEST_F(ConfigFile, DamagedFilesAreKeptAsideWithTheirBytesAndTheRecordIsWhatCouldBeTaken)
{
    // These brackets are balanced, so the text is valid JSON. It has to be refused for its depth,
    // and without exhausting the stack.
    const std::string deep_rule = std::string(100'000, '[') + std::string(100'000, ']');
    struct Case {
        const char* what;
        std::string bytes;
        const char* line;     // the warning that says what was wrong
        int socks_port;       // what the record holds afterwards
    };
    // The rows fall into two groups. When the text is refused as a whole, even a readable port of
    // 2000 is lost and 10800 is expected. When it parses but one key has the wrong type, the other
    // keys survive and 2000 is expected. A bare list or number parses too, but has no port to
    // keep. Rules are counted from one in the warning, so "b.exe" is rule 2. The oversized row is
    // a valid 20-byte object followed by as many spaces as the limit allows, which puts it 20
    // bytes over.
    const Case cases[] = {
        {"empty", "", "配置文件损坏（非法 JSON），已回退默认配置: ", 10800},
        {"byte-order mark", "\xEF\xBB\xBF{\"socks_port\": 2000}", "配置文件损坏（非法 JSON），已回退默认配置: ", 10800},
        {"cut off", "{\"socks_port\": 2", "配置文件损坏（非法 JSON），已回退默认配置: ", 10800},
        {"trailing comma", "{\"socks_port\": 2000,}", "配置文件损坏（非法 JSON），已回退默认配置: ", 10800},
        {"number out of range", "{\"socks_port\": 2000, \"x\": 1e999}", "配置文件损坏（非法 JSON），已回退默认配置: ", 10800},
        {"not UTF-8", "{\"dns_server\": \"\xFF\xFE\"}", "配置文件损坏（非法 JSON），已回退默认配置: ", 10800},
        {"nested 100,000 levels", "{\"routing_rules\": [" + deep_rule + "], \"socks_port\": 2000}",
         "配置文件损坏（非法 JSON），已回退默认配置: ", 10800},
        {"past the size limit", "{\"socks_port\": 2000}" + std::string(brinova::platform::MAX_SETTINGS_FILE_BYTES, ' '),
         "配置文件损坏（非法 JSON），已回退默认配置: ", 10800},
        {"a list", "[]", "配置文件含有无法使用的值，已保留可用部分: ", 10800},
        {"a number", "42", "配置文件含有无法使用的值，已保留可用部分: ", 10800},
        // Wrong types lose only their own key; the rest is taken.
        {"rules as a map", R"({"socks_port": 2000, "routing_rules": {"a.exe": "direct"}})",
         "配置文件含有无法使用的值，已保留可用部分: \"routing_rules\" is object, not a list", 2000},
        {"a rule as text", R"({"socks_port": 2000, "routing_rules": [{"process_name": ["a.exe"]}, "b.exe"]})",
         "配置文件含有无法使用的值，已保留可用部分: routing rule 2 is string, not an object", 2000},
        {"adapters as text", R"({"socks_port": 2000, "selected_adapters": "WLAN"})",
         "配置文件含有无法使用的值，已保留可用部分: \"selected_adapters\" is string", 2000},
        {"weights as a list", R"({"socks_port": 2000, "nic_bandwidth_limits": [5]})",
         "配置文件含有无法使用的值，已保留可用部分: \"nic_bandwidth_limits\" is array", 2000},
        {"mode as a number", R"({"socks_port": 2000, "run_mode": 1})",
         "配置文件含有无法使用的值，已保留可用部分: \"run_mode\" is number", 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the copy kept aside by the previous row, so each row starts with only its own
        // file.
        fs::remove_all(dir());
        write_raw(file(), c.bytes);
        (void)brinova::take_stored_file_notices();
        LogCapture log;
        const brinova::ConfigLoad load = brinova::load_config_checked();
        EXPECT_EQ(load.outcome, brinova::ConfigFileOutcome::moved_aside);
        EXPECT_EQ(load.config["socks_port"], c.socks_port);
        EXPECT_EQ(load.config.size(), 12U);
        EXPECT_TRUE(log.has("WARNING", c.line)) << (log.lines.empty() ? "" : log.lines.front());
        EXPECT_TRUE(log.has("WARNING", "已将无法使用的配置文件另存为: " + load.aside.string()));

        // Kept whole beside the place it had, which is free for the next save.
        EXPECT_EQ(load.aside.parent_path(), dir());
        // Searching from position 0 makes this a prefix test. The rest of the name is left open
        // because it differs from one copy to the next.
        EXPECT_EQ(load.aside.filename().string().rfind("config.json.damaged-", 0), 0U) << load.aside;
        EXPECT_EQ(read_raw(load.aside), c.bytes);
        EXPECT_FALSE(fs::exists(file()));
        const auto notices = brinova::take_stored_file_notices();
        // Must be an ASSERT, because the lines below index the first notice.
        ASSERT_EQ(notices.size(), 1U);
        EXPECT_EQ(notices[0].kind, brinova::StoredFileNotice::Kind::moved_aside);
        EXPECT_EQ(notices[0].file, file());
        EXPECT_EQ(notices[0].aside, load.aside);
        // The freed name has to be usable at once, and writing it must leave the damaged copy
        // untouched.
        ASSERT_TRUE(brinova::save_config(load.config));
        EXPECT_EQ(read_raw(load.aside), c.bytes);
    }
}

// Marks the border with the test above: a value of the right type but out of range, such as port
// 70000, or a null, is replaced quietly, while a wrong type sends the whole file aside.
TEST_F(ConfigFile, ObjectsThatCarryEveryKeyRightAreLoadedInPlace)
{
    // Out-of-range values, extra keys and garbled aliases are cleaned as before; nothing is kept aside.
    write_raw(file(), R"({"socks_port": 70000, "note": 1, "selected_adapters": ["Ãbad", "WLAN"], "dns_server": null})");
    LogCapture log;
    const brinova::ConfigLoad load = brinova::load_config_checked();
    EXPECT_EQ(load.outcome, brinova::ConfigFileOutcome::loaded);
    EXPECT_EQ(load.config["socks_port"], 10800);
    EXPECT_EQ(load.config["selected_adapters"], ordered_json({"WLAN"}));
    EXPECT_TRUE(log.has("INFO", "成功加载配置: " + file().string()));
    // The success line must be the only one, so a warning about the cleaned values would fail
    // here.
    EXPECT_EQ(log.lines.size(), 1U);
    EXPECT_TRUE(brinova::take_stored_file_notices().empty());
    // The one entry is config.json itself, which shows that no copy and no temporary file was left
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(ConfigFile, DamagedFilesOfOneSecondNeverReplaceEachOther)
{
    // Each load moves the file away, which frees the name for the next write. Three loads in a row
    // will usually fall within one second, so a name built from the time in seconds alone would
    // not keep them apart. The differing bytes show which copy is which.
    std::vector<fs::path> asides;
    for (const char* bytes : {"{1", "{2", "{3"}) {
        write_raw(file(), bytes);
        asides.push_back(brinova::load_config_checked().aside);
    }
    (void)brinova::take_stored_file_notices();
    EXPECT_EQ(std::set<fs::path>(asides.begin(), asides.end()).size(), 3U);
    EXPECT_EQ(read_raw(asides[0]), "{1");
    EXPECT_EQ(read_raw(asides[1]), "{2");
    EXPECT_EQ(read_raw(asides[2]), "{3");
}

TEST_F(ConfigFile, SpecialFilesAreMovedAsideUnopened)
{
    fs::create_directories(dir());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);  // opening it for reading would wait for a writer
    LogCapture log;
    const brinova::ConfigLoad load = brinova::load_config_checked();
    (void)brinova::take_stored_file_notices();
    EXPECT_EQ(load.outcome, brinova::ConfigFileOutcome::moved_aside);
    EXPECT_EQ(load.config, brinova::default_config());
    EXPECT_TRUE(log.has("WARNING", "配置文件损坏（非法 JSON），已回退默认配置: "));
    // Still a FIFO under the new name, so it was renamed and not copied. A copy would have had to
    // open it.
    EXPECT_TRUE(fs::is_fifo(load.aside));
    // symlink_status does not follow links, so this holds only if nothing at all is left under the
    // name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
}

TEST_F(ConfigFile, MoreRulesThanTheLimitKeepTheFirstAndTheWholeFileAside)
{
    AppConfig config = brinova::default_config();
    config["socks_port"] = 2000;
    // `<=` adds one rule more than the limit. Names run from p0.exe to p10000.exe, so the last one
    // kept is p9999.exe and only p10000.exe is cut.
    for (size_t i = 0; i <= brinova::MAX_ROUTING_RULES; ++i)
        config["routing_rules"].push_back({{"process_name", {"p" + std::to_string(i) + ".exe"}}, {"outbound", "direct"}});
    ASSERT_TRUE(brinova::save_config(config));
    // Saving does not cut the list, so the full text taken here can be compared with the copy kept
    // aside.
    const std::string bytes = read_raw(file());

    (void)brinova::take_stored_file_notices();
    const brinova::ConfigLoad load = brinova::load_config_checked();
    EXPECT_EQ(load.outcome, brinova::ConfigFileOutcome::moved_aside);
    EXPECT_EQ(load.config["socks_port"], 2000);
    ASSERT_EQ(load.config["routing_rules"].size(), brinova::MAX_ROUTING_RULES);
    EXPECT_EQ(load.config["routing_rules"].back()["process_name"][0], "p9999.exe");
    EXPECT_EQ(read_raw(load.aside), bytes);
    const auto notices = brinova::take_stored_file_notices();
    ASSERT_EQ(notices.size(), 1U);
    // The file was well formed, so the notice has a kind of its own and carries the limit that was
    // passed.
    EXPECT_EQ(notices[0].kind, brinova::StoredFileNotice::Kind::over_limit);
    EXPECT_EQ(notices[0].limit, brinova::MAX_ROUTING_RULES);

    // At the limit the file is the program's own again: saved and read back whole.
    ASSERT_TRUE(brinova::save_config(load.config));
    const brinova::ConfigLoad again = brinova::load_config_checked();
    EXPECT_EQ(again.outcome, brinova::ConfigFileOutcome::loaded);
    EXPECT_EQ(again.config, load.config);
}

TEST_F(ConfigFile, FilesThatCannotBeReadAreLeftAndNeverWrittenOver)
{
    const std::string good = R"({"socks_port": 2000})";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<std::string()> state;  // what must not change
    };
    // Each case supplies one action that puts an obstacle at the file's path and one probe that
    // describes it. The probes for links read the link text and do not follow it, so /dev/zero,
    // which has no end, is not read by the test itself.
    const Case cases[] = {
        {"a folder", [&] { fs::create_directories(file() / "inside"); },
         [&] { return std::string(fs::is_directory(file() / "inside") ? "folder" : "gone"); }},
        {"a dangling link", [&] { fs::create_symlink(dir() / "unmounted" / "config.json", file()); },
         [&] { return fs::read_symlink(file()).string(); }},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); },
         [&] { return fs::read_symlink(file()).string(); }},
        {"a link to a folder",
         [&] {
             fs::create_directories(dir() / "elsewhere");
             fs::create_symlink(dir() / "elsewhere", file());
         },
         [&] { return fs::read_symlink(file()).string(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the tree deletes links themselves and not what they lead to, so the previous
        // case is cleared without touching /dev/zero.
        fs::remove_all(dir());
        fs::create_directories(dir());
        c.make();
        const std::string before = c.state();
        (void)brinova::take_stored_file_notices();
        LogCapture log;
        const brinova::ConfigLoad load = brinova::load_config_checked();
        EXPECT_EQ(load.outcome, brinova::ConfigFileOutcome::left_unread);
        EXPECT_EQ(load.config, brinova::default_config());
        EXPECT_TRUE(log.has("WARNING", "读取配置文件失败（IO/权限），已回退默认配置: "));
        const auto notices = brinova::take_stored_file_notices();
        ASSERT_EQ(notices.size(), 1U);
        EXPECT_EQ(notices[0].kind, brinova::StoredFileNotice::Kind::left_unread);
        EXPECT_FALSE(notices[0].reason.empty());

        // The refusal must come from what sits at the path, since the folder around it is
        // writable. Otherwise a save of defaults could replace settings that could not be read,
        // for example on a drive not yet mounted.
        EXPECT_FALSE(brinova::save_config(brinova::default_config()));
        EXPECT_TRUE(log.has("WARNING", "保存配置失败（IO/权限）: "));
        EXPECT_EQ(c.state(), before);
        EXPECT_FALSE(fs::exists(dir() / "config.json.tmp"));

        // Once the user takes it away, saving works again.
        fs::remove_all(file());
        // For the link cases only the link was removed, which is enough to free the name.
        EXPECT_TRUE(brinova::save_config(brinova::default_config()));
    }
}

// A dotfiles manager keeps the file elsewhere and leaves a link in its place:
// it is read through, and a save replaces the target in its own folder, so the
// link stays and leads to the new text.
TEST_F(ConfigFile, OwnLinkIsReadThroughAndASaveReplacesItsTarget)
{
    const fs::path dotfiles = home.path() / "dotfiles" / "brinova";
    fs::create_directories(dotfiles);
    fs::create_directories(dir());
    const fs::path target = dotfiles / "config.json";
    write_raw(target, R"({"socks_port": 2000})");
    // A relative link is resolved from the folder that holds it, so from .brinova this leads to
    // dotfiles/brinova/config.json in the same home.
    fs::create_symlink("../dotfiles/brinova/config.json", file());

    const brinova::ConfigLoad load = brinova::load_config_checked();
    EXPECT_EQ(load.outcome, brinova::ConfigFileOutcome::loaded);
    EXPECT_EQ(load.config["socks_port"], 2000);

    AppConfig changed = load.config;
    changed["socks_port"] = 3000;
    ASSERT_TRUE(brinova::save_config(changed));
    // Renaming a temporary file onto the link's own path would have turned it into a regular file,
    // so the replacement has to happen at the target.
    ASSERT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(fs::read_symlink(file()), "../dotfiles/brinova/config.json");
    EXPECT_NE(read_raw(target).find("\"socks_port\": 3000"), std::string::npos) << read_raw(target);
    // Both possible places for a temporary file are checked, beside the target and beside the
    // link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".tmp")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(file().string() + ".tmp")));
    EXPECT_EQ(brinova::load_config()["socks_port"], 3000);
}

// Root keeps to its own files: a link, or a link's target, of another user is
// neither read nor written over.
TEST_F(ConfigFile, ALinkOrATargetOfAnotherUserIsLeftAndNeverWrittenOver)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const uid_t other = 65534;
    // The order matters. The target lies outside dir(), so it survives the cleanup, and rewriting
    // it keeps its owner. With `false` first, the target would still be the other user's in the
    // round meant to test only the link.
    for (const bool link_of_other : {true, false}) {
        SCOPED_TRACE(link_of_other ? "the link is another user's" : "the target is another user's");
        fs::remove_all(dir());
        fs::create_directories(dir());
        const fs::path target = home.path() / "elsewhere.json";
        write_raw(target, R"({"socks_port": 2000})");
        fs::create_symlink(target, file());
        // lchown changes the link itself, where chown would follow it and change the target. On a
        // regular file the two do the same.
        ASSERT_EQ(::lchown((link_of_other ? file() : target).c_str(), other, other), 0);
        (void)brinova::take_stored_file_notices();
        const brinova::ConfigLoad load = brinova::load_config_checked();
        EXPECT_EQ(load.outcome, brinova::ConfigFileOutcome::left_unread);
        EXPECT_EQ(load.config, brinova::default_config());
        EXPECT_FALSE(brinova::save_config(brinova::default_config()));
        EXPECT_EQ(read_raw(target), R"({"socks_port": 2000})");
        EXPECT_TRUE(fs::is_symlink(file()));
    }
}

TEST_F(ConfigFile, AFileTheUserMayNotReadIsLeftAndNeverWrittenOver)
{
    // Root reads any file: the check runs as the user nobody in a child process.
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() == 0 && !nobody)
        GTEST_SKIP() << "needs the user nobody to drop root";
    write_raw(file(), R"({"socks_port": 2000})");
    ::chmod(file().c_str(), 0);
    if (::geteuid() == 0) {
        // The child must be able to enter the folders and own them. Without that, a failed save
        // could be put down to folder permissions instead of the file's unreadable state.
        for (const fs::path& p : {home.path(), dir(), file()})
            ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    // Reports through a number because the check may run in a child process, where a failed EXPECT
    // would not reach the parent's results. 0 means all held, 2 a wrong load and 3 a save that
    // went through; 1 is used below when root cannot be dropped.
    const auto check = [&]() -> int {
        const brinova::ConfigLoad load = brinova::load_config_checked();
        if (load.outcome != brinova::ConfigFileOutcome::left_unread || load.config != brinova::default_config())
            return 2;
        if (brinova::save_config(brinova::default_config()))
            return 3;  // the folder is the user's own, so only the rule stopped it
        return 0;
    };
    if (::geteuid() == 0) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, which skips destructors and exit handlers. A normal
        // return would run the fixture's cleanup in the child and carry on with the remaining
        // tests in a second process.
        if (child == 0) {
            // The group goes first, because after setuid the process no longer has the right to
            // change it.
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
                ::_exit(1);
            ::_exit(check());
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Separates a child killed by a signal from one that returned a code, since WEXITSTATUS
        // means something only for the latter.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        EXPECT_EQ(check(), 0);
    }
    ::chmod(file().c_str(), 0600);
    // The mode is restored first because a run without root could not open the file to compare it.
    EXPECT_EQ(read_raw(file()), R"({"socks_port": 2000})");
}

TEST_F(ConfigFile, FileInPlaceOfTheFolderFailsLoadAndSaveCleanly)
{
    // Puts a regular file where the folder belongs, so config.json cannot exist below it. Load
    // must fall back to defaults and save must report failure, both without deleting the obstacle.
    write_raw(dir(), "not a folder");
    LogCapture log;
    EXPECT_EQ(brinova::load_config(), brinova::default_config());
    EXPECT_TRUE(log.has("WARNING", "无法定位配置目录，使用默认配置: "));
    EXPECT_FALSE(brinova::save_config(brinova::default_config()));
    EXPECT_TRUE(log.has("WARNING", "保存配置失败（IO/权限）: "));
    EXPECT_EQ(read_raw(dir()), "not a folder");
}

TEST_F(ConfigFile, FailedSaveLeavesTheOldFileByteIdentical)
{
    AppConfig first = brinova::default_config();
    first["socks_port"] = 20000;
    ASSERT_TRUE(brinova::save_config(first));
    const std::string old_bytes = read_raw(file());

    // Something in the way of the temporary file makes the write fail, also for root.
    fs::create_directories(dir() / "config.json.tmp" / "blocker");
    LogCapture log;
    // The temporary name is now a folder with something in it, so it can neither be opened as a
    // file nor removed by a plain remove. The save must fail before it reaches config.json.
    EXPECT_FALSE(brinova::save_config(brinova::default_config()));
    EXPECT_TRUE(log.has("WARNING", "保存配置失败（IO/权限）: "));
    EXPECT_EQ(read_raw(file()), old_bytes);
}
