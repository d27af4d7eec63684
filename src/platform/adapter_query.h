#pragma once

#include "platform/dns_servers.h"

#include <functional>
#include <string>
#include <vector>

namespace brinova::platform {

// The adapter query: system tools whose output describes every interface,
// turned into one record per connected adapter. Records are JSON objects with
// the fields InterfaceIndex, InterfaceAlias, IPv4Address (one text, or a list
// when there are several), DNSServers, AutomaticMetric, InterfaceMetric
// (null when the interface has no default route), Status, ConnectionState,
// DefaultGateway (", "-joined) and IfType.

struct QueryCommand {
    std::string program;  // absolute path; empty when the tool is not installed
    std::string name;     // the tool's name, for messages
    std::vector<std::string> args;
};

// The commands to run, in order: interfaces with addresses, then IPv4 routes.
std::vector<QueryCommand> adapter_query_commands();

// Builds the records from the commands' outputs (iproute2 JSON). Keeps an
// interface when it is connected and has an IPv4 address, and its adapter is
// up or it is a dial-up link. `is_wireless(name, index)` tells wireless
// adapters. Returns the records as a JSON array text, "" when none is kept.
// Throws std::runtime_error when an output is not the JSON expected.
std::string build_adapter_records(const std::string& links_json, const std::string& routes_json,
                                  const DnsServerTable& dns,
                                  const std::function<bool(const std::string&, unsigned)>& is_wireless);

}  // namespace brinova::platform
