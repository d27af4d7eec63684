#pragma once

#include <string>
#include <system_error>

namespace brinova::platform {

// Pins an IPv4 socket to one adapter before it connects or sends: it is bound
// to the interface with index `if_index` and then to the local address `ipv4`
// (port 0). An index of 0 skips the interface, an empty `ipv4` the address.
// An unknown index gives std::errc::no_such_device; a malformed address
// std::errc::invalid_argument; an interface without carrier network_down; an
// address that has gone from the adapter address_not_available (the last two
// are link failures); otherwise the system's error. Every pinned socket of the
// program goes through here, and leaves it close-on-exec.
//
// What the machine needs for a pinned socket to get through: a bound socket
// only uses routes through its own device, so every adapter needs an IPv4
// default route of its own (network managers give each connected adapter
// one, with different metrics); and reverse-path filtering must be loose (2)
// or off (0) on it, since strict filtering (1) drops the replies that arrive
// on an adapter other than the one carrying the lowest-metric default route.
std::error_code pin_socket_to_adapter(int fd, unsigned if_index, const std::string& ipv4);

}  // namespace brinova::platform
