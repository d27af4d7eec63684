/*
 * Passes text to the platform's dotted-decimal parser and returns its bytes as an Asio address, or
 * nothing on failure.
 */
#include "proxy_worker/ipv4_text.h"

#include "platform/dotted_quad.h"

namespace brinova {

std::optional<asio::ip::address_v4> parse_dotted_decimal_ipv4(std::string_view text)
{
    const auto bytes = platform::parse_dotted_decimal(text);
    if (!bytes)
        return std::nullopt;
    return asio::ip::address_v4(*bytes);
}

}  // namespace brinova
