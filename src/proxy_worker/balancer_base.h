#pragma once

#include "proxy_worker/balancer.h"

#include <map>
#include <mutex>
#include <set>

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
    double note_connect_timeout(const std::string& nic_name, const std::string& target) override;
    double note_reached_elsewhere(const std::string& nic_name) override;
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

private:
    // Starts (or, while it lasts, restarts) the adapter's silent cool-down; its seconds.
    double start_silent_cooldown_locked(const std::string& nic_name, double now);

    // Connect time-outs through one adapter since its last success.
    struct Silence {
        double since = 0.0;               // the first of them
        std::set<std::string> targets;    // up to SILENT_LINK_TIMEOUTS different ones
    };
    std::map<std::string, Silence> _silence;
    std::map<std::string, double> _last_success;
    // Silent cool-downs since the adapter's last success, less one: the next
    // lasts SILENT_COOLDOWN_FIRST_SECONDS * 2^level (at most the maximum).
    std::map<std::string, int> _silent_level;
};

}  // namespace brinova
