#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Clean-up of what a TUN run can leave behind: a sing-box process, a stale TUN
// interface named "Brinova-Tun" and IPv4 default routes through it. Used by the
// TUN supervisor and by the program's start-up clean-up. Every function here
// acts only on our own things: processes running our bundled sing-box file
// (never others with the same name), and the interface of our exact name.
namespace brinova {

inline constexpr std::string_view TUN_CLEANUP_INTERFACE_NAME = "Brinova-Tun";

// The folder "bin" beside the running program, absolute.
std::filesystem::path _bin_dir();

// `_bin_dir()`/sing-box (the bundled executable), whether it exists or not.
std::filesystem::path bundled_singbox_path();

// The bundled executable when it is an existing regular file.
std::optional<std::filesystem::path> get_singbox_path();

struct TunCleanupOutcome {
    enum class Status { done, timed_out, tool_missing, failed };
    Status status = Status::done;
    bool removed = false;  // the interface was found and removed
    std::string out;    // what the tool wrote, raw bytes (empty when nothing to report)
    std::string err;
    std::string error;  // why it failed
};

// Kills every process running `singbox_exe`, with the process group each leads;
// waits up to `limit` for them to end. `out` names the pids that were killed.
TunCleanupOutcome kill_leftover_singbox(const std::filesystem::path& singbox_exe,
                                        std::chrono::milliseconds limit);

// Removes the TUN interface `name` (and with it its routes) when it exists and
// is a TUN device. A tool past `limit` is killed and reaped.
TunCleanupOutcome remove_tun_adapter(std::chrono::milliseconds limit,
                                     std::string_view name = TUN_CLEANUP_INTERFACE_NAME);

// Removes the IPv4 default routes through the interface `name`, in every table.
TunCleanupOutcome remove_tun_default_routes(std::chrono::milliseconds limit,
                                            std::string_view name = TUN_CLEANUP_INTERFACE_NAME);

// The start-up clean-up after a crashed run: process (3 s), then interface
// (10 s), then routes (5 s), silently; never fails.
void evict_leftover_tun_backends(const std::filesystem::path& singbox_exe = bundled_singbox_path());

}  // namespace brinova
