#include "platform/splice_pipe.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace brinova::platform {

std::unique_ptr<SplicePipe> SplicePipe::create(std::size_t capacity)
{
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return nullptr;
    int size = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity));
    if (size < 0)
        size = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (size <= 0)
        size = 4096;
    return std::unique_ptr<SplicePipe>(new SplicePipe(fds[0], fds[1], static_cast<std::size_t>(size)));
}

SplicePipe::~SplicePipe()
{
    ::close(_read_fd);
    ::close(_write_fd);
}

namespace {

// splice() into a socket whose peer has reset raises SIGPIPE, and unlike send()
// it takes no MSG_NOSIGNAL. A thread that drains pipes into sockets keeps the
// signal blocked (children get a clean mask at spawn) and takes back any it raised,
// so a peer's reset is an EPIPE even where the process keeps the default action.
void block_sigpipe_on_this_thread()
{
    thread_local const bool blocked = [] {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        return ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) == 0;
    }();
    (void)blocked;
}

void discard_raised_sigpipe()
{
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
    }
}

std::size_t splice_once(int in, int out, std::size_t max, std::error_code& ec)
{
    for (;;) {
        const ssize_t n = ::splice(in, nullptr, out, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n >= 0) {
            ec.clear();
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR)
            continue;
        ec = std::error_code(errno == EWOULDBLOCK ? EAGAIN : errno, std::generic_category());
        return 0;
    }
}

}  // namespace

std::size_t SplicePipe::fill_from(int from_fd, std::size_t max, std::error_code& ec)
{
    return splice_once(from_fd, _write_fd, max, ec);
}

std::size_t SplicePipe::drain_to(int to_fd, std::size_t max, std::error_code& ec)
{
    block_sigpipe_on_this_thread();
    const std::size_t n = splice_once(_read_fd, to_fd, max, ec);
    if (ec == std::errc::broken_pipe)
        discard_raised_sigpipe();
    return n;
}

}  // namespace brinova::platform
