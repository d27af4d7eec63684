#pragma once

#include <asio/ip/address_v4.hpp>

#include <map>
#include <string>
#include <vector>

namespace brinova::platform {

// Where the per-adapter DNS servers are read from. Tests point these at files
// of their own.
struct DnsSources {
    // Ask systemd-resolved (over D-Bus, through `busctl`) first.
    bool ask_resolved = true;
    // systemd-networkd's per-link state files, "<dir>/<ifindex>" with "DNS=a b".
    std::string link_state_dir = "/run/systemd/netif/links";
    // The global resolver file; its servers apply to every adapter without
    // servers of its own.
    std::string resolv_conf = "/etc/resolv.conf";
    // systemd-resolved's runtime folder: it exists only while the service
    // runs, so without it the scan starts no `busctl` to ask it.
    std::string resolved_run_dir = "/run/systemd/resolve";
};

using Ipv4List = std::vector<asio::ip::address_v4>;

struct DnsServerTable {
    std::map<unsigned, Ipv4List> per_link;  // interface index -> servers, each once, in order
    Ipv4List global;                        // for links without their own
    std::string source;                     // "resolved", "networkd", "resolv.conf" or ""

    // The servers an adapter uses: its own, else the global ones.
    const Ipv4List& for_link(unsigned index) const;
};

// Reads the IPv4 DNS servers of every link. Loopback servers (a local stub
// such as 127.0.0.53) are left out: they cannot be reached through an adapter.
// Never throws; unreadable sources contribute nothing.
DnsServerTable read_dns_servers(const DnsSources& sources = {});

// The parsers behind it, for the three formats.
// `busctl --json=short get-property ... org.freedesktop.resolve1.Manager DNS`.
bool parse_resolved_dns_json(const std::string& text, DnsServerTable& table);
// A networkd link state file: the servers of its "DNS=" line.
Ipv4List parse_link_state_dns(const std::string& text);
// resolv.conf: the IPv4 "nameserver" lines.
Ipv4List parse_resolv_conf(const std::string& text);

}  // namespace brinova::platform
