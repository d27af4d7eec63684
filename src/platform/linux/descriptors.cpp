#include "platform/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace brinova::platform {

void set_close_on_exec(int fd)
{
    if (fd < 0)
        return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int duplicate_descriptor(int fd)
{
    return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void close_descriptor(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

}  // namespace brinova::platform
