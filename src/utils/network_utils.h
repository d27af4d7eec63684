#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dns_servers.h"
#include "utils/log.h"

namespace brinova {

// The network-adapter module's logger ("utils.network_utils").
const Logger& network_logger();

// The interface type of dial-up (PPP) links.
inline constexpr int kIfTypePpp = 23;

// One usable adapter as the native enumeration finds it.
struct AdapterFullInfo {
    int index = 0;                         // interface index; never 0
    int iftype = 0;                        // IANA type: 6 wired, 71 wireless, 23 PPP, ...
    bool is_ppp = false;                   // iftype == 23
    std::string friendly;                  // adapter name
    std::vector<std::string> ipv4_list;    // routable IPv4 addresses, system order; never empty
    std::vector<std::string> dns_servers;  // IPv4 DNS servers, each once, first-seen order
    std::vector<std::string> gateways;     // IPv4 default gateways, each once, first-seen order
    int metric = -1;                       // metric of its IPv4 default route; -1 when it has none
};

// One adapter of a scan. Records from the query engine carry `ipv4` as the
// query gave it (one address text or a list of them; "N/A" when none) and
// `is_auto` as given; records of the native engine carry every address joined
// with ", " and `is_auto` true.
struct AdapterInfo {
    int index = -1;
    std::string alias = "Unknown";
    nlohmann::ordered_json ipv4 = "N/A";
    std::vector<std::string> dns_servers;
    nlohmann::ordered_json is_auto = true;
    int metric = -1;
    int iftype = -1;
    bool is_ppp = false;
    std::string gateway;
    std::string connection_state;
    // The adapter's first valid IPv4 address, set by the main window on the
    // records of a scan it accepts; "" until then (not part of the scan record).
    std::string ip;

    // The record with its ten keys, in order.
    nlohmann::ordered_json to_json() const;
    // Every address text in `ipv4`, whichever of the three forms it has.
    std::vector<std::string> ipv4_texts() const;
    // `is_auto` read as a truth value (a JSON number counts when not 0).
    bool is_auto_metric() const;
};

struct AdapterScanResult {
    bool success = false;
    std::vector<AdapterInfo> adapters;
    std::string message;  // "" on success
};

// A runner result: (success, trimmed standard output or the error text).
using CommandResult = std::pair<bool, std::string>;

// Where a scan reads from. The defaults are the real engines; tests hand in
// their own outputs.
struct AdapterScanSources {
    platform::DnsSources dns;
    // The query engine: its records as JSON text, in the runner's result form.
    std::function<CommandResult()> query;
    // The native engine.
    std::function<std::vector<AdapterFullInfo>()> native;
};

// IPv4 address text -> interface index of the adapter that holds it.
using InterfaceIndexMap = std::map<std::string, int>;

// Every usable adapter: up, not loopback or tunnel, with at least one routable
// IPv4 address. Empty when the system cannot be asked. Never throws.
std::vector<AdapterFullInfo> get_adapter_full_info(const platform::DnsSources& dns = {});

// Every IPv4 address of every adapter that is up, mapped to the adapter's
// interface index (loopback and link-local included). Never throws.
InterfaceIndexMap get_adapter_if_indices();

// The interface index of the adapter holding `ipv4`, else `fallback`. An empty
// address returns `fallback` without asking the system.
std::optional<int> resolve_if_index(const std::string& ipv4, std::optional<int> fallback = std::nullopt);

// Whether `ip` can serve as an outgoing source: a dotted quad that is not
// 0.x, 127.x (loopback) or 169.254.x (link-local). Malformed text is not.
bool is_routable_ipv4(const std::string& ip);

// Runs one system command hidden, its arguments as a list, and returns its
// trimmed output; every failure becomes (false, text) and a log line.
CommandResult run_system_command(const std::string& program, const std::vector<std::string>& args,
                                 int timeout_seconds = 10, const std::string& stdin_data = {});

// The query engine: asks the system tools for the connected adapters and
// returns their records as JSON text (one object, an array, or "" for none).
CommandResult query_adapter_records(const platform::DnsSources& dns = {}, int timeout_seconds = 15);

// One query record read into an AdapterInfo; nothing (and a warning) when it
// cannot be read.
std::optional<AdapterInfo> parse_adapter_from_json(const nlohmann::ordered_json& adapter_json);

// A DNS-server field cleaned into distinct dotted quads, kept as written.
std::vector<std::string> normalize_dns_servers(const nlohmann::ordered_json& raw);

// Which adapters can carry traffic now: the query engine's records, completed
// by the native engine's. Never throws.
AdapterScanResult scan_network_adapters(const AdapterScanSources& sources = {});

// Administrator rights: root, or the network capabilities (see privileges.h).
bool is_admin();
// Asks for this program to be started again with administrator rights.
// False when it already has them or the request could not be made. When the
// user refuses, the program is started again without rights, with
// RIGHTS_REFUSED_FLAG, to tell the user.
bool elevate_privileges();
inline constexpr const char* RIGHTS_REFUSED_FLAG = "--rights-refused";

// Interface metric commands. Each returns (success, message) and logs.
CommandResult set_adapter_metric(long long if_index, std::optional<long long> metric = std::nullopt,
                                 bool auto_metric = true);
CommandResult boost_adapter_metric(long long if_index);
CommandResult reset_adapter_metric(long long if_index);
CommandResult jiggle_adapter_metric(long long if_index, long long base_metric = 10, long long jiggle_delay_ms = 5);

struct MetricEntryResult {
    long long if_index = 0;
    bool success = false;
    std::string message;
    bool operator==(const MetricEntryResult&) const = default;
};
using MetricEntry = std::tuple<long long, std::optional<long long>, bool>;
std::pair<bool, std::vector<MetricEntryResult>> batch_set_adapter_metrics(const std::vector<MetricEntry>& adapter_metrics);

// Dead-gateway detection exists only on Windows: always (false, the reason).
CommandResult set_dead_gateway_detection(bool enabled);

// The command runner that the metric commands use; tests replace it to see
// the commands without changing routes. Returns the previous one.
using MetricCommandRunner = std::function<CommandResult(unsigned if_index, std::optional<int> fixed_metric)>;
MetricCommandRunner set_metric_command_runner(MetricCommandRunner runner);

}  // namespace brinova
