#pragma once

#include <asio/ip/address_v4.hpp>

#include <string>
#include <vector>

namespace brinova::platform {

// Interface types as the IANA ifType registry numbers them; the rest of the
// program filters and labels adapters by these numbers.
inline constexpr int kIfTypeOther = 1;
inline constexpr int kIfTypeEthernet = 6;
inline constexpr int kIfTypePpp = 23;
inline constexpr int kIfTypeSoftwareLoopback = 24;
inline constexpr int kIfTypeWireless = 71;
inline constexpr int kIfTypeTunnel = 131;
inline constexpr int kIfTypeInfiniband = 199;

// One network interface of the system, as the kernel reports it.
struct SystemAdapter {
    unsigned index = 0;                  // interface index; never 0 for a real interface
    std::string name;                    // kernel name ("eth0"); also the adapter's alias
    int iftype = kIfTypeOther;           // IANA interface type (see above)
    bool up = false;                     // operationally up: it can carry traffic now
    bool admin_up = false;               // switched on (IFF_UP)
    bool lower_up = false;               // carrier present (IFF_LOWER_UP)
    std::vector<asio::ip::address_v4> ipv4;      // IPv4 addresses, primary first
    std::vector<asio::ip::address_v4> gateways;  // next hops of its IPv4 default routes (main table), each once
    int metric = -1;                     // lowest metric of its IPv4 default routes; -1: none
    bool fixed_metric = false;           // a default route of it was pinned by hand (proto static)
};

struct AdapterListing {
    bool ok = false;
    int error_code = 0;      // errno-style code when !ok
    std::string error;       // what failed, when !ok
    std::vector<SystemAdapter> adapters;  // in interface-index order
};

// Lists the interfaces of the calling thread's network namespace with their
// IPv4 addresses and, when `with_routes`, their default gateways and metric
// (main routing table). Never throws.
AdapterListing list_system_adapters(bool with_routes);

// Maps the kernel's link description onto an IANA interface type. `link_type`
// is the hardware type in iproute2's words ("ether", "loopback", "ppp",
// "none", "sit", ...), `kind` the driver kind ("veth", "tun", "wireguard", ...).
int iftype_from_link(const std::string& link_type, const std::string& kind, bool wireless);

// True when the interface is a wireless (802.11) device.
bool is_wireless_interface(const std::string& name, unsigned index);

}  // namespace brinova::platform
