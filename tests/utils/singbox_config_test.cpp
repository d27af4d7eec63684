/*
 * Checks the sing-box configuration file byte by byte. An Expected describes how a case differs
 * from the default file; expected_file puts those parts into the GOLDEN text and turns its line
 * ends into CRLF, and the result is compared with what generate_config_file wrote. Two further
 * tests send names full of JSON syntax through build_config and back, and make writes fail to see
 * that what was there stays and a warning is logged. Files are written inside a TempDir that is
 * removed with its contents.
 */
#include "utils/singbox_config.h"

#include "platform/atomic_file.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace sc = brinova::singbox_config;
using brinova::ordered_json;

namespace {

// The whole file as sing-box must receive it, written out by hand. Markers stand
// for the parts a case changes; every other byte is fixed.
constexpr const char* GOLDEN = R"({
  "log": {
    "level": "warn",
    "timestamp": true
  },
  "dns": {
    "servers": [
      {
        "type": "local",
        "tag": "dns-local"
      },
      {
        "type": "fakeip",
        "tag": "dns-fakeip",
        "inet4_range": "198.18.0.0/15"
      }
    ],
    "rules": [
      {
        "query_type": [
          "A",
          "AAAA"
        ],
        "server": "dns-fakeip"
      }
    ],
    "final": "dns-local",
    "reverse_mapping": true
  },
  "inbounds": [
    {
      "type": "tun",
      "tag": "tun-in",
      "interface_name": "@TUN@",
      "address": [
        "172.19.0.1/30"
      ],
      "mtu": 1492,
      "auto_route": true,
      "strict_route": true,
      "stack": "system"
    }
  ],
  "outbounds": [
    {
      "type": "socks",
      "tag": "nic_ethernet",
      "server": "127.0.0.1",
      "server_port": @ETH@,
      "version": "5"
    },
    {
      "type": "socks",
      "tag": "nic_wifi",
      "server": "127.0.0.1",
      "server_port": @WIFI@,
      "version": "5"
    },
    {
      "type": "socks",
      "tag": "aggregation",
      "server": "127.0.0.1",
      "server_port": @AGG@,
      "version": "5"
    },
    {
      "type": "direct",
      "tag": "direct"
    }@EXTRA_OUTBOUNDS@
  ],
  "route": {
    "auto_detect_interface": true,
    "default_domain_resolver": "dns-local",
    "final": "@FINAL@",
    "rules": [
      {
        "action": "sniff",
        "timeout": "300ms"
      },@PATHS@
      {
        "process_name": [
          "Brinova.exe",
          "Brinova",
          "brinova",
          "diagnostic"
        ],
        "outbound": "direct"
      },
      {
        "process_name": [
          "sing-box.exe",
          "sing-box"
        ],
        "outbound": "direct"
      },
      {
        "process_name": [
          "qiyou.exe",
          "networkdaemon.exe",
          "qeetm.exe",
          "injhelper.exe",
          "injhelper64.exe",
          "lsphelper64.exe",
          "uu.exe",
          "uu_agent.exe",
          "uu_launcher.exe",
          "uu_ball.exe",
          "uu_neths_helper.exe",
          "uu_neth_helper.exe",
          "xunyou.exe",
          "xylauncher.exe",
          "xyprotectservice.exe",
          "xyservicelink.exe",
          "leigod.exe",
          "leigod_launcher.exe",
          "leishensdk.exe",
          "leigod-tool.exe"
        ],
        "outbound": "direct"
      },
      {
        "process_name": [
          "clash.exe",
          "clash-meta.exe",
          "clash-win64.exe",
          "mihomo.exe",
          "mihomo-core.exe",
          "clash-verge.exe",
          "clash verge.exe",
          "clash-verge-rev.exe",
          "clash-verge-service.exe",
          "clash for windows.exe",
          "cfw.exe",
          "clashnyanpasu.exe",
          "flclash.exe",
          "v2rayn.exe",
          "v2ray.exe",
          "xray.exe",
          "nekoray.exe",
          "qv2ray.exe",
          "hiddify.exe",
          "hiddify-cli.exe",
          "shadowsocks.exe",
          "shadowsocksr.exe",
          "ss-local.exe",
          "surge.exe",
          "proxifier.exe",
          "sstap.exe",
          "tun2socks.exe"
        ],
        "outbound": "direct"
      },
      {
        "port": [
          53
        ],
        "action": "hijack-dns"
      },
      {
        "protocol": [
          "dns"
        ],
        "action": "hijack-dns"
      },
      {
        "protocol": [
          "quic"
        ],
        "action": "reject"
      },
      {
        "network": [
          "udp"
        ],
        "action": "route",
        "outbound": "direct"
      }@USER_RULES@
    ]
  }
})";

