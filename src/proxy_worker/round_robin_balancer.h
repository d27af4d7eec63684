#pragma once

#include "proxy_worker/balancer_base.h"

namespace brinova {

// Hands the adapters out in turn from one cursor shared by both pickers.
class RoundRobinBalancer : public BalancerBase {
public:
    // Throws std::invalid_argument for an empty list.
    explicit RoundRobinBalancer(const std::vector<SelectedNic>& selected_nics, BlockedDomainQuery* tracker = nullptr,
                                MonotonicClock clock = {});

    const SelectedNic* get_next_nic() override;
    const SelectedNic* get_next_nic_for_domain(const std::string& domain,
                                               const std::set<std::string>& exclude_names = {}) override;

private:
    std::size_t _current = 0;
};

}  // namespace brinova
