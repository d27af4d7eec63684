#include "proxy_worker/pinned_socket.h"

#include "platform/socket_pin.h"
#include "proxy_worker/ipv4_text.h"

#include <system_error>

namespace brinova {

namespace {

template <class Socket>
void open_pinned(Socket& socket, const SelectedNic& nic)
{
    socket.open(Socket::protocol_type::v4());
    if (const std::error_code ec = platform::bind_socket_to_interface(socket.native_handle(), nic.effective_if_index())) {
        asio::error_code ignored;
        socket.close(ignored);
        throw std::system_error(ec, "bind to interface");
    }
    if (nic.ip.empty())
        return;
    if (const auto local = parse_dotted_decimal_ipv4(nic.ip)) {
        asio::error_code ignored;
        socket.bind(typename Socket::endpoint_type(*local, 0), ignored);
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
