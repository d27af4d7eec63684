#pragma once

#include "platform/interface_counters.h"
#include "utils/shared_types.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace brinova {

// One adapter's line of a traffic report. Rates are megabytes (1048576 bytes)
// per second, rounded to two decimals, despite the "mbps" names.
struct TrafficEntry {
    std::string name;
    int index = 0;  // the adapter's scan index (not the pinning index)
    double down_mbps = 0.0;
    double up_mbps = 0.0;
    int connections = 0;
};

// What the traffic monitor reports once a second: one entry per selected
// adapter, in the engine's order, and the totals.
struct TrafficPayload {
    std::vector<TrafficEntry> adapters;
    double total_down_mbps = 0.0;
    double total_up_mbps = 0.0;
    int total_connections = 0;

    // {name: {index, down_mbps, up_mbps, connections}, ..., "_total": {down_mbps, up_mbps, connections}}
    nlohmann::ordered_json to_json() const;
};

// Counters of the selected adapters at one moment; an adapter the system does
// not report has no value.
using CounterSnapshot = std::map<std::string, std::optional<platform::InterfaceCounters>>;

using CounterReader = std::function<std::error_code(platform::InterfaceCounterTable&)>;
using ActiveConnectionsReader = std::function<std::map<std::string, int>()>;

// One query of all counters, cut down to the selected adapters. Throws
// std::system_error when the query fails.
CounterSnapshot take_counter_snapshot(const std::vector<SelectedNic>& nics, const CounterReader& reader);

// One tick's report from the previous and the current snapshot. A counter that
// went down, or that was missing before, counts as no traffic for the tick.
TrafficPayload build_traffic_payload(const std::vector<SelectedNic>& nics, const CounterSnapshot& last,
                                     const CounterSnapshot& now, const std::map<std::string, int>& active);

// Reports once a second until cancelled (then it returns normally). A tick
// whose counter query fails reports nothing, and the next good reading only
// serves as the base of the tick after it; the monitor itself goes on. With no
// `reader`, the system's counters as the monitor's thread sees them, through a
// source it keeps open across ticks (a process out of descriptors still gets
// its report).
asio::awaitable<void> run_traffic_monitor(std::vector<SelectedNic> nics, ActiveConnectionsReader active_connections,
                                          std::function<void(const TrafficPayload&)> deliver,
                                          CounterReader reader = {});

}  // namespace brinova
