/*
 * Reports the reverse-path filter mode in force for an interface: the larger of its own setting
 * and the one for "all", as the kernel combines them. Own 0 with "all" 2 gives 2; if either is
 * unreadable or outside 0 to 2, there is no answer.
 */
#include "platform/reverse_path_filter.h"

#include <algorithm>
#include <fstream>

namespace brinova::platform {

namespace {

std::optional<int> read_setting(const std::string& conf)
{
    std::ifstream in("/proc/sys/net/ipv4/conf/" + conf + "/rp_filter");
    int value = -1;
    if (!(in >> value) || value < 0 || value > 2)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<int> reverse_path_filter(const std::string& ifname)
{
    // An interface name is one path component.
    if (ifname.empty() || ifname == "." || ifname == ".." || ifname.find('/') != std::string::npos)
        return std::nullopt;
    const auto own = read_setting(ifname);
    const auto all = read_setting("all");
    if (!own || !all)
        return std::nullopt;
    return std::max(*own, *all);
}

}  // namespace brinova::platform
