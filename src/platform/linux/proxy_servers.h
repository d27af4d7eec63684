#pragma once

#include <array>
#include <optional>
#include <string>

namespace brinova::platform::proxy_servers {

// The kinds of proxy the desktop settings hold, in the order the server text lists them.
inline constexpr std::array<const char*, 3> kKinds = {"http", "https", "socks"};

struct Endpoint {
    std::string host;  // empty: this kind is not set
    std::string port;  // decimal digits
};
using Endpoints = std::array<Endpoint, kKinds.size()>;

// "http=H:P;https=H:P;socks=H:P" (any subset) into one endpoint per kind; nullopt
// when a port is not a number of at most five digits.
std::optional<Endpoints> parse(const std::string& server, std::string* error);

// The server text of the kinds that are set, in kKinds order.
std::string format(const Endpoints& endpoints);

}  // namespace brinova::platform::proxy_servers
