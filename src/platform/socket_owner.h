#pragma once

#include <optional>
#include <string>

namespace brinova::platform {

struct TcpEndpoint {
    std::string ip;  // dotted IPv4
    int port = 0;
};

// The process id that owns the IPv4 TCP socket whose own end is `own` and
// whose remote end is `remote`; nullopt when no such socket (or owner) is found.
std::optional<int> find_tcp_socket_owner(const TcpEndpoint& own, const TcpEndpoint& remote);

// The user id that owns the IPv4 TCP socket whose own end is `own` and whose
// remote end is `remote`; nullopt when no such socket is found.
std::optional<unsigned> find_tcp_socket_owner_uid(const TcpEndpoint& own, const TcpEndpoint& remote);

// The user id that owns the IPv4 UDP socket that sends from `own` (bound to
// that address, or to its port on every address); nullopt when none is found,
// or when sockets of more than one user share the port.
std::optional<unsigned> find_udp_socket_owner_uid(const TcpEndpoint& own);

// The file name of the program that process `pid` runs (from its executable's
// path, never a truncated process name); "" when it cannot be read.
std::string process_image_name(int pid);

}  // namespace brinova::platform
