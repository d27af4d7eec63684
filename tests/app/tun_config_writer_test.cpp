/*
 * Checks the sing-box configuration written for the TUN: its ports, its route rules, the program's
 * own paths, and what happens when it cannot be prepared. The fixture lays out a scratch folder
 * with a placeholder executable and describes it in `own`, which the functions under test take
 * instead of looking at the test process. The tests then call regenerate_singbox_config() with a
 * data folder below that root and read back singbox-config.json, or collect the messages given to
 * the error callback.
 */
#include "app/tun_config_writer.h"

#include "utils/singbox_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brinova;

namespace {

// Reads the bytes unchanged, for an exact comparison. A file that cannot be opened gives an empty
// string, which the JSON parser then rejects by throwing.
std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A scratch folder with an installed program: <root>/app/Brinova.
class TunConfigWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() replaces the six X in place, so it needs a writable buffer of our own.
        std::string tmpl = (fs::temp_directory_path() / "brinova-tuncfg-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        exe = root / "app" / "Brinova";
        fs::create_directories(exe.parent_path());
        // The file has to exist, since fs::canonical() fails on a missing path.
        std::ofstream(exe) << "x";
        own.executable = exe;
        own.launch_path = exe.string();
    }
    void TearDown() override { fs::remove_all(root); }

    // The socks outbounds' ports by tag, as written.
    static std::map<std::string, int> outbound_ports(const fs::path& file)
    {
        std::map<std::string, int> ports;
        const auto doc = ordered_json::parse(read_file(file));
        // at() throws on a missing field, so a malformed outbound fails the test instead of
        // dropping out of the map.
        for (const auto& o : doc.at("outbounds"))
            if (o.at("type") == "socks")
                ports[o.at("tag").get<std::string>()] = o.at("server_port").get<int>();
        return ports;
    }

    fs::path root;
    fs::path exe;
    tun_config::OwnExecutable own;
};

}  // namespace

TEST_F(TunConfigWriter, PortsComeFromTheRunningPoolOrTheDefaults)
{
    struct Case {
        const char* name;
        // No value means that no pool is running, and the defaults 2001, 2002 and 2003 are
        // expected.
        std::optional<ChannelPorts> ports;
        std::map<std::string, int> expected;
    };
    const std::vector<Case> cases = {
        {"pool with a replaced wifi port",
         ChannelPorts{{"nic_ethernet", 2001}, {"nic_wifi", 50412}, {"aggregation", 2003}},
         {{"nic_ethernet", 2001}, {"nic_wifi", 50412}, {"aggregation", 2003}}},
        {"no pool", std::nullopt, {{"nic_ethernet", 2001}, {"nic_wifi", 2002}, {"aggregation", 2003}}},
    };
    for (const auto& c : cases) {
        // Each row has a folder of its own, so a file left by one cannot satisfy the next.
        const auto data = root / c.name;
        std::vector<QString> errors;
        ASSERT_TRUE(tun_config::regenerate_singbox_config(
            ordered_json::array(), c.ports, [&](const QString& e) { errors.push_back(e); }, data, own))
            << c.name;
        EXPECT_TRUE(errors.empty()) << c.name;
        EXPECT_EQ(outbound_ports(data / "singbox-config.json"), c.expected) << c.name;
    }
}

TEST_F(TunConfigWriter, FileHoldsTheRulesThePortsAndOurOwnPathsExactly)
{
    const auto rules = ordered_json::parse(R"([{"process_name": ["game.exe"], "outbound": "nic_wifi"}])");
    const ChannelPorts ports{{"nic_ethernet", 40001}, {"nic_wifi", 40002}, {"aggregation", 40003}};
    const auto data = root / "data";
    // The error callback may be null; here nothing is to be reported.
    ASSERT_TRUE(tun_config::regenerate_singbox_config(rules, ports, nullptr, data, own));

    // The same document written by the writer itself from the same inputs.
    auto options = singbox_config::BuildOptions::with_ports(ports);
    // Starts from an empty array, so that it holds just our paths, in the order
    // app_process_paths() gives them.
    options.app_process_path = ordered_json::array();
    for (const auto& p : tun_config::app_process_paths(own))
        options.app_process_path.push_back(p);
    const auto expected_file = root / "expected.json";
    ASSERT_TRUE(singbox_config::write_config(singbox_config::build_config(rules, options), expected_file));
    // Compares the text and not the parsed JSON, so the order of the keys counts too.
    EXPECT_EQ(read_file(data / "singbox-config.json"), read_file(expected_file));

    // And what that means: the user's rule and our paths are in the route rules.
    const auto doc = ordered_json::parse(read_file(data / "singbox-config.json"));
    bool user_rule = false;
    bool own_paths = false;
    for (const auto& r : doc.at("route").at("rules")) {
        // Not every rule has these keys, and at() throws on a missing one, so contains() comes
        // first and stops the condition.
        user_rule |= r.contains("process_name") && r.at("process_name") == ordered_json::array({"game.exe"}) &&
                     r.at("outbound") == "nic_wifi";
        // The resolved path of the executable must come first in the list.
        own_paths |= r.contains("process_path") && r.at("process_path").size() >= 1 &&
                     r.at("process_path")[0] == fs::canonical(exe).string();
    }
    EXPECT_TRUE(user_rule);
    EXPECT_TRUE(own_paths);
}

