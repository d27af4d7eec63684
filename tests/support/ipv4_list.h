#pragma once

#include "platform/dns_servers.h"

#include <asio/ip/address_v4.hpp>

#include <algorithm>
#include <string>

namespace brinova::test {

// Addresses from their dotted texts separated by commas ("10.0.0.2, 10.0.0.3";
// "" gives none), for the records tests build. A text that is no IPv4 address throws.
inline platform::Ipv4List ipv4s(const std::string& texts)
{
    platform::Ipv4List out;
    std::string::size_type start = 0;
    while (start <= texts.size()) {
        const auto comma = std::min(texts.find(',', start), texts.size());
        const std::string piece = texts.substr(start, comma - start);
        const auto first = piece.find_first_not_of(' ');
        if (first != std::string::npos)
            out.push_back(asio::ip::make_address_v4(piece.substr(first, piece.find_last_not_of(' ') - first + 1)));
        start = comma + 1;
    }
    return out;
}

}  // namespace brinova::test
