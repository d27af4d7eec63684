/*
 * Limits how long sent data may stay unacknowledged before the kernel drops the connection; 0
 * means the system's default.
 */
#include "platform/tcp_user_timeout.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

namespace brinova::platform {

std::error_code set_unacknowledged_send_limit(int fd, std::chrono::milliseconds limit)
{
    // The option is an unsigned int of milliseconds: 2^32 ms, about 49.7 days, is refused here
    // instead of wrapping to 0.
    if (limit.count() < 0 || limit.count() > std::numeric_limits<unsigned int>::max())
        return std::make_error_code(std::errc::invalid_argument);
    const unsigned int ms = static_cast<unsigned int>(limit.count());
    if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0)
        return {errno, std::system_category()};
    return {};
}

}  // namespace brinova::platform
