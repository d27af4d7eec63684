#include "proxy_worker/target_guard.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace brinova {
namespace {

// Whether `addr` belongs to this machine: only a local address can be bound.
bool is_local_address(const asio::ip::address_v4& addr)
{
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    std::error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    if (!ec)
        probe.bind(asio::ip::udp::endpoint(addr, 0), ec);
    return !ec;
}

}  // namespace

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
        // Any loopback address, the listener's own, or (for a listener on all
        // addresses) any of this machine's addresses with the listening port.
        const bool own = addr.is_loopback() || (listener.address().is_v4() && listener.address().to_v4() == addr)
                         || is_local_address(addr);
        if (own)
            return "target is this proxy's own listening address";
    }
    return {};
}

}  // namespace brinova