TEST_F(TunConfigWriter, PreparationFailuresAreReportedAndWriteNothing)
{
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // cases run.
    std::ofstream(root / ".brinova") << "a file where the data folder belongs";
    struct Case {
        const char* name;
        fs::path data;
        std::optional<ChannelPorts> ports;
        const char* error_part;
    };
    // The first row cannot make its folder because a file has that name; the second gives ports
    // without "nic_wifi". The last field is a part of the message expected.
    const std::vector<Case> cases = {
        {"file in the folder's place", root / ".brinova", std::nullopt, ".brinova"},
        {"a channel missing", root / "data", ChannelPorts{{"nic_ethernet", 2001}, {"aggregation", 2003}}, "port"},
    };
    for (const auto& c : cases) {
        std::vector<QString> errors;
        EXPECT_FALSE(tun_config::regenerate_singbox_config(
            ordered_json::array(), c.ports, [&](const QString& e) { errors.push_back(e); }, c.data, own))
            << c.name;
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_TRUE(errors[0].contains(c.error_part)) << errors[0].toStdString();
        // For the first row this looks below a regular file, which exists() answers with false and
        // not with an exception.
        EXPECT_FALSE(fs::exists(c.data / "singbox-config.json")) << c.name;
    }
}

TEST_F(TunConfigWriter, MissingDataFolderIsCreated)
{
    const auto data = root / "deep" / "er" / ".brinova";
    // Asking for the path is enough to create the folder, along with its missing parents.
    EXPECT_EQ(tun_config::singbox_config_path(data), data / "singbox-config.json");
    EXPECT_TRUE(fs::is_directory(data));
}

TEST_F(TunConfigWriter, OwnPathsAreDistinctResolvedAndNameEveryOwnExecutable)
{
    const auto link = root / "link-to-brinova";
    fs::create_symlink(exe, link);
    // Resolved, because the temporary folder may itself be reached through a link and the paths
    // under test come back resolved.
    const fs::path dir = fs::canonical(exe.parent_path());
    std::vector<std::string> in_folder;
    for (const auto name : singbox_config::OWN_PROCESS_NAMES)
        in_folder.push_back((dir / std::string(name)).string());

    const auto cwd = fs::current_path();
    // Relative launch paths are taken from the current folder. It belongs to the whole process, so
    // it is put back at the end, before TearDown() removes the root.
    fs::current_path(root);
    struct Case {
        const char* name;
        std::string launch_path;
        std::vector<std::string> expected_head;  // before the names in the folder
    };
    // The first three rows resolve to the executable itself and a blank path names nothing, so
    // they add no entry. "other/tool" becomes <root>/other/tool although no such file exists.
    const std::vector<Case> cases = {
        {"launched by its full path", exe.string(), {}},
        {"launched by a relative path", "./app/../app/Brinova", {}},
        {"launched through a symbolic link", link.string(), {}},
        {"no launch path", "  ", {}},
        {"launched as another file", "other/tool", {(root / "other" / "tool").string()}},
    };
    for (const auto& c : cases) {
        own.launch_path = c.launch_path;
        const auto paths = tun_config::app_process_paths(own);
        // The order is fixed: the executable, then a launch path that differs from it, then the
        // own names in its folder, leaving out those already listed.
        std::vector<std::string> expected{(dir / "Brinova").string()};
        expected.insert(expected.end(), c.expected_head.begin(), c.expected_head.end());
        for (const auto& p : in_folder)
            if (std::find(expected.begin(), expected.end(), p) == expected.end())
                expected.push_back(p);
        EXPECT_EQ(paths, expected) << c.name;
    }
    fs::current_path(cwd);
}
