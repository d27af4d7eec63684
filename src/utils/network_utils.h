#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/log.h"

namespace brinova {

// The network-adapter module's logger ("utils.network_utils").
const Logger& network_logger();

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

// IPv4 address text -> interface index of the adapter that holds it.
using InterfaceIndexMap = std::map<std::string, int>;

// Every usable adapter: up, not loopback or tunnel, with at least one routable
// IPv4 address. Empty when the system cannot be asked. Never throws.
std::vector<AdapterFullInfo> get_adapter_full_info();

// Every IPv4 address of every adapter that is up, mapped to the adapter's
// interface index (loopback and link-local included). Never throws.
InterfaceIndexMap get_adapter_if_indices();

// The interface index of the adapter holding `ipv4`, else `fallback`. An empty
// address returns `fallback` without asking the system.
std::optional<int> resolve_if_index(const std::string& ipv4, std::optional<int> fallback = std::nullopt);

// Whether `ip` can serve as an outgoing source: a dotted quad that is not
// 0.x, 127.x (loopback) or 169.254.x (link-local). Malformed text is not.
bool is_routable_ipv4(const std::string& ip);

}  // namespace brinova
