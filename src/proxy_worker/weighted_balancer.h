#pragma once

#include "proxy_worker/balancer_base.h"

namespace brinova {

// Smooth weighted round robin: each adapter gets new connections in proportion
// to its weight, spread evenly over a short run of picks.
class WeightedBalancer : public BalancerBase {
public:
    // Weights come from `bandwidth_limits` by adapter name; a missing, zero or
    // negative weight counts as 1. Throws std::invalid_argument for an empty list.
    WeightedBalancer(const std::vector<SelectedNic>& selected_nics, const ScheduleWeights& bandwidth_limits,
                     BlockedDomainQuery* tracker = nullptr, MonotonicClock clock = {});

    const SelectedNic* get_next_nic() override;
    const SelectedNic* get_next_nic_for_domain(const std::string& domain,
                                               const std::set<std::string>& exclude_names = {}) override;

    // The weight in use for an adapter (1 for an unknown name).
    int weight_of(const std::string& nic_name) const;

private:
    // One smooth step over `candidates` (in `nics` order); the caller holds _lock.
    const SelectedNic* _select_smooth_locked(const std::vector<const SelectedNic*>& candidates);

    std::map<std::string, long long> _bandwidth;
    std::map<std::string, long long> _current_weight;
};

}  // namespace brinova
