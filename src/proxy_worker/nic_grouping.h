#pragma once

#include "utils/shared_types.h"

#include <utility>
#include <vector>

namespace brinova {

inline constexpr int IFTYPE_ETHERNET = 6;
inline constexpr int IFTYPE_PPP = 23;
inline constexpr int IFTYPE_IEEE80211 = 71;

// Splits the adapters into (wired, wireless), each in input order; every record
// lands in exactly one group. PPP links and Ethernet types are wired whatever
// their name says; then type 71 or a wireless keyword in the name ("wlan",
// "wi-fi", "wifi", "wireless", "无线", any case) makes an adapter wireless;
// anything else is wired.
std::pair<std::vector<SelectedNic>, std::vector<SelectedNic>> classify_nics(const std::vector<SelectedNic>& selected_nics);

// Whether one adapter belongs to the wireless group.
bool is_wireless_nic(const SelectedNic& nic);

}  // namespace brinova
