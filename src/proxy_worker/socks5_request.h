#pragma once

#include "proxy_worker/buffered_stream.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace brinova {

// The client's side of a SOCKS5 exchange as both engines read it: greeting
// (answered here) and request up to DST.PORT, so each engine answers the
// request at the points where their replies differ.

// How a request read ended. Only `complete` carries a whole request; the
// others are closed by the caller, `command_refused` after the engine's own
// answer (if any).
enum class Socks5RequestEnd {
    complete,
    not_socks5,       // the greeting is another protocol (a SOCKS4 request, say): closed unanswered
    no_method,        // the greeting offered no method: answered 05 FF
    bad_version,      // the request's version is not 5: closed after the method answer
    command_refused,  // a command the engine does not serve; nothing after the header was read
    address_refused,  // an address type other than IPv4 and domain; its address was not read
    timed_out,        // the whole request did not arrive in time
};

struct Socks5Request {
    std::uint8_t command = 0;
    std::uint8_t address_type = 0;
    std::string domain;   // a domain target, as sent (not yet checked)
    std::string address;  // an IPv4 target as dotted text
    int port = 0;
};

struct Socks5RequestRead {
    Socks5RequestEnd end = Socks5RequestEnd::not_socks5;
    Socks5Request request;  // command and address type once the header was read
};

// Bit of a command in the `served_commands` mask.
constexpr unsigned socks5_command_bit(std::uint8_t command) { return 1U << (command & 0x1F); }

// Reads the greeting, answers "no authentication" (05 FF to a greeting that
// offers no method) and reads the request. Commands outside `served_commands`
// end the read right after the request header. Throws asio::error::eof when
// the client ends the stream early.
asio::awaitable<Socks5RequestRead> socks5_read_request(BufferedStream& stream, unsigned served_commands);

// The same within `limit`: a client that has not sent its whole request by
// then (one that connects and idles, or trickles) ends as `timed_out`, and
// the caller closes it without a word.
asio::awaitable<Socks5RequestRead> socks5_read_request_within(BufferedStream& stream, unsigned served_commands,
                                                              std::chrono::steady_clock::duration limit);

}  // namespace brinova
