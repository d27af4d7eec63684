/*
 * Turns connect results into per-adapter connection counts and cool-downs. Successes, link
 * failures and time-outs update maps keyed by adapter name under one mutex, and cooling_locked
 * compares the stored deadline with the current time. The helpers ending in _locked expect the
 * caller to hold that mutex already, because one thread must not lock it twice.
 */
#include "proxy_worker/balancer_base.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace brinova {

MonotonicClock steady_seconds_clock()
{
    return [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
}

BalancerBase::BalancerBase(const std::vector<SelectedNic>& selected_nics, BlockedDomainQuery* tracker,
                           MonotonicClock clock, const char* empty_error)
    : _nics(selected_nics), _tracker(tracker), _clock(clock ? std::move(clock) : steady_seconds_clock())
{
    if (_nics.empty())
        throw std::invalid_argument(empty_error);
    for (const auto& nic : _nics)
        _active[nic.name] = 0;
}

void BalancerBase::on_connect(const std::string& nic_name)
{
    std::lock_guard lock(_lock);
    ++_active[nic_name];
}

void BalancerBase::on_disconnect(const std::string& nic_name)
{
    std::lock_guard lock(_lock);
    auto it = _active.find(nic_name);
    // The count stops at zero, so an unmatched disconnect cannot make it negative.
    if (it != _active.end() && it->second > 0)
        --it->second;
}

void BalancerBase::mark_temporarily_unavailable(const std::string& nic_name)
{
    std::lock_guard lock(_lock);
    _unavailable_until[nic_name] = _clock() + LINK_FAILURE_COOLDOWN_SECONDS;
}

void BalancerBase::on_connect_success(const std::string& nic_name)
{
    std::lock_guard lock(_lock);
    _unavailable_until.erase(nic_name);
    // Dropping the time-out streak and the level along with the deadline makes the next silent
    // cool-down start at the first length again.
    _silence.erase(nic_name);
    _silent_level.erase(nic_name);
    _last_success[nic_name] = _clock();
}

double BalancerBase::start_silent_cooldown_locked(const std::string& nic_name, double now)
{
    const auto [level, first] = _silent_level.try_emplace(nic_name, 0);
    // Failing again once its last cool-down ended: a longer one. Connects
    // started before the cool-down and timing out during it only restart it.
    if (!first && !cooling_locked(nic_name, now))
        ++level->second;
    double seconds = SILENT_COOLDOWN_FIRST_SECONDS;
    // Level 0 gives 15 s, level 1 gives 30 and level 4 gives 240; level 5 reaches 480 and is cut
    // to 300. The loop ends at the maximum, however high the level.
    for (int i = 0; i < level->second && seconds < SILENT_COOLDOWN_MAX_SECONDS; ++i)
        seconds *= 2.0;
    seconds = std::min(seconds, SILENT_COOLDOWN_MAX_SECONDS);
    _unavailable_until[nic_name] = now + seconds;
    return seconds;
}

double BalancerBase::note_reached_elsewhere(const std::string& nic_name)
{
    std::lock_guard lock(_lock);
    return start_silent_cooldown_locked(nic_name, _clock());
}

double BalancerBase::note_connect_timeout(const std::string& nic_name, const std::string& target)
{
    std::lock_guard lock(_lock);
    const double now = _clock();
    Silence& silence = _silence[nic_name];
    if (silence.targets.empty())
        silence.since = now;
    // A target that times out twice counts once. The full set stays full until a success, so each
    // further time-out goes on to the check below.
    if (silence.targets.size() < SILENT_LINK_TIMEOUTS)
        silence.targets.insert(target);
    if (silence.targets.size() < SILENT_LINK_TIMEOUTS)
        return 0.0;
    // Everything timing out everywhere is the far end's trouble, not this adapter's.
    const bool another_connects = std::any_of(_last_success.begin(), _last_success.end(), [&](const auto& entry) {
        // With a streak that began at 100, another adapter's success at 99 does not count, but one
        // at 100 does.
        return entry.first != nic_name && entry.second >= silence.since;
    });
    if (!another_connects)
        return 0.0;
    return start_silent_cooldown_locked(nic_name, now);
}

ConnectionCounts BalancerBase::active_connections() const
{
    std::lock_guard lock(_lock);
    return _active;
}

bool BalancerBase::cooling_locked(const std::string& nic_name, double now) const
{
    auto it = _unavailable_until.find(nic_name);
    // A deadline equal to now has already ended.
    return it != _unavailable_until.end() && it->second > now;
}

}  // namespace brinova
