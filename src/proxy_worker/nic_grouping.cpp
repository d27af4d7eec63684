/*
 * Sorts adapters into wired and wireless by interface type first, and by name where the type
 * settles nothing.
 */
#include "proxy_worker/nic_grouping.h"

#include "utils/text_util.h"

#include <array>
#include <string_view>

namespace brinova {

bool is_wireless_nic(const SelectedNic& nic)
{
    // An iftype of 0 counts as unset and becomes -1, which equals none of the type constants, so
    // the name decides unless is_ppp is set.
    const int iftype = nic.iftype != 0 ? nic.iftype : -1;
    const bool is_ppp = nic.is_ppp || iftype == IFTYPE_PPP;
    if (is_ppp || iftype == IFTYPE_ETHERNET)
        return false;
    if (iftype == IFTYPE_IEEE80211)
        return true;
    static constexpr std::array<std::string_view, 5> keywords{"wlan", "wi-fi", "wifi", "wireless", "无线"};
    const std::string alias = ascii_lower(nic.name);
    for (std::string_view keyword : keywords)
        if (alias.find(keyword) != std::string::npos)
            return true;
    return false;
}

std::pair<std::vector<SelectedNic>, std::vector<SelectedNic>> classify_nics(const std::vector<SelectedNic>& selected_nics)
{
    std::pair<std::vector<SelectedNic>, std::vector<SelectedNic>> groups;
    for (const auto& nic : selected_nics)
        (is_wireless_nic(nic) ? groups.second : groups.first).push_back(nic);
    return groups;
}

}  // namespace brinova
