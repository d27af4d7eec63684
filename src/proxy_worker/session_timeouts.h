#pragma once

#include <chrono>

namespace brinova {

// How long a local client may take from its connect to the end of its request
// (the SOCKS5 greeting and request, an HTTP request head) before it is closed
// unanswered. Local clients send their request at once; one that idles or
// trickles would otherwise hold a descriptor and a session for ever.
inline constexpr std::chrono::seconds CLIENT_HANDSHAKE_TIMEOUT{10};

}  // namespace brinova