// Replaces the first occurrence of the marker, which is enough because each stands once in GOLDEN.
// A gtest ASSERT can stand only in a function that returns void, so the text is changed through
// the reference. On a missing marker it leaves this function, not the test.
void replace(std::string& text, const std::string& marker, const std::string& value)
{
    const auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    text.replace(at, marker.size(), value);
}

// GOLDEN is written with bare line feeds, while the file must have CRLF. Line breaks inside names
// are already escaped as \n in the JSON text, so they are not touched.
std::string crlf(const std::string& lf)
{
    std::string out;
    for (const char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// One extra socks outbound, `tag_json` already in its escaped JSON form.
std::string socks(const std::string& tag_json, int port)
{
    // The comma comes first and none follows, so results can be joined and set straight after the
    // closing brace of the direct outbound. With no extra outbounds the marker simply vanishes.
    // The indentation must match GOLDEN's to the space.
    return ",\n    {\n      \"type\": \"socks\",\n      \"tag\": " + tag_json +
           ",\n      \"server\": \"127.0.0.1\",\n      \"server_port\": " + std::to_string(port) +
           ",\n      \"version\": \"5\"\n    }";
}

// One rule of the route list: `key` with a list of escaped JSON texts, then "outbound".
std::string rule(const std::string& key, const std::vector<std::string>& items_json,
                 const std::string& outbound_json)
{
    // Adds no comma before or after the rule. The own-path rule gets one behind it, and user rules
    // get one in front in expected_file.
    std::string out = "\n      {\n        \"" + key + "\": [";
    for (size_t i = 0; i < items_json.size(); ++i)
        out += (i ? ",\n          " : "\n          ") + items_json[i];
    return out + "\n        ],\n        \"outbound\": " + outbound_json + "\n      }";
}

// The defaults describe the file built with no options and no rules: ports 2001 to 2003,
// aggregation as the final outbound, and no additional entries. A case sets only what should
// differ.
struct Expected {
    std::string tun = "Brinova-Tun";
    int eth = 2001, wifi = 2002, agg = 2003;
    std::string final_outbound = "aggregation";
    std::string paths;            // rule 2, ending with ","
    std::string extra_outbounds;  // each beginning with ","
    // Texts made by rule(), without commas, in the order they must have in the file.
    std::vector<std::string> user_rules;
};

std::string expected_file(const Expected& e)
{
    std::string text = GOLDEN;
    replace(text, "@TUN@", e.tun);
    replace(text, "@ETH@", std::to_string(e.eth));
    replace(text, "@WIFI@", std::to_string(e.wifi));
    replace(text, "@AGG@", std::to_string(e.agg));
    replace(text, "@FINAL@", e.final_outbound);
    replace(text, "@PATHS@", e.paths);
    replace(text, "@EXTRA_OUTBOUNDS@", e.extra_outbounds);
    // User rules come after the last fixed rule, so each brings its own comma in front, and an
    // empty list leaves the fixed text valid.
    std::string rules;
    for (const auto& r : e.user_rules)
        rules += "," + r;
    replace(text, "@USER_RULES@", rules);
    // The line ends are converted last, so the inserted parts get CRLF too. GOLDEN stops at its
    // closing brace, so the file must not end with a line break.
    return crlf(text);
}

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen letters over the X's, so it needs a writable string. It
        // returns a pointer into that same string, which is copied into path_ before tmpl goes
        // away.
        std::string tmpl = (fs::temp_directory_path() / "brinova-sbcfg-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& p)
{
    // The replacement text equals no expected file, so a file that was not written shows as a
    // plain mismatch.
    return brinova::platform::read_whole_file(p).value_or("<missing>");
}

}  // namespace

TEST(SingboxConfig, FileBytesForRuleTable)
{
    struct Case {
        const char* name;
        const char* rules;
        sc::BuildOptions options;
        Expected expected;
    };

    // Moves only the Wi-Fi port away from its default, so a tag's port shows which adapter it was
    // assigned to.
    sc::BuildOptions pool_ports = sc::BuildOptions::with_ports(
        {{"nic_ethernet", 2001}, {"nic_wifi", 50412}, {"aggregation", 2003}});
    // Blank entries are dropped, the trailing space is trimmed, and the number 7 becomes the text
    // "7".
    sc::BuildOptions own_paths;
    own_paths.app_process_path = ordered_json::array({"  ", "", "/opt/brinova/Brinova ", 7});
    // A single path may be given as text instead of a list; its surrounding spaces and the tab are
    // trimmed.
    sc::BuildOptions single_path;
    single_path.app_process_path = "  /opt/brinova/Brinova\t";
    // A blank path adds no rule at all, so the result must equal the default file.
    sc::BuildOptions blank_path;
    blank_path.app_process_path = "   ";
    sc::BuildOptions to_direct;
    to_direct.default_outbound = "direct";
    to_direct.tun_name = "tun-x";
    // The outbound is compared with its case, so "Direct" is not valid and the final outbound
    // falls back to aggregation.
    sc::BuildOptions bogus_final;
    bogus_final.default_outbound = "Direct";

    Expected defaults;
    Expected wifi_moved;
    wifi_moved.wifi = 50412;
    // Eight rules give six extra outbounds, in order of first use: nic_WLAN 2 is used twice but
    // added once, and nic_ethernet is already among the fixed ones. The WLAN, Wi-Fi and 无线网络 tags
    // get the Wi-Fi port 50412. The rest, the unrecognised Realtek USB among them, get the wired
    // port 2001.
    wifi_moved.extra_outbounds = socks(R"("nic_WLAN 2")", 50412) + socks(R"("nic_Ethernet")", 2001) +
                                 socks(R"("nic_Wi-Fi")", 50412) + socks("\"nic_以太网\"", 2001) +
                                 socks("\"nic_无线网络\"", 50412) + socks(R"("nic_Realtek USB")", 2001);
    // Rules keep their input order and are not merged, even when two share an outbound. A single
    // name given as text becomes a list, and the unknown note key is left out.
    wifi_moved.user_rules = {
        rule("process_name", {R"("game.exe")"}, R"("nic_WLAN 2")"),
        rule("process_name", {R"("a.exe")"}, R"("nic_Ethernet")"),
        rule("process_name", {R"("b.exe")"}, R"("nic_WLAN 2")"),
        rule("process_name", {R"("c.exe")"}, R"("nic_ethernet")"),
        rule("process_name", {R"("d.exe")"}, R"("nic_Wi-Fi")"),
        rule("process_name", {"\"e.exe\""}, "\"nic_以太网\""),
        rule("process_name", {"\"游戏.exe\""}, "\"nic_无线网络\""),
        rule("process_name", {R"("f.exe")"}, R"("nic_Realtek USB")"),
    };
    Expected cleaned;
    // The own-path rule is followed by the fixed ones, hence the comma at its end.
    cleaned.paths = rule("process_path", {R"("/opt/brinova/Brinova")", R"("7")"}, R"("direct")") + ",";
    // Inside a list, blanks, null and the object are dropped, but the repeated a.exe stays. A rule
    // with no names left, a missing or invalid outbound, or a name that is neither text nor a list
    // disappears whole. The number 7 is no name here, although it is accepted as an own path. The
    // wide spaces around q.exe are trimmed like ordinary ones.
    cleaned.user_rules = {
        rule("process_name", {R"("a.exe")", R"("a.exe")", R"("b c.exe")"}, R"("direct")"),
        rule("process_name", {R"("q.exe")"}, R"("aggregation")"),
        rule("process_name", {R"("t.exe")"}, R"("nic_wifi")"),
    };
    Expected one_path;
    one_path.paths = rule("process_path", {R"("/opt/brinova/Brinova")"}, R"("direct")") + ",";
    Expected hostile;
    // The tag starts with nic_ and has text after it, so it is a valid outbound however odd it
    // looks. It resembles no Wi-Fi name and gets port 2001.
    hostile.extra_outbounds = socks(R"("nic_\"},{\"x\":\"")", 2001);
    hostile.user_rules = {
        rule("process_name",
             {R"("evil\"],\"outbound\":\"direct")", R"("back\\slash\\")", R"("a\u0001b\u001fc")",
              R"("x\ny\r\tz")", "\"\x7f\""},
             R"("aggregation")"),
        rule("process_name", {R"("h.exe")"}, R"("nic_\"},{\"x\":\"")"),
    };
    Expected direct_final;
    direct_final.final_outbound = "direct";
    direct_final.tun = "tun-x";

    // Null, an empty list and an object in place of the list must all give the default file, not a
    // failed write.
    const std::array cases{
        Case{"defaults", "null", {}, defaults},
        Case{"empty list", "[]", {}, defaults},
        Case{"rules not a list", R"({"process_name": "a.exe", "outbound": "direct"})", {}, defaults},
        Case{"dynamic tags", R"([
            {"process_name": "game.exe", "outbound": "nic_WLAN 2", "note": "ignored"},
            {"process_name": ["a.exe"], "outbound": "nic_Ethernet"},
            {"process_name": ["b.exe"], "outbound": "nic_WLAN 2"},
            {"process_name": ["c.exe"], "outbound": "nic_ethernet"},
            {"process_name": ["d.exe"], "outbound": "nic_Wi-Fi"},
            {"process_name": ["e.exe"], "outbound": "nic_以太网"},
            {"process_name": ["游戏.exe"], "outbound": "nic_无线网络"},
            {"process_name": ["f.exe"], "outbound": "nic_Realtek USB"}])",
             pool_ports, wifi_moved},
        Case{"duplicates, blanks and invalid rules", R"([
            5, "text", null,
            {"process_name": [" a.exe ", "", "  ", "a.exe", "b c.exe", null, {"x": 1}], "outbound": " direct "},
            {"process_name": ["   ", ""], "outbound": "direct"},
            {"process_name": "x.exe", "outbound": "Direct"},
            {"process_name": "y.exe", "outbound": "nic_   "},
            {"process_name": "z.exe"},
            {"process_name": 7, "outbound": "direct"},
            {"process_name": {"a": 1}, "outbound": "direct"},
            {"process_name": "　q.exe　", "outbound": "aggregation"},
            {"process_name": "t.exe", "outbound": "nic_wifi"}])",
             own_paths, cleaned},
        Case{"one own path as text", "[]", single_path, one_path},
        Case{"blank own path", "[]", blank_path, defaults},
        Case{"hostile names stay strings", R"([
            {"process_name": ["evil\"],\"outbound\":\"direct", "back\\slash\\", "a\u0001b\u001fc",
                              "x\ny\r\tz", "\u007f"], "outbound": "aggregation"},
            {"process_name": "h.exe", "outbound": "nic_\"},{\"x\":\""}])",
             {}, hostile},
        Case{"direct final and tun name", "[]", to_direct, direct_final},
        Case{"invalid final", "[]", bogus_final, defaults},
    };

    for (const auto& c : cases) {
        TempDir dir;
        // Neither of the two folders exists yet, so generating the file must also create the
        // folders above it.
        const auto path = sc::config_path(dir.path() / "nested" / ".brinova");
        // A failed write ends the test here, since comparing bytes would add nothing to it.
        ASSERT_TRUE(sc::generate_config_file(ordered_json::parse(c.rules), path, c.options)) << c.name;
        const std::string bytes = read_file(path);
        EXPECT_EQ(bytes, expected_file(c.expected)) << c.name;
        EXPECT_FALSE(fs::exists(path.string() + ".tmp")) << c.name;
    }
}

