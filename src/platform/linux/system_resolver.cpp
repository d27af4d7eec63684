/*
 * Turns a host into IPv4 addresses as dotted text; one that already is a dotted address is
 * answered without a lookup. Failures are thrown as std::system_error, those of the resolver in a
 * category of their own, which lets is_name_not_found tell a name without an address from a lookup
 * that broke down.
 */
#include "platform/system_resolver.h"

#include "platform/dotted_quad.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace brinova::platform {

namespace {

class ResolverCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "getaddrinfo"; }
    std::string message(int code) const override { return ::gai_strerror(code); }
};

}  // namespace

const std::error_category& resolver_error_category()
{
    // Error categories compare by address, so everyone must get this one object.
    static const ResolverCategory category;
    return category;
}

bool is_name_not_found(const std::error_code& error)
{
    // EAI_* numbers have a meaning only in this category; the same value in another is a different
    // error.
    if (error.category() != resolver_error_category())
        return false;
    switch (error.value()) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return true;
    default:
        return false;
    }
}

std::vector<std::string> resolve_ipv4_stream_addresses(const std::string& host)
{
    if (const auto quad = parse_dotted_decimal(host)) {
        const auto& b = *quad;
        return {std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3])};
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // With no socket type set, getaddrinfo would list an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // EAI_SYSTEM only says that the cause is in errno, so that is thrown instead, and
    // is_name_not_found answers false for it.
    if (rc == EAI_SYSTEM)
        throw std::system_error(errno, std::system_category(), "getaddrinfo");
    if (rc != 0)
        throw std::system_error(rc, resolver_error_category());
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    std::vector<std::string> out;
    for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
        if (it->ai_family != AF_INET || it->ai_addr == nullptr)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr)
            out.emplace_back(text);
    }
    return out;
}

}  // namespace brinova::platform
