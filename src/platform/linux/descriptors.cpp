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
    if (fd < 0)
        return -1;
#if defined(__SANITIZE_THREAD__)
    // The race checker does not see fcntl() make a descriptor and would take
    // the copy for whatever had its number before; dup() it sees.
    const int copy = ::dup(fd);
    set_close_on_exec(copy);
    return copy;
#else
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
#endif
}

void close_descriptor(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

}  // namespace brinova::platform
