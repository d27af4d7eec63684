/*
 * Picks the network adapter for each new connection by smooth weighted round robin. Both pickers
 * take _lock, build a candidate list in the order of _nics and hand it to _select_smooth_locked,
 * which moves the running credits in _current_weight. General and per-domain picks share those
 * credits, so each kind shifts the other's next choice.
 */
#include "proxy_worker/weighted_balancer.h"

#include <algorithm>

namespace brinova {

WeightedBalancer::WeightedBalancer(const std::vector<SelectedNic>& selected_nics,
                                   const ScheduleWeights& bandwidth_limits, BlockedDomainQuery* tracker,
                                   MonotonicClock clock)
    : BalancerBase(selected_nics, tracker, std::move(clock), "WeightedBalancer 至少需要 1 张网卡")
{
    for (const auto& nic : _nics) {
        auto it = bandwidth_limits.find(nic.name);
        const long long weight = it == bandwidth_limits.end() ? 0 : it->second;
        // The floor of 1 keeps every adapter's credit growing, so one without a configured limit
        // still gets its turn.
        _bandwidth[nic.name] = std::max<long long>(1, weight);
        _current_weight[nic.name] = 0;
    }
}

int WeightedBalancer::weight_of(const std::string& nic_name) const
{
    std::lock_guard lock(_lock);
    auto it = _bandwidth.find(nic_name);
    return it == _bandwidth.end() ? 1 : static_cast<int>(it->second);
}

const SelectedNic* WeightedBalancer::_select_smooth_locked(const std::vector<const SelectedNic*>& candidates)
{
    if (candidates.empty())
        return nullptr;
    long long total = 0;
    const SelectedNic* selected = nullptr;
    long long selected_weight = 0;
    for (const SelectedNic* nic : candidates) {
        auto it = _bandwidth.find(nic->name);
        const long long weight = it == _bandwidth.end() ? 1 : it->second;
        total += weight;
        long long& current = _current_weight[nic->name];
        current += weight;
        // The strict comparison gives a tie to the earlier candidate.
        if (selected == nullptr || current > selected_weight) {
            selected = nic;
            selected_weight = current;
        }
    }
    // Charging the winner the whole total spreads the picks. With weights A=3 and B=1 the winners
    // run A, A, B, A, and both credits are back at 0 after the fourth.
    _current_weight[selected->name] -= total;
    return selected;
}

const SelectedNic* WeightedBalancer::get_next_nic()
{
    std::lock_guard lock(_lock);
    const double now = _clock();
    std::vector<const SelectedNic*> candidates;
    for (const auto& nic : _nics)
        if (!cooling_locked(nic.name, now))
            candidates.push_back(&nic);
    // Cooling adapters are avoided only while another one is left; if all are cooling, all compete
    // again.
    if (candidates.empty())
        for (const auto& nic : _nics)
            candidates.push_back(&nic);
    return _select_smooth_locked(candidates);
}

const SelectedNic* WeightedBalancer::get_next_nic_for_domain(const std::string& domain,
                                                             const std::set<std::string>& exclude_names)
{
    std::lock_guard lock(_lock);
    std::vector<const SelectedNic*> candidates;
    for (const auto& nic : _nics)
        if (exclude_names.count(nic.name) == 0)
            candidates.push_back(&nic);
    // Exclusion is strict, unlike cooling and blocking: with every adapter excluded the caller
    // gets null.
    if (candidates.empty())
        return nullptr;
    const double now = _clock();
    std::vector<const SelectedNic*> pool;
    for (const SelectedNic* nic : candidates)
        if (!cooling_locked(nic->name, now))
            pool.push_back(nic);
    if (pool.empty())
        pool = candidates;
    if (_tracker == nullptr || !_tracker->enabled() || domain.empty())
        return _select_smooth_locked(pool);
    std::vector<const SelectedNic*> kept;
    for (const SelectedNic* nic : pool)
        if (!_tracker->is_blocked(nic->name, domain))
            kept.push_back(nic);
    // If the domain is blocked on the whole pool, the pool is used anyway.
    return _select_smooth_locked(kept.empty() ? pool : kept);
}

}  // namespace brinova
