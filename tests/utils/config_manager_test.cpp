#include "utils/config_manager.h"

#include "platform/atomic_file.h"
#include "support/temp_home.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using brinova::AppConfig;
using brinova::ordered_json;

namespace {

// Captures the module's log lines while it lives.
struct LogCapture {
    std::vector<std::string> lines;
    brinova::LogSink old = brinova::set_log_sink([this](const std::string& l) { lines.push_back(l); });
    ~LogCapture() { brinova::set_log_sink(old); }

    bool has(const std::string& level, const std::string& text_start) const
    {
        const std::string needle = " - utils.config_manager - " + level + " - " + text_start;
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

void write_raw(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_raw(const fs::path& path) { return brinova::platform::read_whole_file(path).value(); }

}  // namespace

TEST(ConfigCoercion, EachKeyFollowsItsRule)
{
    struct Case {
        const char* key;
        const char* raw;       // JSON of the stored value; nullptr: key missing
        const char* expected;  // JSON of the coerced value
    };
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
        ordered_json raw = ordered_json::object();
        if (c.raw)
            raw[c.key] = ordered_json::parse(c.raw);
        const AppConfig got = brinova::coerce_config(raw);
        EXPECT_EQ(got[c.key], ordered_json::parse(c.expected)) << c.key << " = " << (c.raw ? c.raw : "(missing)");
    }
}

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

    for (const auto& input : {raw, ordered_json::array(), ordered_json(42)}) {
        const AppConfig got = brinova::coerce_config(input);
        std::vector<std::string> keys;
        for (auto it = got.begin(); it != got.end(); ++it)
            keys.push_back(it.key());
        EXPECT_EQ(keys, order) << input.dump();
    }
    // A lone SOCKS port does not move the HTTP port.
    EXPECT_EQ(brinova::coerce_config(raw)["http_port"], 10801);
}

TEST(ConfigCoercion, DefaultsAreFreshEveryCall)
{
    AppConfig a = brinova::default_config();
    a["selected_adapters"].push_back("WLAN");
    a["nic_bandwidth_limits"]["WLAN"] = 5;
    EXPECT_TRUE(brinova::default_config()["selected_adapters"].empty());
    EXPECT_TRUE(brinova::default_config()["nic_bandwidth_limits"].empty());
}

class ConfigFile : public ::testing::Test {
protected:
    brinova::test::TempHome home;
    fs::path dir() const { return home.path() / ".brinova"; }
    fs::path file() const { return dir() / "config.json"; }
};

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
    config["routing_rules"] = ordered_json::array({{{"process_name", {"game.exe"}}, {"outbound", "nic_以太网"}}});
    config["nic_bandwidth_limits"] = {{"以太网", 60}};
    config["note"] = "dropped";
    ASSERT_TRUE(brinova::save_config(config));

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
    EXPECT_FALSE(fs::exists(dir() / "config.json.tmp"));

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

TEST_F(ConfigFile, DamagedOrOddFilesGiveDefaultsWithTheirLogLine)
{
    struct Case {
        std::string bytes;
        const char* level;
        const char* line;
    };
    const Case cases[] = {
        {"", "WARNING", "配置文件损坏（非法 JSON），已回退默认配置: "},
        {"\xEF\xBB\xBF{}", "WARNING", "配置文件损坏（非法 JSON），已回退默认配置: "},
        {"{\"socks_port\": 2", "WARNING", "配置文件损坏（非法 JSON），已回退默认配置: "},
        {"{\"dns_server\": \"\xFF\xFE\"}", "WARNING", "配置文件损坏（非法 JSON），已回退默认配置: "},
        {"[]", "INFO", "成功加载配置: "},
        {"42", "INFO", "成功加载配置: "},
    };
    for (const auto& c : cases) {
        write_raw(file(), c.bytes);
        LogCapture log;
        EXPECT_EQ(brinova::load_config(), brinova::default_config()) << c.line;
        EXPECT_TRUE(log.has(c.level, c.line)) << c.line;
        EXPECT_EQ(log.lines.size(), 1U);
        EXPECT_EQ(read_raw(file()), c.bytes);  // loading never rewrites the file
    }
}

TEST_F(ConfigFile, HostileFilesGiveDefaultsWithTheDamagedLine)
{
    const std::string deep_rule = std::string(100'000, '[') + std::string(100'000, ']');
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a value nested 100,000 levels in the rules",
         [&](const fs::path& f) { write_raw(f, "{\"routing_rules\": [" + deep_rule + "], \"socks_port\": 2000}"); }},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"a file past the size limit",
         [](const fs::path& f) { write_raw(f, "{\"socks_port\": 2000}" + std::string(brinova::platform::MAX_SETTINGS_FILE_BYTES, ' ')); }},
    };
    for (const auto& c : cases) {
        fs::create_directories(dir());
        fs::remove(file());
        c.make(file());
        LogCapture log;
        EXPECT_EQ(brinova::load_config(), brinova::default_config()) << c.what;
        EXPECT_TRUE(log.has("WARNING", "配置文件损坏（非法 JSON），已回退默认配置: ")) << c.what;
        EXPECT_EQ(log.lines.size(), 1U) << c.what;
    }
    // Within the limit, nesting is kept as it stands.
    write_raw(file(), "{\"routing_rules\": [{\"a\": [[[1]]]}], \"socks_port\": 2000}");
    const auto config = brinova::load_config();
    EXPECT_EQ(config["socks_port"], 2000);
    EXPECT_EQ(config["routing_rules"].dump(), "[{\"a\":[[[1]]]}]");
}

TEST_F(ConfigFile, UnreadableFileGivesDefaultsWithTheIoLine)
{
    fs::create_directories(file());  // a folder where the file should be cannot be read as one
    LogCapture log;
    EXPECT_EQ(brinova::load_config(), brinova::default_config());
    EXPECT_TRUE(log.has("WARNING", "读取配置文件失败（IO/权限），已回退默认配置: "));
}

TEST_F(ConfigFile, FileInPlaceOfTheFolderFailsLoadAndSaveCleanly)
{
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
    EXPECT_FALSE(brinova::save_config(brinova::default_config()));
    EXPECT_TRUE(log.has("WARNING", "保存配置失败（IO/权限）: "));
    EXPECT_EQ(read_raw(file()), old_bytes);
}
