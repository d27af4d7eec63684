/*
 * Each datagram that reaches the bound socket is recorded, turned into a reply built from the
 * query's own header and question, and sent back, unless the chosen behaviour alters or withholds
 * it. The constructors bind or adopt the socket, start() launches the receive loop as a coroutine,
 * and the destructor ends that loop by closing the socket. Both sides share one State without
 * locks, so names, behaviour and queries must not be touched while the executor's thread may be
 * using them.
 */
#include "support/scripted_dns_responder.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cctype>

namespace brinova::test {

namespace {

void put16(std::vector<std::uint8_t>& out, unsigned v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// The question's name as dotted lower-case text, and the offset after the
// question; nullopt-like empty name when the query is malformed.
bool read_question(const std::vector<std::uint8_t>& q, std::string& name, size_t& end)
{
    size_t at = 12;
    name.clear();
    while (at < q.size() && q[at] != 0) {
        const size_t len = q[at];
        // A label length above 63 would be a compression pointer or a reserved form, so it is
        // refused.
        if (len > 63 || at + 1 + len > q.size())
            return false;
        if (!name.empty())
            name += '.';
        for (size_t i = 0; i < len; ++i)
            name += static_cast<char>(std::tolower(q[at + 1 + i]));
        at += 1 + len;
    }
    // The 5 bytes are the terminating zero, the type and the class. For "a.b" the zero sits at 16,
    // so the query needs at least 21 bytes and end becomes 21.
    if (at + 5 > q.size())
        return false;
    end = at + 5;
    return true;
}

// The references point into the State that keep_alive owns, so they stay valid even if the
// responder is destroyed while a receive is pending.
asio::awaitable<void> serve(std::shared_ptr<void> keep_alive, asio::ip::udp::socket& socket,
                            const std::map<std::string, std::string>& names,
                            const ScriptedDnsResponder::Behaviour& behaviour,
                            std::vector<std::vector<std::uint8_t>>& queries)
{
    std::array<std::uint8_t, 1500> buf{};
    for (;;) {
        asio::ip::udp::endpoint peer;
        const size_t n = co_await socket.async_receive_from(asio::buffer(buf), peer, asio::use_awaitable);
        std::vector<std::uint8_t> query(buf.begin(), buf.begin() + static_cast<long>(n));
        // Recorded before any filtering, so silent mode and malformed queries show up in queries()
        // too.
        queries.push_back(query);
        if (behaviour == ScriptedDnsResponder::Behaviour::silent)
            continue;
        auto reply = ScriptedDnsResponder::build_answer(query, names);
        if (reply.empty())
            continue;
        // Only the low ID byte changes; 0xFF wraps to 0x00 without a carry, which still differs
        // from the query's ID.
        if (behaviour == ScriptedDnsResponder::Behaviour::wrong_id)
            reply[1] = static_cast<std::uint8_t>(reply[1] + 1);
        if (behaviour == ScriptedDnsResponder::Behaviour::foreign_sender) {
            asio::ip::udp::socket other(socket.get_executor(), asio::ip::udp::endpoint(socket.local_endpoint().address(), 0));
            co_await other.async_send_to(asio::buffer(reply), peer, asio::use_awaitable);
        } else {
            co_await socket.async_send_to(asio::buffer(reply), peer, asio::use_awaitable);
        }
    }
}

}  // namespace

ScriptedDnsResponder::ScriptedDnsResponder(const asio::any_io_executor& executor, const std::string& ip)
    : _state(std::make_shared<State>(
          asio::ip::udp::socket(executor, asio::ip::udp::endpoint(asio::ip::make_address_v4(ip), 0))))
{
    _state->port = _state->socket.local_endpoint().port();
}

// bound_fd must be an IPv4 UDP socket that is already bound; the responder takes it over and
// closes it.
ScriptedDnsResponder::ScriptedDnsResponder(const asio::any_io_executor& executor,
                                           asio::ip::udp::socket::native_handle_type bound_fd)
    : _state(std::make_shared<State>(asio::ip::udp::socket(executor, asio::ip::udp::v4(), bound_fd)))
{
    _state->port = _state->socket.local_endpoint().port();
}

ScriptedDnsResponder::~ScriptedDnsResponder()
{
    // Closing aborts the pending receive, whose exception ends serve(); the detached spawn
    // discards it.
    asio::error_code ignored;
    _state->socket.close(ignored);
}

void ScriptedDnsResponder::start()
{
    auto state = _state;
    asio::co_spawn(state->socket.get_executor(),
                   serve(state, state->socket, state->names, state->behaviour, state->queries), asio::detached);
}

std::vector<std::uint8_t> ScriptedDnsResponder::build_answer(const std::vector<std::uint8_t>& query,
                                                             const std::map<std::string, std::string>& names)
{
    std::string name;
    size_t question_end = 0;
    if (query.size() < 12 || !read_question(query, name, question_end))
        return {};
    // Names were lower-cased while parsing, so keys must be lower case without a trailing dot to
    // match.
    const auto found = names.find(name);
    std::vector<std::uint8_t> reply(query.begin(), query.begin() + static_cast<long>(question_end));
    reply[2] = 0x81;                                  // QR, RD
    reply[3] = found == names.end() ? 0x83 : 0x80;    // RA, RCODE 3 when unknown
    reply[6] = 0;
    reply[7] = found == names.end() ? 0 : 2;          // ANCOUNT
    // Whatever followed the question, such as an EDNS record, was not copied, so the authority and
    // additional counts must be zero.
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (found == names.end())
        return reply;
    // A CNAME that points back at the question's name, then the A record.
    reply.insert(reply.end(), {0xC0, 0x0C});
    // 0xC00C points to offset 12, where the question's name starts. Type 5, class 1, a TTL of 60
    // seconds and 2 data bytes follow.
    put16(reply, 5);
    put16(reply, 1);
    reply.insert(reply.end(), {0, 0, 0, 60});
    put16(reply, 2);
    reply.insert(reply.end(), {0xC0, 0x0C});
    reply.insert(reply.end(), {0xC0, 0x0C});
    put16(reply, 1);
    put16(reply, 1);
    reply.insert(reply.end(), {0, 0, 0, 60});
    put16(reply, 4);
    const auto bytes = asio::ip::make_address_v4(found->second).to_bytes();
    reply.insert(reply.end(), bytes.begin(), bytes.end());
    return reply;
}

}  // namespace brinova::test
