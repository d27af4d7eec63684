#include "platform/dotted_quad.h"

#include <algorithm>

namespace brinova::platform {

std::optional<std::array<unsigned char, 4>> parse_dotted_decimal(std::string_view text)
{
    std::array<unsigned char, 4> bytes{};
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
            value = std::min(value * 10 + static_cast<unsigned>(text[at] - '0'), 1000U);
            ++at;
        }
        if (at == begin || value > 255)
            return std::nullopt;
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (at != text.size())
        return std::nullopt;
    return bytes;
}

}  // namespace brinova::platform
