/*
 * Takes a client through the opening of a SOCKS5 connection in wire order: greeting, method
 * answer, request header, address, port. The result carries an end value saying where the read
 * stopped, and the answer to the request itself is left to the caller. The timed variant runs the
 * same read with a timer armed beside it: on expiry the timer cancels the socket, the pending read
 * throws, and that error becomes a timed-out result.
 */
#include "proxy_worker/socks5_request.h"

#include "proxy_worker/socks5_protocol.h"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <system_error>

namespace brinova {

asio::awaitable<Socks5RequestRead> socks5_read_request(BufferedStream& stream, unsigned served_commands)
{
    // `out` starts as `not_socks5`, so the version check below can return it untouched.
    Socks5RequestRead out;
    const std::string greeting = co_await stream.read_exactly(2);
    if (static_cast<std::uint8_t>(greeting[0]) != SOCKS5_VERSION)
        co_return out;
    // A count of the method bytes that follow. For the greeting 05 02 00 02 it is 2, and those two
    // bytes must leave the stream before the request header can be read.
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
    // The bit helper keeps only the low five bits of the command, so 0x21 would share the bit of
    // 0x01. The upper bound refuses such aliases.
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
    // Reading stops exactly after the port. Anything the client sent ahead stays in the stream for
    // the relay.
    const std::string port = co_await stream.read_exactly(2);
    request.port = socks5_port(reinterpret_cast<const std::uint8_t*>(port.data()));
    out.end = Socks5RequestEnd::complete;
    co_return out;
}

namespace {

// Cancels what the client's socket is waiting for once `limit` has passed. A
// plain timer, not a second coroutine: an idle client costs little.
class HandshakeDeadline {
public:
    HandshakeDeadline(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit)
        : _timer(socket.get_executor(), limit), _state(std::make_shared<State>())
    {
        _state->socket = &socket;
        _timer.async_wait([state = _state](const std::error_code& ec) {
            // Disarmed: the session has moved on, or has gone with its socket.
            if (ec || !state->armed)
                return;
            // Set before the cancel, so that the read woken by it finds the reason already
            // recorded.
            state->expired = true;
            std::error_code ignored;
            state->socket->cancel(ignored);
        });
    }
    ~HandshakeDeadline()
    {
        // Cancelling cannot recall a handler already queued with success. The flag stops that one
        // before it uses the socket pointer, and the shared state keeps the flag alive after this
        // object is gone.
        _state->armed = false;
        _timer.cancel();
    }
    HandshakeDeadline(const HandshakeDeadline&) = delete;
    HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

    bool expired() const { return _state->expired; }

private:
    struct State {
        asio::ip::tcp::socket* socket = nullptr;
        bool armed = true;
        bool expired = false;
    };
    asio::steady_timer _timer;
    std::shared_ptr<State> _state;
};

}  // namespace

asio::awaitable<Socks5RequestRead> socks5_read_request_within(BufferedStream& stream, unsigned served_commands,
                                                              std::chrono::steady_clock::duration limit)
{
    const HandshakeDeadline deadline(stream.socket(), limit);
    try {
        Socks5RequestRead read = co_await socks5_read_request(stream, served_commands);
        co_return read;
    } catch (const std::system_error&) {
        // Only an error after expiry counts as lateness; an early end of stream, for example, goes
        // on to the caller.
        if (!deadline.expired())
            throw;
    }
    Socks5RequestRead late;
    late.end = Socks5RequestEnd::timed_out;
    co_return late;
}

}  // namespace brinova
