#pragma once

#include "platform/adapters.h"
#include "platform/dns_servers.h"
#include "utils/log.h"
#include "utils/shared_types.h"

#include <asio/ip/address_v4.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace brinova {

// The network-adapter module's logger ("utils.network_utils").
const Logger& network_logger();

using platform::Ipv4List;

// One usable adapter as the native enumeration finds it.
struct AdapterFullInfo {
    int index = 0;          // interface index; never 0
    int iftype = 0;         // IANA type: 6 wired, 71 wireless, 23 PPP, ...
    bool is_ppp = false;    // iftype == 23
    std::string friendly;   // adapter name
    Ipv4List ipv4_list;     // routable IPv4 addresses, system order; never empty
    Ipv4List dns_servers;   // IPv4 DNS servers, each once, first-seen order
    Ipv4List gateways;      // IPv4 default gateways, each once, first-seen order
    int metric = -1;        // metric of its IPv4 default route; -1 when it has none
};

// One adapter of a scan: the record the window keeps and every page shows.
struct AdapterInfo {
    int index = -1;
    std::string alias = "Unknown";
    Ipv4List ipv4;            // every IPv4 address, system order
    Ipv4List dns_servers;     // each once, in order
    bool is_auto = true;      // the metric is automatic (no default route pinned by hand)
    int metric = -1;          // of its IPv4 default route; -1 when it has none or its metric is 0
    int iftype = -1;
    bool is_ppp = false;
    Ipv4List gateways;        // next hops of its IPv4 default routes, each once
    std::string connection_state;

    // The address the adapter is shown and used by: its first, or "".
    std::string ip() const;
    // The gateways as one text, ", "-joined ("" when none).
    std::string gateway() const;
};

struct AdapterScanResult {
    bool success = false;
    std::vector<AdapterInfo> adapters;
    std::string message;  // "" on success
};

// A runner result: (success, trimmed standard output or the error text).
using CommandResult = std::pair<bool, std::string>;

// Where a scan reads from. The defaults are the system's; tests hand in their own.
struct AdapterScanSources {
    platform::DnsSources dns;
    // The interfaces with their addresses and default routes.
    std::function<platform::AdapterListing()> list;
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

// Whether an address can serve as an outgoing source: not 0.x, 127.x
// (loopback) or 169.254.x (link-local).
bool is_routable_ipv4(const asio::ip::address_v4& ip);
// The same for text: four all-digit parts (not range-checked) whose first two
// pass the test above. Malformed text is not routable.
bool is_routable_ipv4(const std::string& ip);

// Runs one system command hidden, its arguments as a list, and returns its
// trimmed output; every failure becomes (false, text) and a log line.
CommandResult run_system_command(const std::string& program, const std::vector<std::string>& args,
                                 int timeout_seconds = 10, const std::string& stdin_data = {});

// The scan records of a listing, in its order: every interface that is
// switched on, has carrier and an IPv4 address, and is either up (loopback
// aside) or a dial-up link (by its type or a name with "PPP", "宽带",
// "Broadband" or "Dial" in any case). Each takes its servers from `dns`.
std::vector<AdapterInfo> adapter_records(const platform::AdapterListing& listing, const platform::DnsServerTable& dns);

// Which adapters can carry traffic now, from one enumeration of the system.
// Never throws.
AdapterScanResult scan_network_adapters(const AdapterScanSources& sources = {});

// The selected-adapter record of a scanned adapter; nothing when it has no
// IPv4 address.
std::optional<SelectedNic> selected_nic(const AdapterInfo& adapter);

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
