#include "proxy_worker/socks5_request.h"

#include "proxy_worker/socks5_protocol.h"

namespace brinova {

asio::awaitable<bool> socks5_accept_greeting(BufferedStream& stream)
{
    const std::string greeting = co_await stream.read_exactly(2);
    if (static_cast<std::uint8_t>(greeting[0]) != SOCKS5_VERSION)
        co_return false;
    (void)co_await stream.read_exactly(static_cast<std::uint8_t>(greeting[1]));
    co_await stream.write_all({reinterpret_cast<const char*>(SOCKS5_METHOD_NO_AUTH.data()), SOCKS5_METHOD_NO_AUTH.size()});
    co_return true;
}

asio::awaitable<std::optional<Socks5Header>> socks5_read_header(BufferedStream& stream)
{
    const std::string header = co_await stream.read_exactly(4);
    std::optional<Socks5Header> out;
    if (static_cast<std::uint8_t>(header[0]) == SOCKS5_VERSION)
        out = Socks5Header{static_cast<std::uint8_t>(header[1]), static_cast<std::uint8_t>(header[3])};
    co_return out;
}

asio::awaitable<std::optional<Socks5Address>> socks5_read_address(BufferedStream& stream, std::uint8_t address_type)
{
    std::optional<Socks5Address> out;
    if (address_type == SOCKS5_ATYP_IPV4) {
        const std::string raw = co_await stream.read_exactly(4);
        out.emplace();
        out->address = socks5_ipv4_text(reinterpret_cast<const std::uint8_t*>(raw.data()));
    } else if (address_type == SOCKS5_ATYP_DOMAIN) {
        const std::string length = co_await stream.read_exactly(1);
        std::string name = co_await stream.read_exactly(static_cast<std::uint8_t>(length[0]));
        out.emplace();
        out->domain = std::move(name);
    }
    co_return out;
}

asio::awaitable<int> socks5_read_port(BufferedStream& stream)
{
    const std::string bytes = co_await stream.read_exactly(2);
    co_return socks5_port(reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

}  // namespace brinova