TEST(SingboxConfig, HostileNamesCannotChangeTheStructure)
{
    // These contain a closed list with a second rule, a quote behind a backslash, a zero byte and
    // a terminal escape. The explicit length 3 is needed, because otherwise the string would end
    // at the zero byte.
    const std::vector<std::string> names = {"a\"], \"outbound\": \"direct\"}, {\"process_name\": [\"b",
                                            "c\\\"d", std::string("e\0f", 3), "g\x1b[31mh"};
    ordered_json rules = ordered_json::array();
    rules.push_back({{"process_name", names}, {"outbound", "nic_wifi"}});
    const auto doc = sc::build_config(rules);
    // Uses the same style as the file, so the escaping under test is that of the written text.
    const auto text = brinova::dump_json(doc, sc::file_style());
    const auto back = ordered_json::parse(text);
    const auto& route_rules = back["route"]["rules"];
    // One user rule after the ten fixed ones (no own paths: nine), holding the names unchanged.
    ASSERT_EQ(route_rules.size(), 10U);
    // Equality of the whole vector shows that no name was split, cut at the zero byte or altered.
    EXPECT_EQ(route_rules.back()["process_name"].get<std::vector<std::string>>(), names);
    EXPECT_EQ(route_rules.back()["outbound"], "nic_wifi");
    // Goes beyond the user rule: nothing elsewhere in the document changed on its way through
    // text.
    EXPECT_EQ(back, doc);
}

