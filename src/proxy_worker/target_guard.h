#pragma once

#include <asio/ip/tcp.hpp>

#include <string>

namespace brinova {

// Why a resolved IPv4 target must not be connected; empty when it may be.
// 0.0.0.0 reaches this machine on Linux, and the proxy's own listening
// endpoint (`listener`, the local end of the client's connection) would loop
// a request back into the proxy without end.
std::string unusable_target_reason(const std::string& dst_addr, int dst_port,
                                   const asio::ip::tcp::endpoint& listener);

}  // namespace brinova
