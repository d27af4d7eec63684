#pragma once

#include "platform/interface_counters.h"

#include <optional>
#include <string_view>

namespace brinova::platform::linux_impl {

// Parses the kernel's per-interface table (/proc/net/dev): two title lines,
// then "name: rx_bytes rx_packets ... tx_bytes ..." per interface.
// nullopt when the text is not such a table.
std::optional<InterfaceCounterTable> parse_proc_net_dev(std::string_view text);

}  // namespace brinova::platform::linux_impl
