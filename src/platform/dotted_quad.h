#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace brinova::platform {

// Four dot-separated decimal numbers of 0..255, each made only of the digits
// 0 to 9. Leading zeros are read as decimal ("010" is ten), never as octal;
// no other notation (hex, fewer parts, blanks) is accepted.
std::optional<std::array<unsigned char, 4>> parse_dotted_decimal(std::string_view text);

}  // namespace brinova::platform
