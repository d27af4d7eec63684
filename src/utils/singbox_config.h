#pragma once

#include "utils/json_writer.h"
#include "utils/shared_types.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The configuration of the TUN capture program sing-box: built from the user's
// per-process routing rules and the outbound pool's channel ports, written as
// "singbox-config.json" in the program's data folder. No state between calls.
namespace brinova::singbox_config {

inline constexpr std::string_view OUTBOUND_ETHERNET = "nic_ethernet";
inline constexpr std::string_view OUTBOUND_WIFI = "nic_wifi";
inline constexpr std::string_view OUTBOUND_AGGREGATION = "aggregation";
inline constexpr std::string_view OUTBOUND_DIRECT = "direct";
inline constexpr std::array<std::string_view, 4> VALID_OUTBOUNDS = {
    OUTBOUND_ETHERNET, OUTBOUND_WIFI, OUTBOUND_AGGREGATION, OUTBOUND_DIRECT};

// Must stay equal to the pool's own defaults.
inline constexpr int PORT_ETHERNET = 2001;
inline constexpr int PORT_WIFI = 2002;
inline constexpr int PORT_AGGREGATION = 2003;

// Must stay equal to the name the TUN supervisor and the clean-up look for.
inline constexpr std::string_view TUN_INTERFACE_NAME = "Brinova-Tun";
inline constexpr std::string_view DNS_LOCAL_TAG = "dns-local";
inline constexpr std::string_view DNS_FAKEIP_TAG = "dns-fakeip";

inline constexpr std::string_view CONFIG_FILE_NAME = "singbox-config.json";

// The names our own processes bear, always sent direct: the packaged Windows
// executable, then the program and its probe as built and run here. Whoever
// lists our own executables by path should use the same names.
inline constexpr std::array<std::string_view, 4> OWN_PROCESS_NAMES = {
    "Brinova.exe", "Brinova", "brinova", "diagnostic"};

inline constexpr std::array<std::string_view, 20> BUILTIN_ACCELERATOR_PROCESS_NAMES = {
    "qiyou.exe", "networkdaemon.exe", "qeetm.exe", "injhelper.exe", "injhelper64.exe",
    "lsphelper64.exe", "uu.exe", "uu_agent.exe", "uu_launcher.exe", "uu_ball.exe",
    "uu_neths_helper.exe", "uu_neth_helper.exe", "xunyou.exe", "xylauncher.exe",
    "xyprotectservice.exe", "xyservicelink.exe", "leigod.exe", "leigod_launcher.exe",
    "leishensdk.exe", "leigod-tool.exe"};

inline constexpr std::array<std::string_view, 27> BUILTIN_PROXY_PROCESS_NAMES = {
    "clash.exe", "clash-meta.exe", "clash-win64.exe", "mihomo.exe", "mihomo-core.exe",
    "clash-verge.exe", "clash verge.exe", "clash-verge-rev.exe", "clash-verge-service.exe",
    "clash for windows.exe", "cfw.exe", "clashnyanpasu.exe", "flclash.exe", "v2rayn.exe",
    "v2ray.exe", "xray.exe", "nekoray.exe", "qv2ray.exe", "hiddify.exe", "hiddify-cli.exe",
    "shadowsocks.exe", "shadowsocksr.exe", "ss-local.exe", "surge.exe", "proxifier.exe",
    "sstap.exe", "tun2socks.exe"};

// Named options of build_config. `app_process_path` is one path text or a list
// of them (anything else counts as no paths).
struct BuildOptions {
    int ethernet_port = PORT_ETHERNET;
    int wifi_port = PORT_WIFI;
    int aggregation_port = PORT_AGGREGATION;
    std::string tun_name{TUN_INTERFACE_NAME};
    std::string default_outbound{OUTBOUND_AGGREGATION};
    std::string dns_bind_ip;         // accepted, without effect
    std::string dns_bind_interface;  // accepted, without effect
    ordered_json app_process_path = "";

    // The three channel ports from the pool's `listen_ports()`; a missing key
    // keeps the default port.
    static BuildOptions with_ports(const ChannelPorts& ports);
};

// The file form: two blanks per level, ", " never on one line, CR LF, no final
// line end, non-ASCII text unescaped.
JsonStyle file_style();

// `data_dir`/singbox-config.json; `data_dir` defaults to ~/.brinova.
std::filesystem::path config_path(const std::filesystem::path& data_dir = {});

// Builds the document. `rules` is the stored list of routing rules (any JSON
// value; only objects with a valid outbound and at least one process name count).
ordered_json build_config(const ordered_json& rules = nullptr, const BuildOptions& options = {});

// Writes any document in the file form to `path` through a ".tmp" sibling,
// creating missing folders. Never throws; false (and a warning) when the file
// could not be put in place, which then keeps its earlier content.
bool write_config(const ordered_json& config, const std::filesystem::path& path);

// build_config followed by write_config.
bool generate_config_file(const ordered_json& rules, const std::filesystem::path& path,
                          const BuildOptions& options = {});

// The normalised rule {"process_name": [...], "outbound": tag}, or nullopt.
std::optional<ordered_json> _normalize_rule(const ordered_json& raw);

// A fixed tag, or "nic_" followed by at least one character; exact, untrimmed.
bool _is_valid_outbound_tag(std::string_view tag);

// The wireless port when the alias of a dynamic tag names a wireless adapter,
// else the wired port.
int _dynamic_nic_port(std::string_view tag, int ethernet_port = PORT_ETHERNET,
                      int wifi_port = PORT_WIFI);

ordered_json _socks_outbound(std::string_view tag, int port);

}  // namespace brinova::singbox_config
