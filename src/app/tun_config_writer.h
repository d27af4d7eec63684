#pragma once

#include "utils/json_writer.h"
#include "utils/shared_types.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The sing-box configuration of a TUN run, written from the window's state:
// the routing rules, the outbound pool's actual channel ports and the paths
// our own executables run from (sent direct, so they never loop into the tunnel).
namespace brinova::tun_config {

// `data_dir`/singbox-config.json, `data_dir` defaulting to ~/.brinova; the
// folder is created first, with its parents. Throws when it cannot be.
std::filesystem::path singbox_config_path(const std::filesystem::path& data_dir = {});

// Where the candidates for our own executables come from.
struct OwnExecutable {
    std::filesystem::path executable;  // the running program; empty when unknown
    std::string launch_path;           // the first command-line argument
};
// The running program's own (from the system and the application's arguments).
OwnExecutable running_executable();

// The distinct paths our own code may run as: the executable, the launch path,
// then each of our own executable names in the executable's folder, whether
// those files exist or not. Each is made absolute and resolved as far as it
// exists; one that cannot be is taken as its trimmed text. Never throws.
std::vector<std::string> app_process_paths(const OwnExecutable& own = running_executable());

// Writes the configuration; true when the file was written. `ports` are the
// running pool's `listen_ports()` (nothing: the default ports). Never throws:
// an error while preparing (a missing channel, a folder that cannot be made,
// a document that cannot be built) goes to `report_error` with its text, a
// failed write is reported by the writer's own log.
bool regenerate_singbox_config(const ordered_json& rules, const std::optional<ChannelPorts>& ports,
                               const std::function<void(const QString& error)>& report_error,
                               const std::filesystem::path& data_dir = {},
                               const OwnExecutable& own = running_executable());

}  // namespace brinova::tun_config
