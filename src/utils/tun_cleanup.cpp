/*
 * Locates the bundled sing-box and clears away the process, interface and default routes that a
 * run can leave. The work is done by blocking platform calls, each under its own limit, and their
 * results are folded into a TunCleanupOutcome. evict_leftover_tun_backends chains the three steps
 * and drops their outcomes.
 */
#include "utils/tun_cleanup.h"

#include "platform/process_sweep.h"
#include "platform/self_path.h"
#include "platform/tun_interface.h"

#include <system_error>

namespace brinova {

namespace {

TunCleanupOutcome from_tool(const platform::ToolRun& run)
{
    TunCleanupOutcome o;
    const auto& r = run.result;
    o.out = r.out;
    o.err = r.err;
    o.removed = run.removed;
    // The first match wins, so a missing tool is reported as such even if it also counts as not
    // started. A tool that ran but wrote to err stays done; callers must look at err themselves.
    if (run.tool_missing)
        o.status = TunCleanupOutcome::Status::tool_missing;
    else if (r.timed_out)
        o.status = TunCleanupOutcome::Status::timed_out;
    else if (!r.started)
        o.status = TunCleanupOutcome::Status::failed;
    o.error = r.error;
    return o;
}

}  // namespace

std::filesystem::path _bin_dir()
{
    auto exe = platform::current_executable_path();
    std::error_code ec;
    // Without our own path, "bin" is taken relative to the current directory.
    if (exe.empty())
        return std::filesystem::absolute("bin", ec);
    return exe.parent_path() / "bin";
}

std::filesystem::path bundled_singbox_path()
{
    return _bin_dir() / "sing-box";
}

std::optional<std::filesystem::path> get_singbox_path()
{
    const auto path = bundled_singbox_path();
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec))
        return path;
    return std::nullopt;
}

TunCleanupOutcome kill_leftover_singbox(const std::filesystem::path& singbox_exe,
                                        std::chrono::milliseconds limit)
{
    TunCleanupOutcome o;
    const auto sweep = platform::kill_processes_running(singbox_exe, limit);
    if (!sweep.error.empty()) {
        o.status = TunCleanupOutcome::Status::failed;
        o.error = sweep.error;
        return o;
    }
    // Pids 12 and 34 give "12, 34"; an empty text means nothing was killed. A timeout below still
    // keeps this list.
    for (const int pid : sweep.killed)
        o.out += (o.out.empty() ? "" : ", ") + std::to_string(pid);
    if (sweep.timed_out)
        o.status = TunCleanupOutcome::Status::timed_out;
    return o;
}

TunCleanupOutcome remove_tun_adapter(std::chrono::milliseconds limit, std::string_view name)
{
    return from_tool(platform::remove_tun_interface(std::string(name), limit));
}

TunCleanupOutcome remove_tun_default_routes(std::chrono::milliseconds limit, std::string_view name)
{
    return from_tool(platform::remove_ipv4_default_routes(std::string(name), limit));
}

void evict_leftover_tun_backends(const std::filesystem::path& singbox_exe)
{
    using std::chrono::seconds;
    // The process goes first, as a live sing-box could still be using the interface.
    kill_leftover_singbox(singbox_exe, seconds(3));
    remove_tun_adapter(seconds(10));
    remove_tun_default_routes(seconds(5));
}

}  // namespace brinova
