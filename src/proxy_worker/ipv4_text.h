#pragma once

#include <asio/ip/address_v4.hpp>

#include <optional>
#include <string_view>

namespace brinova {

// Four dot-separated decimal numbers of 0..255, each made only of the digits
// 0 to 9. Leading zeros are read as decimal ("010" is ten), never as octal;
// no other notation (hex, fewer parts, blanks) is accepted.
std::optional<asio::ip::address_v4> parse_dotted_decimal_ipv4(std::string_view text);

}  // namespace brinova
