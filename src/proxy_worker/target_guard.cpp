#include "proxy_worker/target_guard.h"

namespace brinova {

std::string unusable_target_reason(const std::string& dst_addr, int dst_port,
                                   const asio::ip::tcp::endpoint& listener)
{
    std::error_code ec;
    const auto addr = asio::ip::make_address_v4(dst_addr, ec);
    if (ec)
        return {};
    if (addr.is_unspecified())
        return "target 0.0.0.0 is not a usable address";
    if (dst_port == listener.port()) {
        // Any loopback address with the listening port is taken as the proxy itself.
        const bool own = addr.is_loopback() || (listener.address().is_v4() && listener.address().to_v4() == addr);
        if (own)
            return "target is this proxy's own listening address";
    }
    return {};
}

}  // namespace brinova
