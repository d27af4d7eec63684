#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brinova {

// The part of SOCKS5 that the engines speak: no authentication, CONNECT (and
// UDP ASSOCIATE in the outbound pool), IPv4 and domain targets.

inline constexpr std::array<std::uint8_t, 2> SOCKS5_METHOD_NO_AUTH = {0x05, 0x00};
inline constexpr std::array<std::uint8_t, 10> SOCKS5_REPLY_SUCCESS = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> SOCKS5_REPLY_REFUSED = {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> SOCKS5_REPLY_COMMAND_NOT_SUPPORTED = {0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
// A requested name that could not be resolved.
inline constexpr std::array<std::uint8_t, 10> SOCKS5_REPLY_HOST_UNREACHABLE = {0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
// The answer to a greeting that offers no method at all.
inline constexpr std::array<std::uint8_t, 2> SOCKS5_METHOD_NONE_ACCEPTABLE = {0x05, 0xFF};

inline constexpr std::uint8_t SOCKS5_VERSION = 0x05;
inline constexpr std::uint8_t SOCKS5_CMD_CONNECT = 0x01;
inline constexpr std::uint8_t SOCKS5_CMD_UDP_ASSOCIATE = 0x03;
inline constexpr std::uint8_t SOCKS5_ATYP_IPV4 = 0x01;
inline constexpr std::uint8_t SOCKS5_ATYP_DOMAIN = 0x03;

// Dotted-quad text of four address bytes.
std::string socks5_ipv4_text(const std::uint8_t* bytes);

// The port of the two bytes DST.PORT (big-endian).
inline int socks5_port(const std::uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

enum class DomainCheck {
    ok,
    not_utf8,  // not valid UTF-8 (strict): a connection error
    unusable,  // no host name a resolver could be asked for: a failed lookup
};

// The one check of a requested name that both engines make before any resolver
// (the system's or one through an adapter) sees it. Unusable: empty once the
// trailing dots are gone, a control character (NUL included), an empty or
// over-long label, or more than 253 octets in its DNS form.
DomainCheck check_socks5_domain(std::string_view name);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_strict_utf8(std::string_view text);

}  // namespace brinova
