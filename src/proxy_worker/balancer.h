#pragma once

#include "utils/blocked_domain_query.h"
#include "utils/shared_types.h"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace brinova {

// Seconds an adapter is skipped after a local link failure.
inline constexpr double LINK_FAILURE_COOLDOWN_SECONDS = 15.0;

// Monotonic seconds (with a fraction). Balancers read it once per pick; tests
// inject a fake.
using MonotonicClock = std::function<double()>;
MonotonicClock steady_seconds_clock();

// Adapter name -> number of active connections.
using ConnectionCounts = std::map<std::string, int>;

// Anything that can report per-adapter connection counts (a balancer, or the
// pool's merged view over its channel balancers); the traffic monitor reads it.
class ConnectionCountSource {
public:
    virtual ~ConnectionCountSource() = default;
    virtual ConnectionCounts active_connections() const = 0;
};

// What the engines need of an adapter balancer. RoundRobinBalancer and
// WeightedBalancer implement it; every operation is thread-safe (one mutex per
// balancer, held while the blocked-domain query is asked: balancer, then tracker).
//
// A pick never counts a connection: whoever uses the picked adapter calls
// on_connect(name) once and on_disconnect(name) once when the connection ends or
// its connect fails. Picked records are the balancer's own copies in `nics()`;
// the pointers stay valid as long as the balancer.
class Balancer : public ConnectionCountSource {
public:
    // The adapters, in the order given at construction. Never changes.
    virtual const std::vector<SelectedNic>& nics() const = 0;

    // Next adapter not cooling down; never null.
    virtual const SelectedNic* get_next_nic() = 0;

    // Next adapter that is not excluded, preferring adapters not cooling down and
    // (with tracking on and a domain given) not blocked for `domain`; it falls
    // back to blocked, then cooling adapters. Null only when every adapter is
    // excluded.
    virtual const SelectedNic* get_next_nic_for_domain(const std::string& domain,
                                                       const std::set<std::string>& exclude_names = {}) = 0;

    virtual void on_connect(const std::string& nic_name) = 0;
    virtual void on_disconnect(const std::string& nic_name) = 0;
    // Starts the adapter's cool-down (LINK_FAILURE_COOLDOWN_SECONDS from now).
    virtual void mark_temporarily_unavailable(const std::string& nic_name) = 0;
    // Ends the adapter's cool-down at once.
    virtual void on_connect_success(const std::string& nic_name) = 0;
};

}  // namespace brinova
