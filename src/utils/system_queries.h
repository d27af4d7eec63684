#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace brinova {

// Interface names that look like another program's tunnel (VPN or proxy client).
inline constexpr const char* FOREIGN_TUNNEL_PATTERN = "meta|clash|mihomo|tun|wintun|wireguard|tailscale|vpn|tap";

// Process ids of the running Steam client, ascending; empty when none or the
// process table cannot be read. Never throws.
std::vector<int> get_steam_pids();

// The name of a tunnel interface of another program that holds an IPv4 default
// route, or "" when there is none or the routes cannot be read (at most about
// 3 s). Never throws.
std::string detect_foreign_tun_default_route();

// What keeps sockets pinned to an adapter from working on this system: each
// adapter needs a default route of its own and must not drop replies through
// strict reverse-path filtering.
struct PinningProblem {
    std::string interface_name;
    bool no_default_route = false;
    bool strict_reverse_path_filter = false;
};

// The problems of the given interfaces, in their order; interfaces without a
// problem are left out, and so is a question that cannot be answered (routes
// unreadable within `timeout`, no rp_filter setting). Blocks while `ip` runs.
std::vector<PinningProblem> check_adapter_pinning(const std::vector<std::string>& interface_names,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The first of `interfaces` whose name matches FOREIGN_TUNNEL_PATTERN anywhere,
// ignoring case; "" when none does.
std::string _first_foreign_tunnel(const std::vector<std::string>& interfaces);

}  // namespace brinova
