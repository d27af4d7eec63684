#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brinova::platform {

// Linux has no per-interface metric: what ranks an adapter is the metric of
// its IPv4 default routes. A fixed metric rewrites those routes with that
// metric, marked as set by hand ("proto static"); automatic gives them the
// metric their kind of link gets by default (wired 100, wireless 600, other
// 700) and clears the mark.

// Metric that an adapter of IANA type `iftype` gets when automatic.
int automatic_metric_for(int iftype);

// A prepared change: run `program` once per entry of `calls`, in order, each
// entry its argument list (an interface name is one argument, never part of a
// text the tool parses), stopping at the first failure. Empty `calls`: nothing
// to change. `error` is set (and nothing is to be run) when it cannot be prepared.
struct MetricCommand {
    std::string program;
    std::vector<std::vector<std::string>> calls;
    std::string error;
};

// The change that gives every IPv4 default route (main table) through
// interface `if_index` the metric `fixed_metric`, or the automatic one when
// none. Reads the current routes of the calling thread's namespace.
MetricCommand prepare_metric_change(unsigned if_index, std::optional<int> fixed_metric);

// The same, from given routes; `iftype` is the interface's type.
struct DefaultRoute {
    unsigned if_index = 0;
    std::string dev;
    std::string gateway;  // empty: a route straight onto the link
    int metric = 0;
    bool fixed = false;
};
MetricCommand metric_change_for_routes(const std::vector<DefaultRoute>& routes, unsigned if_index, int iftype,
                                       std::optional<int> fixed_metric, const std::string& ip_program);

// Every IPv4 default route of the main table; empty with `*error` on failure.
std::vector<DefaultRoute> list_default_routes(std::string* error = nullptr);

}  // namespace brinova::platform
