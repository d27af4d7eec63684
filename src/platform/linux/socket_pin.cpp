#include "platform/socket_pin.h"

#include "platform/descriptors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace brinova::platform {

std::error_code pin_socket_to_adapter(int fd, unsigned if_index, const std::string& ipv4)
{
    // Opened by Asio without the flag; no program we start may inherit it.
    set_close_on_exec(fd);
    in_addr addr{};
    if (!ipv4.empty() && ::inet_pton(AF_INET, ipv4.c_str(), &addr) != 1)
        return std::make_error_code(std::errc::invalid_argument);
    if (if_index != 0) {
        // Every connection of the engines comes through here: the socket itself
        // answers the name and flags questions, no helper socket is opened.
        ifreq request{};
        request.ifr_ifindex = static_cast<int>(if_index);
        if (::ioctl(fd, SIOCGIFNAME, &request) != 0)
            return std::make_error_code(std::errc::no_such_device);
        request.ifr_name[IF_NAMESIZE - 1] = '\0';
        if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, request.ifr_name,
                         static_cast<socklen_t>(std::strlen(request.ifr_name))) != 0)
            return {errno, std::system_category()};
        // An adapter without carrier would swallow what is sent until its time
        // limit; say at once that its network is down. No answer lets it pass.
        if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
            const auto flags = static_cast<unsigned>(request.ifr_flags);
            if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0)
                return std::make_error_code(std::errc::network_down);
        }
    }
    if (ipv4.empty())
        return {};
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = addr;
    local.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        // A port clash cannot happen with port 0 and is let pass. Any other
        // failure (the address has gone from the adapter) fails the pin: nothing
        // sent from this socket could leave through the adapter with its address.
        if (error == EADDRINUSE)
            return {};
        return {error, std::system_category()};
    }
    return {};
}

}  // namespace brinova::platform
