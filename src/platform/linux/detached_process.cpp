/*
 * Starts a program that outlives us and keeps none of our terminal or open files. The child gets
 * our environment with the overrides applied, /dev/null as its standard streams and a session of
 * its own. The result is 0 or an error number, and a background thread collects the child's exit
 * status.
 */
#include "platform/detached_process.h"

#include "platform/linux/spawn_in_group.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brinova::platform {

int start_detached(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env_overrides)
{
    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        // Overridden names are left out here and added once below, so that none appears twice. The
        // match is exact, including case, and an empty value sets the variable to empty rather
        // than removing it.
        if (std::none_of(env_overrides.begin(), env_overrides.end(), [&](const auto& kv) { return kv.first == name; }))
            env_store.push_back(entry);
    }
    for (const auto& [name, value] : env_overrides)
        env_store.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Taken only after env_store has stopped growing: another push_back could move the strings and
    // leave these pointers dangling.
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Runs after the three opens, leaving the child with descriptors 0 to 2 only.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    detail::init_child_attributes(&attr, POSIX_SPAWN_SETSID);

    std::vector<std::string> store;
    const std::vector<char*> argv = detail::spawn_argv(program, args, store);

    pid_t pid = -1;
    // posix_spawn() returns its error number instead of setting errno, so rc can be passed on as
    // it is.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return rc;
    // Reap it whenever it ends, so a child that ends before we do leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

}  // namespace brinova::platform
