#pragma once

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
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

// Adapter name -> weight 1..100 (a share of new connections, never a rate limit),
// kept in the order the names were added (the home page's rows), so the stored
// weights keep the order the user sees. A handful of entries: lookups walk them.
class ScheduleWeights {
public:
    using value_type = std::pair<std::string, int>;
    using const_iterator = std::vector<value_type>::const_iterator;

    ScheduleWeights() = default;
    ScheduleWeights(std::initializer_list<value_type> entries)
    {
        for (const value_type& entry : entries)
            (*this)[entry.first] = entry.second;
    }

    // The weight of `name`, added at the end (0) when missing.
    int& operator[](const std::string& name)
    {
        for (value_type& entry : entries_)
            if (entry.first == name)
                return entry.second;
        return entries_.emplace_back(name, 0).second;
    }
    const_iterator find(const std::string& name) const
    {
        return std::find_if(entries_.begin(), entries_.end(), [&](const value_type& e) { return e.first == name; });
    }
    // Throws std::out_of_range for a missing name.
    int at(const std::string& name) const
    {
        const auto it = find(name);
        if (it == end())
            throw std::out_of_range("no weight for " + name);
        return it->second;
    }
    std::size_t count(const std::string& name) const { return find(name) == end() ? 0 : 1; }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    // Equal entries in the same order.
    bool operator==(const ScheduleWeights&) const = default;

private:
    std::vector<value_type> entries_;
};

// The pool's actual channel ports: "nic_ethernet", "nic_wifi", "aggregation".
using ChannelPorts = std::map<std::string, int>;

}  // namespace brinova
