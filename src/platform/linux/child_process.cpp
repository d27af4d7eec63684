/*
 * Starts a child process in a group of its own with its output and error streams on pipes, and
 * lets the caller read them, signal the group and wait for the end. spawn() makes the pipes,
 * filters the environment and hands the pid and read ends to a LinuxChildProcess, which owns them
 * until take() moves one into a LinuxChildPipe. Signalling and both waits go through poll(), which
 * reaps the child and stores its exit code in _exit_code. Once that is set, the pid is neither
 * signalled nor waited on again, because the system may give the number to another process.
 */
#include "platform/child_process.h"

#include "platform/linux/spawn_in_group.h"

#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brinova::platform {

namespace {

class LinuxChildPipe final : public ChildPipe {
public:
    LinuxChildPipe(const asio::any_io_executor& executor, int fd) : _sd(executor, fd) {}

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override
    {
        // A read after close() gives 0, just like the end of the stream, so a reading loop needs
        // no separate check.
        if (!_sd.is_open())
            co_return 0;
        asio::error_code ec;
        const std::size_t n =
            co_await _sd.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec)
            co_return n;
        // A close of ours ends the stream as its end would; a cancellation does not.
        if (ec == asio::error::eof || (ec == asio::error::operation_aborted && _closed_by_us))
            co_return 0;
        throw asio::system_error(ec);
    }

    void close() override
    {
        // Set before the descriptor closes: the close aborts a pending read, and read_some() looks
        // at this flag when it resumes to tell our close from a cancellation.
        _closed_by_us = true;
        asio::error_code ignored;
        _sd.close(ignored);
    }

    bool is_open() const override { return _sd.is_open(); }

private:
    asio::posix::stream_descriptor _sd;
    bool _closed_by_us = false;
};

// A descriptor that becomes readable when the process ends; -1 where the
// kernel has no pidfd (before 5.3), and the callers then look at intervals.
int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    return -1;
#endif
}

// Folds both ways of ending into one number: exit(3) gives 3, and a death by SIGKILL (9) gives -9.
int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return -1;
}

class LinuxChildProcess final : public ChildProcess {
public:
    // The pidfd is opened while the child cannot have been reaped yet, so it is ours.
    LinuxChildProcess(pid_t pid, int out_fd, int err_fd)
        : _pid(pid), _out_fd(out_fd), _err_fd(err_fd), _pidfd(open_pidfd(pid))
    {
    }

    ~LinuxChildProcess() override
    {
        // A child not yet reaped is killed with its group and then waited for without a time
        // limit, so that no zombie stays behind. With an exit code stored, the pid may already
        // belong to someone else and must not be signalled.
        if (!_exit_code) {
            ::kill(-_pid, SIGKILL);
            ::kill(_pid, SIGKILL);
            int status = 0;
            while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (_out_fd >= 0)
            ::close(_out_fd);
        if (_err_fd >= 0)
            ::close(_err_fd);
        if (_pidfd >= 0)
            ::close(_pidfd);
    }

    int pid() const override { return _pid; }

    std::unique_ptr<ChildPipe> take_stdout(const asio::any_io_executor& executor) override
    {
        return take(_out_fd, executor);
    }
    std::unique_ptr<ChildPipe> take_stderr(const asio::any_io_executor& executor) override
    {
        return take(_err_fd, executor);
    }

    bool terminate() override { return signal_group(SIGTERM); }
    bool kill() override { return signal_group(SIGKILL); }

    std::optional<int> poll() override
    {
        if (_exit_code)
            return _exit_code;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(_pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // A result of 0 means the child is still running; _exit_code then stays empty and the next
        // call looks again.
        if (r == _pid)
            _exit_code = decode_status(status);
        else if (r < 0)
            _exit_code = -1;  // reaped elsewhere; it is gone all the same
        return _exit_code;
    }

    // Looks at the child before checking the clock, so a limit of zero still gives one look, and
    // an exit right at the deadline is still reported. Nothing is done to the child when the time
    // runs out.
    std::optional<int> wait_for(std::chrono::milliseconds limit) override
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (poll())
                return _exit_code;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return std::nullopt;
            // Without a pidfd there is nothing to block on, so the child is looked at every 5 ms
            // (20 / 4).
            if (_pidfd < 0) {
                std::this_thread::sleep_for(FALLBACK_STEP / 4);
                continue;
            }
            // Rounded up, so a wait never ends a little before its limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            // The cap keeps the count within an int. A longer limit is waited out in several
            // rounds, and an interrupted call simply goes round the loop again.
            pollfd watch{_pidfd, POLLIN, 0};
            ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
        }
    }

