#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace brinova::platform {

struct SweepResult {
    std::vector<int> killed;  // pids that were sent the kill
    bool timed_out = false;   // some of them had not ended when the limit passed
    std::string error;        // why the sweep could not look at the process list
};

// Kills every process whose executable is the file `executable` (the same file,
// not merely the same name: another program's copy elsewhere survives), with
// the process group each of them leads, and waits up to `limit` for them to
// end. Never touches the calling process. Never throws.
SweepResult kill_processes_running(const std::filesystem::path& executable,
                                   std::chrono::milliseconds limit);

}  // namespace brinova::platform
