#pragma once

#include "proxy_worker/balancer.h"

#include <memory>
#include <vector>

namespace brinova {

// A read-only view over several balancers (the pool's channel balancers): its
// counts are the per-adapter sums. It never picks or counts anything itself.
class MergedBalancerView : public ConnectionCountSource {
public:
    explicit MergedBalancerView(std::vector<std::shared_ptr<const ConnectionCountSource>> balancers);

    // Sum over the viewed balancers, each copy taken under that balancer's own
    // lock, one after the other (not one atomic picture).
    ConnectionCounts active_connections() const override;

private:
    std::vector<std::shared_ptr<const ConnectionCountSource>> _balancers;
};

}  // namespace brinova
