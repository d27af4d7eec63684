#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brinova {

// One adapter that the user picked and that has an IPv4 address: the record the
// main window hands to the engines, the tracker and the probes. `name` (the
// adapter alias) is the key of every per-adapter map.
struct SelectedNic {
    int index = 0;
    std::string name;
    std::string ip;
    std::vector<std::string> dns_servers;
    int iftype = 0;
    bool is_ppp = false;
    std::optional<int> metric;
    bool is_auto = true;
    std::string gateway;
    std::string connection_state;
    // Filled by each engine in its own copies from the adapter's address.
    std::optional<unsigned> if_index;

    // The interface index to pin sockets to: `if_index`, else `index`, else 0.
    unsigned effective_if_index() const
    {
        if (if_index)
            return *if_index;
        return index > 0 ? static_cast<unsigned>(index) : 0U;
    }
};

// Adapter name -> weight 1..100 (a share of new connections, never a rate limit).
using ScheduleWeights = std::map<std::string, int>;

// The pool's actual channel ports: "nic_ethernet", "nic_wifi", "aggregation".
using ChannelPorts = std::map<std::string, int>;

}  // namespace brinova
