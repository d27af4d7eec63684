/*
 * Picks an adapter by walking the list at most once from a cursor shared under one lock. The
 * cursor moves on before an adapter is tested, so a normal pick leaves the next call starting at
 * its neighbour. When none passes, a remembered second choice is returned.
 */
#include "proxy_worker/round_robin_balancer.h"

namespace brinova {

RoundRobinBalancer::RoundRobinBalancer(const std::vector<SelectedNic>& selected_nics, BlockedDomainQuery* tracker,
                                       MonotonicClock clock)
    : BalancerBase(selected_nics, tracker, std::move(clock),
                   "RoundRobinBalancer 至少需要 1 张网卡，selected_nics 为空")
{
}

const SelectedNic* RoundRobinBalancer::get_next_nic()
{
    std::lock_guard lock(_lock);
    const double now = _clock();
    const SelectedNic* fallback = nullptr;
    for (std::size_t step = 0; step < _nics.size(); ++step) {
        const SelectedNic& nic = _nics[_current];
        // With three adapters and the cursor at 2, (2 + 1) % 3 wraps it to 0.
        _current = (_current + 1) % _nics.size();
        if (fallback == nullptr)
            fallback = &nic;
        if (!cooling_locked(nic.name, now))
            return &nic;
    }
    // Every adapter is cooling: the cursor went full circle; hand out the one it
    // started at.
    return fallback;
}

const SelectedNic* RoundRobinBalancer::get_next_nic_for_domain(const std::string& domain,
                                                               const std::set<std::string>& exclude_names)
{
    std::lock_guard lock(_lock);
    const double now = _clock();
    const std::size_t start = _current;
    const SelectedNic* first_available = nullptr;
    const SelectedNic* first_cooling = nullptr;
    for (std::size_t step = 0; step < _nics.size(); ++step) {
        const SelectedNic& nic = _nics[_current];
        _current = (_current + 1) % _nics.size();
        if (exclude_names.count(nic.name) != 0)
            continue;
        if (cooling_locked(nic.name, now)) {
            if (first_cooling == nullptr)
                first_cooling = &nic;
            continue;
        }
        if (first_available == nullptr)
            first_available = &nic;
        // The tracker is asked only when it exists, is enabled and there is a domain; otherwise
        // the first adapter neither excluded nor cooling wins.
        if (_tracker == nullptr || !_tracker->enabled() || domain.empty() || !_tracker->is_blocked(nic.name, domain))
            return &nic;
    }
    // No clean pick: the cursor has gone full circle back to `start`.
    _current = start;
    // An adapter blocked for this domain still beats a cooling one; null means exclude_names
    // covered the whole list.
    return first_available != nullptr ? first_available : first_cooling;
}

}  // namespace brinova
