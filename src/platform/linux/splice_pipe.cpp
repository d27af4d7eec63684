#include "platform/splice_pipe.h"

#include <cerrno>
#include <fcntl.h>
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
    return splice_once(_read_fd, to_fd, max, ec);
}

}  // namespace brinova::platform
