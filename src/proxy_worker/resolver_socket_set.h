#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <set>
#include <variant>

namespace brinova {

// The resolver's open upstream sockets (UDP and TCP port 53). Each exchange adds
// its socket for as long as it is open; the engine's teardown closes every
// socket still in the set (AdapterResolver::close_upstream_sockets). Used only
// on the engine's loop thread.
class ResolverSocketSet {
public:
    using Entry = std::variant<asio::ip::tcp::socket*, asio::ip::udp::socket*>;

    void add(asio::ip::tcp::socket& socket) { _sockets.insert(&socket); }
    void add(asio::ip::udp::socket& socket) { _sockets.insert(&socket); }
    void remove(asio::ip::tcp::socket& socket) { _sockets.erase(&socket); }
    void remove(asio::ip::udp::socket& socket) { _sockets.erase(&socket); }
    bool contains(const asio::ip::tcp::socket& socket) const;
    bool contains(const asio::ip::udp::socket& socket) const;
    std::size_t size() const { return _sockets.size(); }

    // Closes every socket still in the set (waiting operations on them end with
    // operation_aborted) and empties the set.
    void close_all();

    // Shuts both directions down and closes; never fails.
    static void close_socket(asio::ip::tcp::socket& socket);
    static void close_socket(asio::ip::udp::socket& socket);

private:
    std::set<Entry> _sockets;
};

// Keeps one socket in the set while it lives; on destruction (every way out of
// an exchange, cancellation included) closes the socket, then removes it.
template <class Socket>
class RegisteredSocket {
public:
    RegisteredSocket(ResolverSocketSet& set, Socket& socket) : _set(set), _socket(socket) { _set.add(_socket); }
    ~RegisteredSocket()
    {
        ResolverSocketSet::close_socket(_socket);
        _set.remove(_socket);
    }
    RegisteredSocket(const RegisteredSocket&) = delete;
    RegisteredSocket& operator=(const RegisteredSocket&) = delete;

private:
    ResolverSocketSet& _set;
    Socket& _socket;
};

}  // namespace brinova
