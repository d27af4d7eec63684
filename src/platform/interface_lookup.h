#pragma once

#include <optional>
#include <string>

namespace brinova::platform {

// An adapter with an IPv4 address, as development tools name it.
struct Ipv4Interface {
    std::string name;   // the system's interface name
    std::string ipv4;   // its first IPv4 address
    unsigned index = 0; // its interface index
};

// The adapter named `name_or_address`, or the one that holds that IPv4 address.
std::optional<Ipv4Interface> find_ipv4_interface(const std::string& name_or_address);

}  // namespace brinova::platform
