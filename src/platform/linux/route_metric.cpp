#include "platform/route_metric.h"

#include "platform/adapters.h"
#include "platform/process.h"

#include <algorithm>
#include <set>

namespace brinova::platform {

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
        return (r.gateway.empty() ? std::string() : " via " + r.gateway) + " dev " + r.dev;
    };
    // New routes go in before the old ones leave, so the adapter never loses
    // its default route; "append" lets two adapters share a metric.
    std::set<std::string> present;
    for (const auto& r : mine)
        if (r.metric == target)
            present.insert(route_spec(r));
    std::string adds, dels;
    for (const auto& r : mine) {
        if (r.metric == target)
            continue;
        if (present.insert(route_spec(r)).second)
            adds += "route append default" + route_spec(r) + " metric " + std::to_string(target) + " proto " + proto + "\n";
        dels += "route del default" + route_spec(r) + " metric " + std::to_string(r.metric) + "\n";
    }
    if (adds.empty() && dels.empty())
        return cmd;  // nothing to change
    cmd.program = ip_program;
    cmd.args = {"-batch", "-"};
    cmd.stdin_data = adds + dels;
    return cmd;
}

MetricCommand prepare_metric_change(unsigned if_index, std::optional<int> fixed_metric)
{
    std::string error;
    const auto routes = list_default_routes(&error);
    if (!error.empty())
        return MetricCommand{{}, {}, {}, error};
    const auto listing = list_system_adapters(false);
    int iftype = kIfTypeOther;
    bool found = false;
    for (const auto& a : listing.adapters)
        if (a.index == if_index) {
            iftype = a.iftype;
            found = true;
        }
    if (!found)
        return MetricCommand{{}, {}, {}, "接口 " + std::to_string(if_index) + " 不存在"};
    return metric_change_for_routes(routes, if_index, iftype, fixed_metric, find_system_tool("ip"));
}

}  // namespace brinova::platform
