#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brinova::platform {

// The interfaces that hold an IPv4 default route, in every routing table, in the
// order the system lists them (each once). nullopt when the routes cannot be
// read within `timeout`.
std::optional<std::vector<std::string>> ipv4_default_route_interfaces(std::chrono::milliseconds timeout);

}  // namespace brinova::platform
