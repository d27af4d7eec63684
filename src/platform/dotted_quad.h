#pragma once

#include <asio/ip/address_v4.hpp>

#include <array>
#include <optional>
#include <string_view>

namespace brinova::platform {

// IPv4 text as the whole program reads it: four dot-separated runs of the
// digits 0 to 9 and nothing else (no blank, sign, hexadecimal or shortened
// form). Callers that judge an address by other rules read its parts here.
struct DottedQuad {
    std::array<unsigned, 4> parts{};  // each part's value; a value past 999 reads as 1000
    bool leading_zero = false;        // some part of two or more digits begins with "0"

    // Every part is at most 255.
    bool in_range() const;
    // The address when every part is in range; a leading zero reads as
    // decimal ("010" is ten), never as octal.
    std::optional<asio::ip::address_v4> address() const;
};

// The parts of `text`, or nothing when it is not four runs of digits.
std::optional<DottedQuad> read_dotted_quad(std::string_view text);

// `text` as an address: four parts of 0..255, leading zeros read as decimal.
std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text);

// Whether `text` is an address written the one canonical way: four parts of
// 0..255 without leading zeros ("0" alone passes, "00" and "010" do not).
bool is_canonical_ipv4(std::string_view text);

}  // namespace brinova::platform
