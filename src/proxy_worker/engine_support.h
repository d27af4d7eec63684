#pragma once

#include "proxy_worker/balancer.h"
#include "proxy_worker/bound_connect.h"
#include "proxy_worker/proxy_session_host.h"
#include "utils/blocked_domain_query.h"
#include "utils/engine_notice.h"
#include "utils/shared_types.h"
#include "utils/task_spawner.h"

#include <asio/ip/tcp.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brinova {

class BlockedDomainTracker;

// What an engine reports to the blocked-domain tracker: a connect through
// `failed_nic` to `domain`:`port` failed. Returns at once.
using ConnectFailureReporter =
    std::function<void(const std::string& nic_name, const std::string& domain, int port, const SelectedNic& failed_nic,
                       const std::vector<SelectedNic>& all_nics, TaskSpawner& loop)>;

// The adapter records with their `if_index` filled from `lookup` (adapter IPv4
// address -> interface index), or from the system's adapter table when
// `lookup` is empty. A failing lookup leaves every record its own index.
std::vector<SelectedNic> with_if_indices(std::vector<SelectedNic> nics,
                                         const std::function<std::map<std::string, unsigned>()>& lookup);

// The smooth weighted balancer when `weighted`, else round robin.
std::unique_ptr<Balancer> make_balancer(const std::vector<SelectedNic>& nics, bool weighted,
                                        const ScheduleWeights& limits, BlockedDomainQuery* tracker);

// Drops the connection at once; unsent data is discarded (RST). Never fails.
void abort_socket(asio::ip::tcp::socket& s) noexcept;

// Closes `upstream`'s socket, removes it from `registry` and gives its adapter's
// count back to `balancer`; leaves `upstream` empty. What both engines' sessions
// give back at their end.
void release_session_upstream(SessionUpstream& upstream, UpstreamSocketSet& registry, Balancer& balancer) noexcept;

// The notice that an adapter's path went silent and its cool-down started:
// another adapter reached `target` through which this one timed out
// ("[故障切换] [<name>] 建连超时，另一网卡却连通了同一目标 …"), or connects
// timed out for SILENT_LINK_TIMEOUTS different targets ("… 连续 3 个不同目标建连超时 …").
// The pool's lines are of kinds of its own.
EngineNotice silent_link_notice(const SelectedNic& nic, const SilentLinkCooldown& cooldown, const std::string& target,
                                bool pool);

// A reporter that hands every failure to `tracker`.
ConnectFailureReporter tracker_reporter(BlockedDomainTracker& tracker);

// Calls `report` when it is set; the tracker never holds up a session, so
// whatever it throws is dropped.
void report_connect_failure_to(const ConnectFailureReporter& report, const SelectedNic& nic, const std::string& domain,
                               int port, const std::vector<SelectedNic>& all_nics, TaskSpawner& loop) noexcept;

}  // namespace brinova
