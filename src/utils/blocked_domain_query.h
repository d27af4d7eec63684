#pragma once

#include <string>

namespace brinova {

// What the balancers ask of the blocked-domain tracker, while they hold their
// own lock (lock order: balancer, then tracker). The process-wide tracker
// implements it; tests pass fakes.
class BlockedDomainQuery {
public:
    virtual ~BlockedDomainQuery() = default;

    // Whether tracking is switched on. Safe to call from any thread.
    virtual bool enabled() const = 0;

    // Whether `domain` is recorded (and not expired) as blocked on the adapter
    // named `nic_name`. False while tracking is off.
    virtual bool is_blocked(const std::string& nic_name, const std::string& domain) = 0;
};

}  // namespace brinova
