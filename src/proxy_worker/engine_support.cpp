/*
 * Covers the steps around an engine's sessions: adapter records and the balancer are prepared
 * beforehand, a session's socket and adapter count are given back at its end, and connect failures
 * become notices or tracker reports. The teardown and reporting functions are noexcept, so a
 * session that is ending can call them without handling errors.
 */
#include "proxy_worker/engine_support.h"

#include "proxy_worker/bound_connect.h"
#include "proxy_worker/buffered_stream.h"
#include "proxy_worker/round_robin_balancer.h"
#include "proxy_worker/weighted_balancer.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/network_utils.h"

namespace brinova {

std::vector<SelectedNic> with_if_indices(std::vector<SelectedNic> nics,
                                         const std::function<std::map<std::string, unsigned>()>& lookup)
{
    std::map<std::string, unsigned> table;
    try {
        if (lookup) {
            table = lookup();
        } else {
            for (const auto& [ip, index] : get_adapter_if_indices()) {
                // Only positive indices are taken, so the cast to unsigned cannot wrap.
                if (index > 0)
                    table.emplace(ip, static_cast<unsigned>(index));
            }
        }
    } catch (const std::exception&) {
        // An exception midway may leave some adapters entered; clearing makes a failed lookup
        // count as no lookup at all.
        table.clear();
    }
    resolve_if_indices(nics, table);
    return nics;
}

std::unique_ptr<Balancer> make_balancer(const std::vector<SelectedNic>& nics, bool weighted,
                                        const ScheduleWeights& limits, BlockedDomainQuery* tracker)
{
    if (weighted)
        return std::make_unique<WeightedBalancer>(nics, limits, tracker);
    return std::make_unique<RoundRobinBalancer>(nics, tracker);
}

void abort_socket(asio::ip::tcp::socket& s) noexcept
{
    std::error_code ignored;
    // The option must be set before the close, since it decides how the close behaves. The
    // error_code overloads keep both calls from throwing out of a noexcept function.
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
}

void release_session_upstream(SessionUpstream& upstream, UpstreamSocketSet& registry, Balancer& balancer) noexcept
{
    // Socket and adapter are released independently, so an adapter counted before any socket
    // existed is still given back. Resetting each pointer makes a second call do nothing, which
    // keeps the balancer's count from dropping twice.
    if (upstream.socket) {
        close_socket(*upstream.socket);
        registry.erase(upstream.socket);
        upstream.socket.reset();
    }
    if (upstream.nic) {
        balancer.on_disconnect(upstream.nic->name);
        upstream.nic.reset();
    }
}

EngineNotice silent_link_notice(const SelectedNic& nic, const SilentLinkCooldown& cooldown, const std::string& target,
                                bool pool)
{
    // The cast cuts the fraction, so 30.9 is shown as "30".
    const std::string seconds = std::to_string(static_cast<int>(cooldown.seconds));
    if (cooldown.reached_elsewhere)
        return EngineNotice(pool ? NoticeKind::pool_adapter_silent_reached_elsewhere
                                 : NoticeKind::adapter_silent_reached_elsewhere,
                            {{"nic", nic.name}, {"target", printable_for_log(target)}, {"seconds", seconds}});
    return EngineNotice(pool ? NoticeKind::pool_adapter_silent : NoticeKind::adapter_silent,
                        {{"nic", nic.name}, {"timeouts", std::to_string(SILENT_LINK_TIMEOUTS)}, {"seconds", seconds}});
}

ConnectFailureReporter tracker_reporter(BlockedDomainTracker& tracker)
{
    // The lambda holds a reference, so the tracker must outlive every copy of the reporter.
    return [&tracker](const std::string& nic_name, const std::string& domain, int port, const SelectedNic& failed_nic,
                      const std::vector<SelectedNic>& all_nics, TaskSpawner& loop) {
        tracker.on_connect_failure(nic_name, domain, port, failed_nic, all_nics, loop);
    };
}

void report_connect_failure_to(const ConnectFailureReporter& report, const SelectedNic& nic, const std::string& domain,
                               int port, const std::vector<SelectedNic>& all_nics, TaskSpawner& loop) noexcept
{
    // Calling an empty std::function would throw, so an unset reporter is passed over here.
    if (!report)
        return;
    try {
        report(nic.name, domain, port, nic, all_nics, loop);
    } catch (...) {
    }
}

}  // namespace brinova
