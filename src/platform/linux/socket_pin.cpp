#include "platform/socket_pin.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brinova::platform {

std::error_code pin_socket_to_adapter(int fd, unsigned if_index, const std::string& ipv4)
{
    in_addr addr{};
    if (!ipv4.empty() && ::inet_pton(AF_INET, ipv4.c_str(), &addr) != 1)
        return std::make_error_code(std::errc::invalid_argument);
    if (const std::error_code ec = bind_socket_to_interface(fd, if_index))
        return ec;
    if (ipv4.empty())
        return {};
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = addr;
    local.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return {errno, std::system_category()};
    return {};
}

std::error_code bind_socket_to_interface(int fd, unsigned if_index)
{
    if (if_index == 0)
        return {};
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(if_index, name) == nullptr)
        return std::make_error_code(std::errc::no_such_device);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0)
        return {errno, std::system_category()};
    return {};
}

}  // namespace brinova::platform
