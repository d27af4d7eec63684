#pragma once

#include "utils/shared_types.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace brinova {

// Opens `socket` as IPv4 and pins it to the adapter: bound to the interface of
// nic.effective_if_index() (0 leaves it unpinned), then, when nic.ip is not
// empty, to that address with port 0. An error of the address bind is ignored
// (the socket stays pinned but unbound); any other failure closes the socket
// and is raised as std::system_error.
void open_pinned_socket(asio::ip::udp::socket& socket, const SelectedNic& nic);
void open_pinned_socket(asio::ip::tcp::socket& socket, const SelectedNic& nic);

}  // namespace brinova
