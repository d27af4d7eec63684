/*
 * Tells whether an interface, given by index, is both up and running; a failed query gives
 * nullopt, not false.
 */
#include "platform/interface_state.h"

#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>

namespace brinova::platform {

std::optional<bool> interface_running(int socket_fd, unsigned if_index)
{
    ifreq request{};
    // The flags query goes by name, so the first call must fill in the name for this index.
    request.ifr_ifindex = static_cast<int>(if_index);
    if (::ioctl(socket_fd, SIOCGIFNAME, &request) != 0)
        return std::nullopt;
    if (::ioctl(socket_fd, SIOCGIFFLAGS, &request) != 0)
        return std::nullopt;
    const auto flags = static_cast<unsigned>(request.ifr_flags);
    return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
}

}  // namespace brinova::platform
