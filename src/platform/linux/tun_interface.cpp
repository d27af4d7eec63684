/*
 * Uses the ip tool to delete a TUN interface or to flush an interface's IPv4 default routes.
 * remove_tun_interface looks at the link first and deletes it only when ip reports its kind as
 * tun; the delete gets what the look has left of the time limit.
 */
#include "platform/tun_interface.h"

#include <algorithm>

namespace brinova::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast cuts 0.4 ms to 0 and a passed deadline is negative; the floor gives the second
    // command a positive limit.
    return std::max(left, std::chrono::milliseconds(1));
}

ToolRun run_ip(const std::vector<std::string>& args, std::chrono::milliseconds limit)
{
    ToolRun run;
    const std::string ip = find_system_tool("ip");
    if (ip.empty()) {
        run.tool_missing = true;
        run.result.error = "ip: not found";
        return run;
    }
    ProcessOptions options;
    options.timeout = limit;
    options.max_output_bytes = 1U << 20U;
    run.result = run_process(ip, args, options);
    return run;
}

}  // namespace

ToolRun remove_tun_interface(const std::string& name, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    ToolRun show = run_ip({"-details", "-json", "link", "show", "dev", name}, limit);
    // Without an answer the kind of the link is unknown, so nothing is deleted and the caller gets
    // this run as it ended.
    if (show.tool_missing || !show.result.started || show.result.timed_out)
        return show;
    if (show.result.exit_code != 0) {
        // No such interface: nothing to do and nothing to report.
        show.result.out.clear();
        show.result.err.clear();
        return show;
    }
    // A link of another kind that bears the name is left alone. The search relies on ip printing
    // its JSON without spaces.
    if (show.result.out.find("\"info_kind\":\"tun\"") == std::string::npos) {
        show.result.out.clear();
        return show;
    }
    ToolRun del = run_ip({"link", "delete", "dev", name}, left_until(deadline));
    del.removed = del.result.started && !del.result.timed_out && del.result.exit_code == 0;
    return del;
}

ToolRun remove_ipv4_default_routes(const std::string& name, std::chrono::milliseconds limit)
{
    // `exact` matches the default route alone, and `table all` also covers routes outside the main
    // table.
    return run_ip({"-4", "route", "flush", "table", "all", "exact", "0.0.0.0/0", "dev", name}, limit);
}

}  // namespace brinova::platform
