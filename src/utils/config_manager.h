#pragma once

#include "utils/json_writer.h"

#include <filesystem>
#include <string>

namespace brinova {

// The program state kept across runs in ~/.brinova/config.json. An `AppConfig` is a
// JSON object holding exactly these keys, in this order: version, selected_adapters,
// socks_port, http_port, run_mode, routing_rules, dns_server, doh_provider,
// blocked_domain_bypass, blocked_domain_expiry, weighted_scheduler, nic_bandwidth_limits.
using AppConfig = ordered_json;

inline constexpr const char* CONFIG_DIR_NAME = ".brinova";
inline constexpr const char* CONFIG_FILE_NAME = "config.json";
inline constexpr int CONFIG_VERSION = 1;
inline constexpr int DEFAULT_SOCKS_PORT = 10800;
inline constexpr int DEFAULT_HTTP_PORT = 10801;
inline constexpr const char* DEFAULT_DNS_SERVER = "223.5.5.5";
inline constexpr const char* DEFAULT_DOH_PROVIDER = "auto";
inline constexpr const char* VALID_DOH_PROVIDERS[] = {"auto", "alidns", "google", "dnspod"};

// The configuration file's path; creates its folder (and missing parents) first.
// Throws std::filesystem::filesystem_error when the home folder cannot be found
// or the folder cannot be created.
std::filesystem::path get_config_path();

// A new record holding the defaults.
AppConfig default_config();

// What loading found in config.json, besides the record.
enum class ConfigFileOutcome {
    loaded,       // read and taken whole
    missing,      // no file (or no folder for it): the defaults
    moved_aside,  // damaged, or more routing rules than MAX_ROUTING_RULES: kept as `aside`; the
                  // record holds what could be taken (the rest defaults)
    left_unread,  // could not be read (rights, a link, ...): left as it is, the defaults, and
                  // no save writes over it while it stands there
};

struct ConfigLoad {
    AppConfig config;
    ConfigFileOutcome outcome = ConfigFileOutcome::missing;
    std::filesystem::path file;
    std::filesystem::path aside;  // moved_aside
    std::string reason;           // moved_aside, left_unread: what was wrong
};

// The stored configuration, every value checked and coerced into range, and
// what became of the file. Never throws. A damaged file (not JSON, a value of
// a type no key takes, too large, a FIFO ...) is moved to
// "config.json.damaged-<time>" first; one that cannot be read is left alone.
// Either posts a notice for the window (utils/stored_file.h).
ConfigLoad load_config_checked();

// load_config_checked's record alone.
AppConfig load_config();

// Writes `config` (coerced the same way as on loading) through config.json.tmp and
// a rename. False, with one log line, when it could not, or when config.json is a
// file this run could not read; the old file is then unchanged.
bool save_config(const ordered_json& config);

// Exposed for the tests and for callers that check a value before saving it.
AppConfig coerce_config(const ordered_json& raw);
int coerce_port(const ordered_json& value, int fallback);
bool coerce_bool(const ordered_json& value, bool fallback = false);
bool is_valid_ipv4(const ordered_json& value);
bool looks_mojibake(const std::string& value);

}  // namespace brinova
