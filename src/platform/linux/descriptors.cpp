/*
 * Sets close-on-exec on a descriptor, keeping its other flags; negative or closed descriptors are
 * ignored.
 */
#include "platform/descriptors.h"

#include <fcntl.h>

namespace brinova::platform {

void set_close_on_exec(int fd)
{
    if (fd < 0)
        return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace brinova::platform
