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

// Connects through one adapter that time out for this many different targets
// in a row, while another adapter connects, show a silent path (link up,
// nothing gets through): the adapter cools down as after a link failure.
inline constexpr std::size_t SILENT_LINK_TIMEOUTS = 3;

// Cool-down of an adapter whose path went silent: the first lasts
// SILENT_COOLDOWN_FIRST_SECONDS; each next one, when the adapter fails again
// after its cool-down ended and before any success, twice the one before, up to
// SILENT_COOLDOWN_MAX_SECONDS. A success through it starts over.
inline constexpr double SILENT_COOLDOWN_FIRST_SECONDS = 15.0;
inline constexpr double SILENT_COOLDOWN_MAX_SECONDS = 300.0;

// How an adapter's path came to count as silent, for its log line.
struct SilentLinkCooldown {
    // True: a connect (or name look-up) through it timed out and another
    // adapter then reached the same target; false: SILENT_LINK_TIMEOUTS
    // different targets timed out.
    bool reached_elsewhere = false;
    double seconds = 0.0;  // the cool-down that started
};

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
    // A connect through the adapter to `target` timed out. The seconds of the
    // silent cool-down this started, 0 when none: it starts once the adapter's
    // path counts as silent (SILENT_LINK_TIMEOUTS different targets since its
    // last success, and another adapter connected meanwhile), and each further
    // time-out restarts it until a connect through it succeeds. One target that
    // keeps timing out never counts: that is a matter for blocked-domain tracking.
    virtual double note_connect_timeout(const std::string& nic_name, const std::string& target) = 0;
    // A connect or look-up through the adapter timed out and another adapter
    // then reached the same target: the adapter, not the target, is at fault.
    // Starts its silent cool-down at once; returns its seconds.
    virtual double note_reached_elsewhere(const std::string& nic_name) = 0;
};

}  // namespace brinova
