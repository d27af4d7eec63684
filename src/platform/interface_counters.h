#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <system_error>

namespace brinova::platform {

// Cumulative bytes that one network adapter has received and sent, as the
// operating system counts them (traffic of every program, not only ours).
struct InterfaceCounters {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
};

// Adapter name -> counters, for every adapter of the system.
using InterfaceCounterTable = std::map<std::string, InterfaceCounters>;

// Reads the counters of all adapters with one query. On failure `out` is left
// empty and the error says why.
std::error_code read_interface_counters(InterfaceCounterTable& out);

}  // namespace brinova::platform
