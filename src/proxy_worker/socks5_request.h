#pragma once

#include "proxy_worker/buffered_stream.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brinova {

// The client's side of a SOCKS5 exchange as both engines read it, step by step,
// so each engine answers at the points where its replies differ. Every reader
// throws asio::error::eof when the client ends the stream early.

// Reads the greeting (version, methods) and answers "no authentication".
// False, with nothing answered, when the client does not speak SOCKS5 (a SOCKS4
// request, say): the caller closes.
asio::awaitable<bool> socks5_accept_greeting(BufferedStream& stream);

struct Socks5Header {
    std::uint8_t command = 0;
    std::uint8_t address_type = 0;
};

// VER CMD RSV ATYP of the request. Nothing when the version is not 5: the
// caller closes without a reply.
asio::awaitable<std::optional<Socks5Header>> socks5_read_header(BufferedStream& stream);

struct Socks5Address {
    std::string domain;   // a domain target, as sent (not yet checked)
    std::string address;  // an IPv4 target as dotted text
};

// DST.ADDR of an IPv4 or domain target. Nothing for another address type: the
// caller closes.
asio::awaitable<std::optional<Socks5Address>> socks5_read_address(BufferedStream& stream, std::uint8_t address_type);

// DST.PORT.
asio::awaitable<int> socks5_read_port(BufferedStream& stream);

}  // namespace brinova
