/*
 * Lists the interfaces that carry an IPv4 default route, by running the ip tool and reading its
 * JSON output. No value means the routes could not be learned, while an empty list means there is
 * no such route; callers should keep the two apart.
 */
#include "platform/default_routes.h"

#include "platform/process.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brinova::platform {

std::optional<std::vector<std::string>> ipv4_default_route_interfaces(std::chrono::milliseconds timeout)
{
    const std::string ip = find_system_tool("ip");
    if (ip.empty())
        return std::nullopt;
    ProcessOptions opts;
    opts.timeout = timeout;
    const auto r = run_process(ip, {"-j", "-4", "route", "show", "table", "all"}, opts);
    if (!r.ok())
        return std::nullopt;
    std::vector<std::string> out;
    try {
        const auto routes = nlohmann::json::parse(r.out);
        for (const auto& route : routes) {
            if (!route.is_object() || route.value("dst", "") != "default" || !route.contains("dev"))
                continue;
            const auto type = route.value("type", "unicast");
            // A route that names no type counts as unicast; a default of another type, such as
            // "unreachable", leads nowhere and is skipped.
            if (type != "unicast")
                continue;
            const std::string dev = route["dev"].get<std::string>();
            // Several tables or metrics can name the same device; it is listed once, where first
            // seen.
            if (std::find(out.begin(), out.end(), dev) == out.end())
                out.push_back(dev);
        }
    } catch (const std::exception&) {
        // Bad JSON or a field of an unexpected type discards the names gathered so far, so a
        // partial list is not returned.
        return std::nullopt;
    }
    return out;
}

}  // namespace brinova::platform
