/*
 * Works out the ip commands that move an adapter's IPv4 default routes to a new metric.
 * prepare_metric_change gathers the routes, the adapter type and the ip program, and
 * metric_change_for_routes turns them into a MetricCommand without touching the system; the
 * commands are not run here. A failure is told in error, while no error and no calls means the
 * metric is already right.
 */
#include "platform/route_metric.h"

#include "platform/adapters.h"
#include "platform/process.h"

#include <algorithm>
#include <set>

namespace brinova::platform {

// The kernel prefers the lowest metric, so Ethernet wins over wireless, and wireless over other
// types.
int automatic_metric_for(int iftype)
{
    switch (iftype) {
    case kIfTypeEthernet: return 100;
    case kIfTypeWireless: return 600;
    default: return 700;
    }
}

MetricCommand metric_change_for_routes(const std::vector<DefaultRoute>& routes, unsigned if_index, int iftype,
                                       std::optional<int> fixed_metric, const std::string& ip_program)
{
    MetricCommand cmd;
    std::vector<DefaultRoute> mine;
    for (const auto& r : routes)
        if (r.if_index == if_index)
            mine.push_back(r);
    if (mine.empty()) {
        cmd.error = "接口 " + std::to_string(if_index) + " 没有 IPv4 默认路由";
        return cmd;
    }
    if (ip_program.empty()) {
        cmd.error = "未找到 ip 命令 (iproute2)";
        return cmd;
    }
    const int target = fixed_metric ? *fixed_metric : automatic_metric_for(iftype);
    const char* proto = fixed_metric ? "static" : "boot";
    const auto route_spec = [](const DefaultRoute& r) {
        std::vector<std::string> spec;
        if (!r.gateway.empty())
            spec.insert(spec.end(), {"via", r.gateway});
        spec.insert(spec.end(), {"dev", r.dev});
        return spec;
    };
    // New routes go in before the old ones leave, so the adapter never loses
    // its default route; "append" lets two adapters share a metric.
    std::set<std::vector<std::string>> present;
    // Routes already at the target metric are noted first, so that no second copy of them is added
    // below.
    for (const auto& r : mine)
        if (r.metric == target)
            present.insert(route_spec(r));
    std::vector<std::vector<std::string>> adds, dels;
    for (const auto& r : mine) {
        if (r.metric == target)
            continue;
        const auto spec = route_spec(r);
        // Old routes that differ only in metric merge into one new route: metrics 100 and 600
        // through the same gateway, with target 50, give one add and two deletes.
        if (present.insert(spec).second) {
            std::vector<std::string> add{"route", "append", "default"};
            add.insert(add.end(), spec.begin(), spec.end());
            add.insert(add.end(), {"metric", std::to_string(target), "proto", proto});
            adds.push_back(std::move(add));
        }
        std::vector<std::string> del{"route", "del", "default"};
        del.insert(del.end(), spec.begin(), spec.end());
        // The old metric must be named, because the route just added has the same gateway and
        // device and could otherwise be the one deleted.
        del.insert(del.end(), {"metric", std::to_string(r.metric)});
        dels.push_back(std::move(del));
    }
    if (adds.empty() && dels.empty())
        return cmd;  // nothing to change
    cmd.program = ip_program;
    cmd.calls = std::move(adds);
    cmd.calls.insert(cmd.calls.end(), dels.begin(), dels.end());
    return cmd;
}

MetricCommand prepare_metric_change(unsigned if_index, std::optional<int> fixed_metric)
{
    std::string error;
    const auto routes = list_default_routes(&error);
    if (!error.empty())
        return MetricCommand{{}, {}, error};
    const auto listing = list_system_adapters(false);
    int iftype = kIfTypeOther;
    bool found = false;
    for (const auto& a : listing.adapters)
        if (a.index == if_index) {
            iftype = a.iftype;
            found = true;
        }
    if (!found)
        return MetricCommand{{}, {}, "接口 " + std::to_string(if_index) + " 不存在"};
    return metric_change_for_routes(routes, if_index, iftype, fixed_metric, find_system_tool("ip"));
}

}  // namespace brinova::platform
