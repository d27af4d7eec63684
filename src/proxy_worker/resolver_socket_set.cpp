/*
 * Closes the resolver's sockets, singly or all at once, through one helper that discards errors.
 */
#include "proxy_worker/resolver_socket_set.h"

namespace brinova {

namespace {

template <class Socket>
void close_quietly(Socket& socket)
{
    asio::error_code ignored;
    // Shutdown fails on an unconnected socket; the error is dropped so close still runs.
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

bool ResolverSocketSet::contains(const asio::ip::tcp::socket& socket) const
{
    // The keys are non-const pointers; the cast only serves the lookup.
    return _sockets.count(const_cast<asio::ip::tcp::socket*>(&socket)) != 0;
}

bool ResolverSocketSet::contains(const asio::ip::udp::socket& socket) const
{
    return _sockets.count(const_cast<asio::ip::udp::socket*>(&socket)) != 0;
}

void ResolverSocketSet::close_all()
{
    // The set is emptied before closing; a later remove() by RegisteredSocket then erases nothing.
    const auto sockets = std::move(_sockets);
    _sockets.clear();
    for (const auto& entry : sockets)
        std::visit([](auto* socket) { close_quietly(*socket); }, entry);
}

void ResolverSocketSet::close_socket(asio::ip::tcp::socket& socket)
{
    close_quietly(socket);
}

void ResolverSocketSet::close_socket(asio::ip::udp::socket& socket)
{
    close_quietly(socket);
}

}  // namespace brinova
