/*
 * Opens a TCP or UDP socket as IPv4 and pins it to an adapter, through one template shared by both
 * overloads.
 */
#include "proxy_worker/pinned_socket.h"

#include "proxy_worker/bound_connect.h"

#include <system_error>

namespace brinova {

namespace {

template <class Socket>
void open_pinned(Socket& socket, const SelectedNic& nic)
{
    socket.open(Socket::protocol_type::v4());
    if (const std::error_code ec = pin_socket_for_nic(socket.native_handle(), nic)) {
        // The close reports into a variable of its own, so the pin's error is the one thrown.
        asio::error_code ignored;
        socket.close(ignored);
        throw std::system_error(ec, "pin to adapter " + nic.name);
    }
}

}  // namespace

void open_pinned_socket(asio::ip::udp::socket& socket, const SelectedNic& nic)
{
    open_pinned(socket, nic);
}

void open_pinned_socket(asio::ip::tcp::socket& socket, const SelectedNic& nic)
{
    open_pinned(socket, nic);
}

}  // namespace brinova
