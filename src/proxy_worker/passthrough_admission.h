#pragma once

#include <asio/ip/tcp.hpp>

#include <optional>
#include <string>

namespace brinova {

// Who may use the local proxy in passthrough mode: only the Steam client's
// processes. The owner of a client connection is looked up in the system's
// socket table; any doubt refuses.

// Whether a program's file name is one of Steam's (case does not matter).
bool image_is_steam(const std::string& image_name);

// Whether process `pid` runs one of Steam's programs; none or 0 never does.
bool pid_is_steam(std::optional<int> pid);

// Whether the process at the other end of an accepted loopback connection is Steam.
bool client_is_steam(const asio::ip::tcp::socket& client);

}  // namespace brinova
