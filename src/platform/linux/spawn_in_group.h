#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace brinova::platform::detail {

// Starts `program` (a path, never looked up) with `args` in a process group of
// its own, with SIGPIPE, SIGTERM, SIGINT, SIGHUP and SIGCHLD at their defaults
// and no signal blocked. Its standard input is `stdin_fd`, or /dev/null when
// that is negative; standard output and error are `stdout_fd` and `stderr_fd`.
// Returns 0 and sets `*pid`, or the error number of the failed start.
int spawn_in_own_group(const std::string& program, const std::vector<std::string>& args, char* const* envp,
                       int stdin_fd, int stdout_fd, int stderr_fd, const std::string& working_directory, pid_t* pid);

}  // namespace brinova::platform::detail
