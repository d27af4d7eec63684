#pragma once

#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brinova::platform::detail {

// Spawn attributes every child of ours starts with: SIGPIPE, SIGTERM, SIGINT,
// SIGHUP and SIGCHLD at their defaults, no signal blocked; `flags` adds more
// POSIX_SPAWN_* flags. The caller destroys `attr`.
void init_child_attributes(posix_spawnattr_t* attr, short flags);

// The argument vector for posix_spawn: `program`, then `args`, then a null;
// the pointers point into `store`, which must outlive the spawn.
std::vector<char*> spawn_argv(const std::string& program, const std::vector<std::string>& args,
                              std::vector<std::string>& store);

// Starts `program` (a path, never looked up) with `args` in a process group of
// its own, with the attributes above. Its standard input is `stdin_fd`, or
// /dev/null when that is negative; standard output and error are `stdout_fd`
// and `stderr_fd`. No other descriptor of ours reaches the child. Returns 0 and
// sets `*pid`, or the error number of the failed start.
int spawn_in_own_group(const std::string& program, const std::vector<std::string>& args, char* const* envp,
                       int stdin_fd, int stdout_fd, int stderr_fd, const std::string& working_directory, pid_t* pid);

}  // namespace brinova::platform::detail
