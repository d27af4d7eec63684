#pragma once

#include "utils/shared_types.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace brinova {

// Opens `socket` as IPv4 and pins it to the adapter (pin_socket_for_nic, the
// one rule for every pinned socket). A failure closes the socket and is raised
// as std::system_error; an adapter without carrier or without its address
// fails here at once, as a link failure.
void open_pinned_socket(asio::ip::udp::socket& socket, const SelectedNic& nic);
void open_pinned_socket(asio::ip::tcp::socket& socket, const SelectedNic& nic);

}  // namespace brinova
