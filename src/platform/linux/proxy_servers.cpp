/*
 * Converts between the one-line proxy server text and an array of endpoints indexed as kKinds.
 * parse scans the whole text once for each kind, so the parts may come in any order and unknown
 * prefixes are ignored, while format writes the set kinds back in fixed order.
 */
#include "platform/linux/proxy_servers.h"

namespace brinova::platform::proxy_servers {

std::optional<Endpoints> parse(const std::string& server, std::string* error)
{
    Endpoints out;
    for (size_t k = 0; k < kKinds.size(); ++k) {
        const std::string prefix = std::string(kKinds[k]) + "=";
        size_t pos = 0;
        while (pos <= server.size()) {
            const size_t end = std::min(server.find(';', pos), server.size());
            const std::string part = server.substr(pos, end - pos);
            // The prefix includes the "=", so "http=" does not match a part starting with
            // "https=". If a kind is repeated, the last part wins.
            if (part.compare(0, prefix.size(), prefix) == 0) {
                const std::string addr = part.substr(prefix.size());
                // Splitting at the last colon turns "[::1]:8080" into host "[::1]" and port
                // "8080". Without a colon the whole text is the host and the port becomes "0".
                const size_t colon = addr.rfind(':');
                out[k].host = addr.substr(0, colon);
                out[k].port = colon == std::string::npos ? "0" : addr.substr(colon + 1);
            }
            pos = end + 1;
        }
        const std::string& port = out[k].port;
        if (!out[k].host.empty() &&
            (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5)) {
            if (error)
                *error = "invalid proxy port in " + server;
            return std::nullopt;
        }
        if (out[k].host.empty())
            out[k].port.assign(1, '0');  // not = "0": g++ 12 warns of a false overlap there
    }
    return out;
}

std::string format(const Endpoints& endpoints)
{
    std::string out;
    for (size_t k = 0; k < kKinds.size(); ++k) {
        if (endpoints[k].host.empty())
            continue;
        if (!out.empty())
            out += ";";
        out += std::string(kKinds[k]) + "=" + endpoints[k].host + ":" + endpoints[k].port;
    }
    return out;
}

}  // namespace brinova::platform::proxy_servers
