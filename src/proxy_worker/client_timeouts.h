#pragma once

#include <chrono>

namespace brinova {

// How long the local front ends (SOCKS5 and HTTP) wait on a client that says
// too little: a client that connects and then sends nothing, or half a request,
// would otherwise hold its connection and session forever.

// From accept to the end of a SOCKS5 request (greeting and request): SOCKS5
// clients send both at once.
inline constexpr std::chrono::milliseconds SOCKS5_REQUEST_TIMEOUT{10000};
// From accept to the first complete HTTP request head: a browser may open a
// connection a little ahead of its request.
inline constexpr std::chrono::milliseconds CLIENT_HANDSHAKE_TIMEOUT{30000};
// A kept-alive HTTP client, from the end of one answer to the next complete
// request head; and any HTTP client that owes a request body, between two of
// its bytes (408 when no answer has begun, else the connection just ends).
inline constexpr std::chrono::milliseconds CLIENT_IDLE_TIMEOUT{60000};

struct ClientTimeouts {
    std::chrono::milliseconds handshake = CLIENT_HANDSHAKE_TIMEOUT;
    std::chrono::milliseconds idle = CLIENT_IDLE_TIMEOUT;
};

}  // namespace brinova
