/*
 * Kills the processes that run a given executable file and waits, up to a time limit, for them to
 * exit. The target is reduced to a path plus device and inode, /proc is walked once, and a match
 * is opened as a pidfd, matched again and sent SIGKILL. The pidfds stay open after the walk
 * because the wait polls them; they are closed just before the result is returned.
 */
#include "platform/process_sweep.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace brinova::platform {

namespace {

namespace fs = std::filesystem;

struct Identity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;  // absolute, as /proc shows it
};

// Device and inode catch the same file reached by another path, while the link text catches a file
// that was since replaced or deleted. When the target could not be statted, known is false and the
// link text alone decides.
bool runs(int pid, const Identity& target)
{
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat st{};
    if (target.known && ::stat(exe.c_str(), &st) == 0 && st.st_dev == target.dev && st.st_ino == target.ino)
        return true;
    // A bundled executable replaced since that process started shows its old
    // path marked as deleted; it is still ours.
    std::error_code ec;
    const std::string link = fs::read_symlink(exe, ec).string();
    return !ec && (link == target.path || link == target.path + " (deleted)");
}

int process_group_of(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    const auto close = line.rfind(')');
    // Fields are read after the last ')': "42 (a) b) S 1 42" yields S, 1 and 42, so the group is
    // 42. The -1 returned on failure equals no pid, so the caller then signals no group.
    if (close == std::string::npos)
        return -1;
    char state = 0;
    int ppid = 0, pgrp = -1;
    if (std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
        return -1;
    return pgrp;
}

int pidfd_open(int pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

SweepResult kill_processes_running(const fs::path& executable, std::chrono::milliseconds limit)
{
    SweepResult result;
    Identity target;
    std::error_code ec;
    const fs::path absolute = fs::absolute(executable, ec);
    // The /proc link shows a path with symbolic links resolved, so the target must be resolved too
    // before the texts can match. weakly_canonical also accepts a file that no longer exists.
    target.path = (ec ? executable : fs::weakly_canonical(absolute, ec)).string();
    if (ec)
        target.path = absolute.string();
    struct stat st{};
    if (::stat(target.path.c_str(), &st) == 0) {
        target.known = true;
        target.dev = st.st_dev;
        target.ino = st.st_ino;
    }

    const int self = static_cast<int>(::getpid());
    std::vector<int> pidfds;
    fs::directory_iterator it("/proc", ec);
    if (ec) {
        result.error = "/proc: " + ec.message();
        return result;
    }
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int pid = std::stoi(name);
        if (pid == self || !runs(pid, target))
            continue;
        // The pidfd pins the process: checked again through it, the signal
        // cannot reach a newcomer that took over a recycled pid.
        const int pidfd = pidfd_open(pid);
        if (pidfd < 0)
            continue;
        if (!runs(pid, target)) {
            ::close(pidfd);
            continue;
        }
        // The whole group is signalled only if this process leads it. That also reaches group
        // members running other programs, which are neither listed in killed nor waited for.
        if (process_group_of(pid) == pid)
            ::kill(-pid, SIGKILL);
        pidfd_send_signal(pidfd, SIGKILL);
        result.killed.push_back(pid);
        pidfds.push_back(pidfd);
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> waiting;
    for (const int fd : pidfds)
        waiting.push_back({fd, POLLIN, 0});
    while (!waiting.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        // The remaining time is cut to whole milliseconds, so a limit of 0 with at least one match
        // reports a timeout without polling. With no match the loop is not entered and no timeout
        // is set.
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        const int r = ::poll(waiting.data(), waiting.size(), static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            break;
        // A pidfd becomes readable when its process exits, so an entry with events is done. After
        // EINTR the events are still zero, nothing is erased, and the loop polls again with the
        // time that is left.
        std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
        for (auto& p : waiting)
            p.revents = 0;
    }
    for (const int fd : pidfds)
        ::close(fd);
    return result;
}

}  // namespace brinova::platform