    asio::awaitable<int> wait_exit() override
    {
        const auto executor = co_await asio::this_coro::executor;
        // A duplicate, because the stream_descriptor below closes what it is given, while _pidfd
        // must stay open for wait_for() and later calls. If duplicating fails, the timer loop
        // below takes over.
        const int fd = _pidfd >= 0 ? ::fcntl(_pidfd, F_DUPFD_CLOEXEC, 0) : -1;
        if (fd >= 0) {
            // Registered before the look below: on this loop's one thread, an exit
            // after the look is still reported to the wait that follows it.
            asio::posix::stream_descriptor watch(executor, fd);
            // Readiness only wakes the loop; it is poll() that reaps the child and stores the
            // code, so the loop ends on its answer alone.
            while (!poll())
                co_await watch.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
            co_return *_exit_code;
        }
        asio::steady_timer step(executor);
        while (!poll()) {
            step.expires_after(FALLBACK_STEP);
            co_await step.async_wait(asio::use_awaitable);
        }
        co_return *_exit_code;
    }

    std::optional<int> exit_code() const override { return _exit_code; }

private:
    // Moves a read end to a new pipe object. Setting the member to -1 keeps the destructor from
    // closing a descriptor the pipe now owns, and makes a second call return null.
    std::unique_ptr<ChildPipe> take(int& fd, const asio::any_io_executor& executor)
    {
        if (fd < 0)
            return nullptr;
        auto pipe = std::make_unique<LinuxChildPipe>(executor, fd);
        fd = -1;
        return pipe;
    }

    // Signals the whole group and the child itself, and succeeds if either was reached. A child
    // that has already ended gives false, and its exit code is stored on the way.
    bool signal_group(int sig)
    {
        // Until it is reaped the pid (and so the group id) cannot be reused.
        if (poll())
            return false;
        const int group = ::kill(-_pid, sig);
        const int self = ::kill(_pid, sig);
        return group == 0 || self == 0;
    }

    static constexpr std::chrono::milliseconds FALLBACK_STEP{20};

    pid_t _pid;
    int _out_fd;
    int _err_fd;
    int _pidfd;
    std::optional<int> _exit_code;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const ChildOptions& options, std::string* error)
{
    const auto fail = [&](const std::string& why) -> std::unique_ptr<ChildProcess> {
        if (error)
            *error = why;
        return nullptr;
    };
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other programs we start; a write end held by one of
    // them would delay the end of the stream.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, since the close() calls may overwrite errno.
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return fail(std::string("pipe: ") + std::strerror(e));
    }

    // Our environment, less the variables the caller leaves out.
    std::vector<char*> envp;
    // The kept pointers refer to environ's own strings and are not copied, so the environment must
    // not change until the spawn is done.
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool drop = std::any_of(options.unset_env.begin(), options.unset_env.end(), [&](const std::string& u) {
            // Names match whole and without regard to case: "http_proxy" in unset_env also drops
            // HTTP_PROXY, but not HTTP_PROXY_X.
            return u.size() == name.size() && std::equal(u.begin(), u.end(), name.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                   });
        });
        if (!drop)
            envp.push_back(*e);
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        detail::spawn_in_own_group(program, args, envp.data(), -1, out[1], err[1], options.working_directory, &pid);
    ::close(out[1]);
    ::close(err[1]);
    // Our copies of the write ends are closed by now, whether or not the spawn worked. Were they
    // kept, a reader would never see the end of the stream, as a writer would still exist.
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return fail(program + ": " + std::strerror(rc));
    }
    return std::make_unique<LinuxChildProcess>(pid, out[0], err[0]);
}

}  // namespace brinova::platform
