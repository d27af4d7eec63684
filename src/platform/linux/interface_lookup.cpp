/*
 * Walks the system's address list for the first IPv4 entry whose interface name or dotted address
 * equals the given text. A name with several addresses therefore gives the first one listed, while
 * an address picks out its own entry.
 */
#include "platform/interface_lookup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace brinova::platform {

std::optional<Ipv4Interface> find_ipv4_interface(const std::string& name_or_address)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<Ipv4Interface> found;
    for (auto* it = list; it != nullptr && !found; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is looked at.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr)
            continue;
        if (name_or_address == it->ifa_name || name_or_address == text)
            found = Ipv4Interface{it->ifa_name, text, ::if_nametoindex(it->ifa_name)};
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace brinova::platform
