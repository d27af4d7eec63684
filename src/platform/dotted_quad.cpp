#include "platform/dotted_quad.h"

#include <algorithm>

namespace brinova::platform {

bool DottedQuad::in_range() const
{
    return std::all_of(parts.begin(), parts.end(), [](unsigned p) { return p <= 255; });
}

std::optional<asio::ip::address_v4> DottedQuad::address() const
{
    if (!in_range())
        return std::nullopt;
    // The range check above makes these narrowing casts lossless; without it 256 would turn into
    // 0.
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{static_cast<unsigned char>(parts[0]),
                                                                  static_cast<unsigned char>(parts[1]),
                                                                  static_cast<unsigned char>(parts[2]),
                                                                  static_cast<unsigned char>(parts[3])});
}

std::optional<DottedQuad> read_dotted_quad(std::string_view text)
{
    DottedQuad quad;
    std::size_t at = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.')
                return std::nullopt;
            ++at;
        }
        const std::size_t begin = at;
        unsigned value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Capped, so a long run of digits cannot overflow.
            value = std::min(value * 10 + static_cast<unsigned>(text[at] - '0'), 1000U);
            ++at;
        }
        // No digit was read, as in "1..2.3" or after a trailing dot.
        if (at == begin)
            return std::nullopt;
        // The length test lets a lone "0" pass as canonical.
        if (at - begin > 1 && text[begin] == '0')
            quad.leading_zero = true;
        quad.parts[part] = value;
    }
    // Refuses whatever follows the fourth part, such as a fifth part or a blank.
    if (at != text.size())
        return std::nullopt;
    return quad;
}

std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text)
{
    const auto quad = read_dotted_quad(text);
    return quad ? quad->address() : std::nullopt;
}

bool is_canonical_ipv4(std::string_view text)
{
    const auto quad = read_dotted_quad(text);
    return quad && quad->in_range() && !quad->leading_zero;
}

}  // namespace brinova::platform