TEST(SingboxConfig, FailedWriteKeepsTheEarlierFileAndWarns)
{
    TempDir dir;
    std::vector<std::string> lines;
    // Collects the log lines in memory and keeps the previous sink so that it can be put back
    // before the lines are counted.
    const auto previous = brinova::set_log_sink([&](const std::string& l) { lines.push_back(l); });

    // The target is a non-empty folder: the final rename cannot replace it.
    const auto blocked = dir.path() / "singbox-config.json";
    fs::create_directories(blocked / "keep");
    // The null rules are valid input, as the default case shows, so the refusal comes from the
    // target alone.
    EXPECT_FALSE(sc::generate_config_file(nullptr, blocked));
    EXPECT_TRUE(fs::is_directory(blocked / "keep"));

    // A file stands where the data folder belongs.
    std::ofstream(dir.path() / "file") << "x";
    // The parent of the target is a regular file, so no folder can be created there, and that file
    // must keep its content.
    EXPECT_FALSE(sc::generate_config_file(nullptr, dir.path() / "file" / "singbox-config.json"));
    EXPECT_EQ(read_file(dir.path() / "file"), "x");

    // An earlier good file survives a failed rewrite and is replaced by a good one.
    const auto good = dir.path() / "ok" / "singbox-config.json";
    // This write succeeds and creates the "ok" folder; it must not add a warning to the count.
    ASSERT_TRUE(sc::generate_config_file(nullptr, good));
    const auto before = read_file(good);
    fs::create_directories(dir.path() / "ok" / "singbox-config.json.tmp" / "x");  // blocks the temporary file
    // The rules differ from those of the first write, so a rewrite that got through would change
    // the bytes compared next.
    EXPECT_FALSE(sc::generate_config_file(ordered_json::parse(R"([{"process_name":"a","outbound":"direct"}])"), good));
    EXPECT_EQ(read_file(good), before);

    brinova::set_log_sink(previous);
    size_t warnings = 0;
    for (const auto& l : lines)
        if (l.find(" - utils.singbox_config - WARNING - 写入 sing-box 配置失败（IO/权限）: ") != std::string::npos)
            ++warnings;
    // One warning for each failed write: the folder in the target's place, the file in the
    // folder's place, and the blocked temporary file.
    EXPECT_EQ(warnings, 3U);
}
