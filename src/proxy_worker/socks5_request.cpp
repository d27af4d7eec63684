#include "proxy_worker/socks5_request.h"

#include "proxy_worker/socks5_protocol.h"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

namespace brinova {

asio::awaitable<Socks5RequestRead> socks5_read_request(BufferedStream& stream, unsigned served_commands)
{
    Socks5RequestRead out;
    const std::string greeting = co_await stream.read_exactly(2);
    if (static_cast<std::uint8_t>(greeting[0]) != SOCKS5_VERSION)
        co_return out;
    const auto methods = static_cast<std::uint8_t>(greeting[1]);
    if (methods == 0) {
        // Nothing offered, so nothing can be chosen.
        co_await stream.write_all(
            {reinterpret_cast<const char*>(SOCKS5_METHOD_NONE_ACCEPTABLE.data()), SOCKS5_METHOD_NONE_ACCEPTABLE.size()});
        out.end = Socks5RequestEnd::no_method;
        co_return out;
    }
    (void)co_await stream.read_exactly(methods);
    co_await stream.write_all({reinterpret_cast<const char*>(SOCKS5_METHOD_NO_AUTH.data()), SOCKS5_METHOD_NO_AUTH.size()});

    const std::string header = co_await stream.read_exactly(4);
    if (static_cast<std::uint8_t>(header[0]) != SOCKS5_VERSION) {
        out.end = Socks5RequestEnd::bad_version;
        co_return out;
    }
    Socks5Request& request = out.request;
    request.command = static_cast<std::uint8_t>(header[1]);
    request.address_type = static_cast<std::uint8_t>(header[3]);
    if ((served_commands & socks5_command_bit(request.command)) == 0 || request.command > 0x1F) {
        out.end = Socks5RequestEnd::command_refused;
        co_return out;
    }
    if (request.address_type == SOCKS5_ATYP_IPV4) {
        const std::string raw = co_await stream.read_exactly(4);
        request.address = socks5_ipv4_text(reinterpret_cast<const std::uint8_t*>(raw.data()));
    } else if (request.address_type == SOCKS5_ATYP_DOMAIN) {
        const std::string length = co_await stream.read_exactly(1);
        request.domain = co_await stream.read_exactly(static_cast<std::uint8_t>(length[0]));
    } else {
        out.end = Socks5RequestEnd::address_refused;
        co_return out;
    }
    const std::string port = co_await stream.read_exactly(2);
    request.port = socks5_port(reinterpret_cast<const std::uint8_t*>(port.data()));
    out.end = Socks5RequestEnd::complete;
    co_return out;
}

asio::awaitable<Socks5RequestRead> socks5_read_request_within(BufferedStream& stream, unsigned served_commands,
                                                              std::chrono::steady_clock::duration limit)
{
    // Whichever ends first: the read (with its result or its failure) or the
    // deadline, which cancels the read.
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, limit);
    auto [order, failure, read, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, socks5_read_request(stream, served_commands), asio::experimental::deferred),
            deadline.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) {
        if (timer_error)
            throw std::system_error(asio::error::operation_aborted);
        Socks5RequestRead late;
        late.end = Socks5RequestEnd::timed_out;
        co_return late;
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(read);
}

}  // namespace brinova
