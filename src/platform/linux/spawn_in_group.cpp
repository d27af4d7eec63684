/*
 * Starts child processes through posix_spawn with chosen signals, descriptors, folder and process
 * group. spawn_in_own_group queues the descriptor and folder changes, takes its attributes from
 * init_child_attributes and its arguments from spawn_argv, then spawns and destroys both posix
 * objects whether or not the start succeeded. The file actions are carried out in the child in the
 * order they were added.
 */
#include "platform/linux/spawn_in_group.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>

namespace brinova::platform::detail {

void init_child_attributes(posix_spawnattr_t* attr, short flags)
{
    posix_spawnattr_init(attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&defaults, s);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigdefault(attr, &defaults);
    posix_spawnattr_setsigmask(attr, &no_mask);
    // Ignored signals and the blocked mask survive an exec, so without these two flags the sets
    // above would have no effect and the child would inherit ours.
    posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

std::vector<char*> spawn_argv(const std::string& program, const std::vector<std::string>& args,
                              std::vector<std::string>& store)
{
    store.clear();
    store.push_back(program);
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once `store` is full: a later push_back could move the strings and
    // leave them dangling.
    for (auto& a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

int spawn_in_own_group(const std::string& program, const std::vector<std::string>& args, char* const* envp,
                       int stdin_fd, int stdout_fd, int stderr_fd, const std::string& working_directory, pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    // The child gets the standard streams and nothing else of ours, whatever
    // a library left without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());

    posix_spawnattr_t attr;
    init_child_attributes(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid the group id, so a signal to -pid reaches it and the
    // descendants that stay in the group.
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<std::string> argv_store;
    const std::vector<char*> argv = spawn_argv(program, args, argv_store);

    const int rc = ::posix_spawn(pid, program.c_str(), &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

}  // namespace brinova::platform::detail
