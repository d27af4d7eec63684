/*
 * Runs a child process with piped input and output under one deadline, and finds system tools by
 * name. A run makes three pipes, builds the environment, spawns the child in its own group, then
 * feeds input and collects both outputs in a single poll loop. Once both outputs have ended it
 * reaps the child, within the same deadline.
 */
#include "platform/process.h"

#include "platform/linux/spawn_in_group.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brinova::platform {

namespace {

// Owns one descriptor and closes it on destruction, so early returns leak nothing. Hand it on by
// reference: a copy would close the same number twice.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& r, Fd& w)
{
    int p[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of a
    // write end would hold back end of file.
    if (::pipe2(p, O_CLOEXEC) != 0)
        return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

// Keeps SIGPIPE from this thread while it feeds a child's input: a child that exits
// without reading must give EPIPE on the write, not end the whole program. A SIGPIPE
// raised by those writes is taken off the thread before the old mask comes back.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&_pipe);
        sigaddset(&_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::pthread_sigmask(SIG_BLOCK, &_pipe, &_old);
        ::sigpending(&pending);
        // A SIGPIPE already pending beforehand is not ours, so the destructor then leaves it in
        // place.
        _was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard()
    {
        if (!_was_pending) {
            const timespec no_wait{0, 0};
            while (::sigtimedwait(&_pipe, nullptr, &no_wait) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t _pipe{};
    sigset_t _old{};
    bool _was_pending = false;
};

// Overrides replace inherited entries instead of standing beside them: "A=1", "B=3" with A
// overridden to 2 gives "B=3", "A=2".
std::vector<std::string> build_environment(const ProcessOptions& options)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        const std::string key = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [k, v] : options.env_overrides)
            replaced = replaced || k == key;
        if (!replaced)
            env.push_back(entry);
    }
    for (const auto& [k, v] : options.env_overrides)
        env.push_back(k + "=" + v);
    return env;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options)
{
    ProcessResult result;
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }

    auto env_store = build_environment(options);
    // These pointers lead into env_store's strings, which must stay unchanged until the spawn is
    // done.
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = detail::spawn_in_own_group(program, args, envp.data(), in_r.fd, out_w.fd, err_w.fd,
                                              options.working_directory, &pid);
    if (rc != 0) {
        result.error = program + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;
    // The parent must drop the child's ends: while it held a write end itself, its reads would
    // never see end of file.
    in_r.reset();
    out_w.reset();
    err_w.reset();

    const SigpipeGuard no_sigpipe;
    ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    size_t stdin_off = 0;
    // With nothing to send, closing at once lets a child that reads its input see the end.
    if (options.stdin_data.empty())
        in_w.reset();

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::array<char, 65536> buf{};
    bool killed = false;
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out_r.fd >= 0) { fds[n] = {out_r.fd, POLLIN, 0}; idx_out = static_cast<int>(n++); }
        if (err_r.fd >= 0) { fds[n] = {err_r.fd, POLLIN, 0}; idx_err = static_cast<int>(n++); }
        if (in_w.fd >= 0) { fds[n] = {in_w.fd, POLLOUT, 0}; idx_in = static_cast<int>(n++); }

        int wait_ms = 100;
        if (!killed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            // The whole group is killed so that helpers started by the child do not keep the pipes
            // open. The loop then goes on to collect what is already buffered.
            if (left <= 0) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                killed = true;
                result.timed_out = true;
                in_w.reset();
                continue;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 1000));
        } else {
            // Killed: keep draining briefly, but a grandchild that escaped the
            // group must not hold us here.
            wait_ms = 200;
        }
        const int pr = ::poll(fds.data(), n, wait_ms);
        if (pr < 0 && errno != EINTR)
            break;
        // After the kill, 200 ms without any event ends the collecting.
        if (pr == 0 && killed)
            break;
        auto drain = [&](int idx, Fd& fd, std::string& sink) {
            if (idx < 0 || !(fds[static_cast<size_t>(idx)].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            // Reads even on a hang-up, since data may still be buffered; a result of 0 marks the
            // real end.
            const ssize_t got = ::read(fd.fd, buf.data(), buf.size());
            if (got > 0) {
                // Output past the limit is read but dropped, so the child does not stall on a full
                // pipe. With a limit of 10, 8 bytes held and 5 read, room is 2.
                const size_t room = options.max_output_bytes > sink.size() ? options.max_output_bytes - sink.size() : 0;
                sink.append(buf.data(), std::min(room, static_cast<size_t>(got)));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        };
        drain(idx_out, out_r, result.out);
        drain(idx_err, err_r, result.err);
        if (idx_in >= 0 && (fds[static_cast<size_t>(idx_in)].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // The descriptor is non-blocking, so one write may take only part of the input and
            // stdin_off marks where the next begins. A blocking write could deadlock with a child
            // waiting for its output to be read.
            const ssize_t put = ::write(in_w.fd, options.stdin_data.data() + stdin_off,
                                        options.stdin_data.size() - stdin_off);
            if (put > 0)
                stdin_off += static_cast<size_t>(put);
            if (put < 0 && errno != EAGAIN && errno != EINTR)
                in_w.reset();
            if (stdin_off >= options.stdin_data.size())
                in_w.reset();
        }
    }
    in_w.reset();

    // Both streams are closed; the child may still be running (it closed its
    // output early). Wait for it within what is left of the time-out.
    int status = 0;
    for (;;) {
        // Polls without blocking while the deadline still matters; after a kill it can simply wait
        // for the child to end.
        const pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR)
            break;
        if (w == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                killed = true;
                result.timed_out = true;
            } else {
                ::usleep(5000);
            }
        }
    }
    // A timed-out run records no exit code, even if the child managed to exit normally.
    if (WIFEXITED(status) && !result.timed_out)
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.term_signal = WTERMSIG(status);
    return result;
}

// Takes bare names only and searches four fixed directories in order, ignoring PATH. The first
// regular file with an execute bit wins; an empty string means none was found.
std::string find_system_tool(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111))
            return path;
    }
    return {};
}

}  // namespace brinova::platform
