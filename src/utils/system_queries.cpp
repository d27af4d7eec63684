/*
 * Answers questions about the running system from the process table and routes that the platform
 * layer reads. get_steam_pids and detect_foreign_tun_default_route turn exceptions into an empty
 * answer, while check_adapter_pinning lets them through. Both route questions rest on the same
 * list of IPv4 default-route interfaces, read afresh on each call.
 */
#include "utils/system_queries.h"

#include "platform/default_routes.h"
#include "platform/process_table.h"
#include "platform/reverse_path_filter.h"
#include "utils/text_util.h"

#include <algorithm>
#include <regex>

namespace brinova {

std::vector<int> get_steam_pids()
{
    std::vector<int> pids;
    try {
        const auto processes = platform::list_processes();
        if (!processes)
            return pids;
        for (const auto& p : *processes) {
            // The Windows client's image name, and the Linux client's executable.
            const std::string name = ascii_lower(p.image_name);
            if (name == "steam.exe" || name == "steam")
                pids.push_back(p.pid);
        }
    } catch (...) {
        // A throw part-way would leave an incomplete list, so it is emptied.
        pids.clear();
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string _first_foreign_tunnel(const std::vector<std::string>& interfaces)
{
    // Compiled once, on the first call. The search is unanchored, so "utun3" matches through
    // "tun".
    static const std::regex pattern(FOREIGN_TUNNEL_PATTERN, std::regex::icase | std::regex::ECMAScript);
    for (const auto& name : interfaces) {
        if (std::regex_search(name, pattern))
            return strip_whitespace(name);
    }
    return "";
}

std::string detect_foreign_tun_default_route()
{
    try {
        const auto interfaces = platform::ipv4_default_route_interfaces(std::chrono::seconds(3));
        return interfaces ? _first_foreign_tunnel(*interfaces) : std::string();
    } catch (...) {
        return "";
    }
}

std::vector<PinningProblem> check_adapter_pinning(const std::vector<std::string>& interface_names,
                                                  std::chrono::milliseconds timeout)
{
    std::vector<PinningProblem> problems;
    const auto with_default = platform::ipv4_default_route_interfaces(timeout);
    for (const auto& name : interface_names) {
        PinningProblem p;
        p.interface_name = name;
        // An unreadable route list leaves this false, so a missing answer is not reported as a
        // missing route.
        p.no_default_route =
            with_default && std::find(with_default->begin(), with_default->end(), name) == with_default->end();
        // Only 1 means strict; loose mode (2) does not count as a problem.
        p.strict_reverse_path_filter = platform::reverse_path_filter(name) == 1;
        if (p.no_default_route || p.strict_reverse_path_filter)
            problems.push_back(std::move(p));
    }
    return problems;
}

}  // namespace brinova
