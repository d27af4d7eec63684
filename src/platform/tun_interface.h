#pragma once

#include "platform/process.h"

#include <chrono>
#include <string>

namespace brinova::platform {

// What one clean-up tool run gave. `tool_missing`: the system tool is not
// installed (nothing was run).
struct ToolRun {
    bool tool_missing = false;
    bool removed = false;  // something was found and removed
    ProcessResult result;
};

// Removes the network interface `name` if it exists and is a TUN device; an
// interface of that name of another kind stays. Deleting it also drops every
// route through it. The tools run with their arguments as a list, are killed
// and reaped at `limit` (shared by the steps), and nothing of theirs is
// reported when no such interface exists.
ToolRun remove_tun_interface(const std::string& name, std::chrono::milliseconds limit);

// Removes every IPv4 default route (0.0.0.0/0) through the interface `name`, in
// every routing table. Other routes on it, IPv6 routes and the default routes of
// other interfaces stay.
ToolRun remove_ipv4_default_routes(const std::string& name, std::chrono::milliseconds limit);

}  // namespace brinova::platform
