#pragma once

#include "proxy_worker/balancer.h"

#include <mutex>

namespace brinova {

// The bookkeeping both balancers share: the adapter list, the active-connection
// counts and the link-failure cool-downs, under one non-recursive mutex.
class BalancerBase : public Balancer {
public:
    const std::vector<SelectedNic>& nics() const override { return _nics; }

    void on_connect(const std::string& nic_name) override;
    void on_disconnect(const std::string& nic_name) override;
    void mark_temporarily_unavailable(const std::string& nic_name) override;
    void on_connect_success(const std::string& nic_name) override;
    ConnectionCounts active_connections() const override;

protected:
    // Throws std::invalid_argument(`empty_error`) for an empty list. `tracker`
    // may be null (no blocked-domain avoidance); it must outlive the balancer.
    BalancerBase(const std::vector<SelectedNic>& selected_nics, BlockedDomainQuery* tracker, MonotonicClock clock,
                 const char* empty_error);

    // Callers hold _lock.
    bool cooling_locked(const std::string& nic_name, double now) const;

    std::vector<SelectedNic> _nics;
    BlockedDomainQuery* _tracker;
    MonotonicClock _clock;
    mutable std::mutex _lock;
    ConnectionCounts _active;
    std::map<std::string, double> _unavailable_until;
};

}  // namespace brinova
