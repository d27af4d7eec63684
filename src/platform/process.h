#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace brinova::platform {

struct ProcessOptions {
    std::chrono::milliseconds timeout{10000};
    // Written to the child's standard input, which is then closed.
    std::string stdin_data;
    // Variables set (or replaced) in the child's environment.
    std::vector<std::pair<std::string, std::string>> env_overrides;
    // Empty: the caller's working directory.
    std::string working_directory;
    // Output past this many bytes per stream is drained and dropped.
    std::size_t max_output_bytes = 16U << 20U;
};

struct ProcessResult {
    bool started = false;    // false: the program could not be started; `error` says why
    bool timed_out = false;  // the time-out passed; the child's process group was killed
    int exit_code = -1;      // the exit status; -1 when it did not exit normally
    int term_signal = 0;     // the signal that ended it, if any
    std::string out;         // raw bytes of standard output (decode with utils/text_decode.h)
    std::string err;         // raw bytes of standard error
    std::string error;

    bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs `program` (a path; never looked up through a shell) with `args` as a list,
// without a console window, in a process group of its own. Both pipes are drained
// while it runs. Past the time-out the whole group is killed; the child is always
// reaped before this returns. Never throws.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The absolute path of a system tool from the fixed system folders (never from
// PATH, which a privileged process must not trust); empty when not found.
std::string find_system_tool(const std::string& name);

}  // namespace brinova::platform
