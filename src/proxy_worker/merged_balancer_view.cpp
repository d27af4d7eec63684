/*
 * Sums the connection counts of several balancers by adapter name, afresh on each call.
 */
#include "proxy_worker/merged_balancer_view.h"

namespace brinova {

MergedBalancerView::MergedBalancerView(std::vector<std::shared_ptr<const ConnectionCountSource>> balancers)
    : _balancers(std::move(balancers))
{
}

ConnectionCounts MergedBalancerView::active_connections() const
{
    ConnectionCounts merged;
    for (const auto& balancer : _balancers) {
        // A null entry adds nothing; other entries are summed as usual.
        if (!balancer)
            continue;
        for (const auto& [name, count] : balancer->active_connections())
            merged[name] += count;
    }
    return merged;
}

}  // namespace brinova
