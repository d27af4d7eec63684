// DNS over UDP and TCP against small servers on loopback (the transport's port
// is pointed at the test servers' ports).
#include "proxy_worker/dns_test_servers.h"

#include "proxy_worker/dns_transport.h"
#include "utils/dns_error.h"

#include <gtest/gtest.h>

#include <asio/use_future.hpp>

using namespace dns_test;
using brinova::DnsTransport;
using brinova::SelectedNic;
using brinova::ResolverSocketSet;

namespace {

SelectedNic loopback_nic()
{
    SelectedNic nic;
    nic.name = "lo-test";
    nic.ip = "127.0.0.1";
    nic.if_index = 0U;
    return nic;
}

// "ok <address>" or "<kind>: <message>".
template <class T>
std::string outcome(asio::io_context& loop, asio::awaitable<T> task)
{
    // The future carries either the result or the exception; nothing runs until the loop does.
    auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
    // A loop that has run out of work stays stopped, and a second run() would return at once.
    // Tests that call this twice on one loop depend on the restart.
    loop.restart();
    // Returns only when no work is left on the loop, so the future is ready and get() does not
    // block.
    loop.run();
    try {
        return "ok " + future.get();
    } catch (...) {
        const auto failure = std::current_exception();
        return brinova::failure_kind_name(failure) + ": " + brinova::failure_message(failure);
    }
}

// Changes the low byte of the message id, which fills the first two bytes. The addition wraps, so
// 0xFF plus 1 becomes 0x00 and still differs.
DnsBytes with_id(DnsBytes reply, int delta)
{
    reply[1] = static_cast<std::uint8_t>(reply[1] + delta);
    return reply;
}

}  // namespace

TEST(DnsTransport, UdpExchangeTakesTheFirstDatagramFromTheServerOnly)
{
    struct Case {
        const char* what;
        std::function<std::vector<UdpDnsServer::Reply>(const DnsBytes&)> replies;
        std::string expected;
    };
    const Case cases[] = {
        {"answer", [](const DnsBytes& q) { return std::vector<UdpDnsServer::Reply>{{0, a_reply(q, "192.0.2.1")}}; },
         "ok 192.0.2.1"},
        {"another id fails at once, the right reply that follows is not awaited",
         [](const DnsBytes& q) {
             // The wrong id comes first and the right reply 50 ms later; expecting a failure
             // proves that the exchange ended on the first one.
             return std::vector<UdpDnsServer::Reply>{{0, with_id(a_reply(q, "192.0.2.1"), 1)},
                                                     {0.05, a_reply(q, "192.0.2.2")}};
         },
         "malformed_answer: mismatched dns response"},
        {"a datagram from another port is dropped",
         [](const DnsBytes& q) {
             return std::vector<UdpDnsServer::Reply>{{0, a_reply(q, "192.0.2.66"), true},
                                                     {0.05, a_reply(q, "192.0.2.3")}};
         },
         "ok 192.0.2.3"},
        {"only a foreign datagram: time-out",
         [](const DnsBytes& q) { return std::vector<UdpDnsServer::Reply>{{0, a_reply(q, "192.0.2.66"), true}}; },
         "timeout: "},
        {"no reply: time-out", [](const DnsBytes&) { return std::vector<UdpDnsServer::Reply>{}; }, "timeout: "},
        // A cut-short answer is never used: the resolver asks over TCP next.
        {"truncated reply without an A record",
         [](const DnsBytes& q) { return std::vector<UdpDnsServer::Reply>{{0, a_reply(q, {}, 0x8380)}}; },
         "malformed_answer: truncated dns response"},
        {"truncated reply with an A record",
         [](const DnsBytes& q) { return std::vector<UdpDnsServer::Reply>{{0, a_reply(q, {"192.0.2.7"}, 0x8380)}}; },
         "malformed_answer: truncated dns response"},
        {"fake-range answer", [](const DnsBytes& q) {
             return std::vector<UdpDnsServer::Reply>{{0, a_reply(q, "198.18.0.1")}};
         }, "malformed_answer: no A record"},
    };
    for (const auto& c : cases) {
        // A new server for each case, so its log holds the queries of that case alone.
        UdpDnsServer server("127.0.0.1", 0, c.replies);
        ResolverSocketSet sockets;
        DnsTransport transport(sockets, server.port());
        asio::io_context loop;
        EXPECT_EQ(outcome(loop, transport._query_dns_udp("www.example.org", loopback_nic(), "127.0.0.1")), c.expected)
            << c.what;
        // The query must take its socket out of the set on success and on each kind of failure.
        EXPECT_EQ(sockets.size(), 0U) << c.what;
        // Exactly one entry also shows that the transport did not ask again by itself.
        EXPECT_EQ(server.queries().entries(), std::vector<std::string>{"www.example.org"}) << c.what;
    }
}

TEST(DnsTransport, TcpExchangeFramingLimitsAndSlowOrClosingServers)
{
    struct Case {
        const char* what;
        std::function<Script(const DnsBytes&)> script;
        std::string expected;
    };
    // Stretches a valid reply to an exact size, so that the two cases on either side of the 4096
    // limit differ only in length.
    const auto padded = [](const DnsBytes& q, std::size_t size) {
        DnsBytes reply = a_reply(q, "192.0.2.9");
        reply.resize(size, 0);  // trailing bytes after the answer are never read
        return reply;
    };
    const Case cases[] = {
        {"answer", [](const DnsBytes& q) { return Script{{0, tcp_framed(a_reply(q, "192.0.2.4"))}}; }, "ok 192.0.2.4"},
        {"length 4096 is accepted",
         [&](const DnsBytes& q) { return Script{{0, tcp_framed(padded(q, 4096))}}; }, "ok 192.0.2.9"},
        {"length 4097 is refused",
         [&](const DnsBytes& q) { return Script{{0, tcp_framed(padded(q, 4097))}}; },
         "malformed_answer: bad dns tcp length=4097"},
        {"length 0 is refused", [](const DnsBytes&) { return Script{{0, std::string(2, '\0')}}; },
         "malformed_answer: bad dns tcp length=0"},
        {"prefix, then the server closes",
         [](const DnsBytes& q) { return Script{{0, tcp_framed(a_reply(q, "192.0.2.4")).substr(0, 2)}}; },
         "connection_reset: dns tcp closed"},
        {"second prefix byte after the deadline but within the last chunk's minimum",
         [](const DnsBytes& q) {
             // The prefix bytes leave at about 0.75 s and 0.84 s, and the message follows at once.
             const std::string framed = tcp_framed(a_reply(q, "192.0.2.5"));
             return Script{{0.75, framed.substr(0, 1)}, {0.09, framed.substr(1, 1)}, {0, framed.substr(2)}};
         },
         "ok 192.0.2.5"},
        {"a server that trickles the message cannot hold the exchange",
         [](const DnsBytes& q) {
             // The reply to Example.COM is 45 bytes: 12 of header, 17 of question and 16 of
             // answer. At 0.06 s a byte it takes about 2.7 s, although no single pause is long.
             const std::string framed = tcp_framed(a_reply(q, "192.0.2.6"));
             Script script{{0, framed.substr(0, 2)}};
             for (std::size_t i = 2; i < framed.size(); ++i)
                 script.push_back({0.06, framed.substr(i, 1)});
             return script;
         },
         "timeout: "},
        {"silent server", [](const DnsBytes&) { return Script{{3.0, ""}}; }, "timeout: "},
    };
    for (const auto& c : cases) {
        // Destroying the server at the end of each round abandons its script, so the silent case
        // does not cost the full three seconds.
        TcpDnsServer server("127.0.0.1", 0, c.script);
        ResolverSocketSet sockets;
        DnsTransport transport(sockets, server.port());
        asio::io_context loop;
        EXPECT_EQ(outcome(loop, transport._query_dns_tcp("Example.COM.", loopback_nic(), "127.0.0.1")), c.expected)
            << c.what;
        EXPECT_EQ(sockets.size(), 0U) << c.what;
        // The closing dot of the name is not sent as a label, and the letters keep their case.
        EXPECT_EQ(server.queries().entries(), std::vector<std::string>{"Example.COM"}) << c.what;
    }
}

TEST(DnsTransport, RefusedConnectAndRefusedDomainSendNothing)
{
    asio::io_context loop;
    // A bound but not listening port refuses the connect.
    asio::ip::tcp::socket placeholder(loop, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    ResolverSocketSet sockets;
    DnsTransport transport(sockets, placeholder.local_endpoint().port());
    // Searching backwards from position 0 tests for a prefix; the rest of the message is left
    // open.
    EXPECT_EQ(outcome(loop, transport._query_dns_tcp("example.org", loopback_nic(), "127.0.0.1")).rfind("connection_refused: ", 0),
              0U);

    UdpDnsServer server("127.0.0.1", 0, [](const DnsBytes& q) {
        return std::vector<UdpDnsServer::Reply>{{0, a_reply(q, "192.0.2.1")}};
    });
    DnsTransport to_server(sockets, server.port());
    // The empty label between the dots makes the name invalid, so the query has to fail before a
    // datagram leaves, as the empty log below confirms.
    EXPECT_EQ(outcome(loop, to_server._query_dns_udp("a..b", loopback_nic(), "127.0.0.1")).rfind("idna_error: ", 0),
              0U);
    EXPECT_EQ(server.queries().size(), 0U);
    EXPECT_EQ(sockets.size(), 0U);
}

TEST(DnsTransport, ServerAddressWithLeadingZerosIsReadAsDecimal)
{
    // "0127.000.000.001" is 127.0.0.1 read as decimal; read as octal it would be 87.0.0.1.
    UdpDnsServer server("127.0.0.1", 0, [](const DnsBytes& q) {
        return std::vector<UdpDnsServer::Reply>{{0, a_reply(q, "192.0.2.1")}};
    });
    ResolverSocketSet sockets;
    DnsTransport transport(sockets, server.port());
    asio::io_context loop;
    EXPECT_EQ(outcome(loop, transport._query_dns_udp("zeros.test", loopback_nic(), "0127.000.000.001")), "ok 192.0.2.1");
    EXPECT_EQ(server.queries().size(), 1U);
}

TEST(DnsTransport, TeardownClosesAWaitingQueryWhichThenLeavesTheSet)
{
    // Accepts and reads the query, then stays silent far longer than the teardown delay, so the
    // TCP query is waiting when its socket is closed.
    TcpDnsServer server("127.0.0.1", 0, [](const DnsBytes&) { return Script{{5.0, ""}}; });
    UdpDnsServer quiet("127.0.0.1", 0, [](const DnsBytes&) { return std::vector<UdpDnsServer::Reply>{}; });
    ResolverSocketSet sockets;
    DnsTransport tcp(sockets, server.port());
    DnsTransport udp(sockets, quiet.port());
    asio::io_context loop;
    // Both queries are only queued here and run side by side once loop.run() starts.
    auto tcp_result = asio::co_spawn(loop, tcp._query_dns_tcp("example.org", loopback_nic(), "127.0.0.1"), asio::use_future);
    auto udp_result = asio::co_spawn(loop, udp._query_dns_udp("example.org", loopback_nic(), "127.0.0.1"), asio::use_future);
    std::size_t open_while_waiting = 0;
    asio::steady_timer teardown(loop, std::chrono::milliseconds(200));
    // Notes the count before closing, to prove that both sockets were really open at that moment.
    // The 200 ms must end before either query times out by itself.
    teardown.async_wait([&](const asio::error_code&) {
        open_while_waiting = sockets.size();
        sockets.close_all();
    });
    // Returns only after both queries have ended, so a query that missed the close would keep the
    // test waiting longer.
    loop.run();
    EXPECT_EQ(open_while_waiting, 2U);
    // Only the failure matters here, not its kind.
    EXPECT_ANY_THROW(tcp_result.get());
    EXPECT_ANY_THROW(udp_result.get());
    EXPECT_EQ(sockets.size(), 0U);
}

TEST(DnsTransport, PinnedUdpSocketIsBoundToTheAdapterAddressOrFails)
{
    asio::io_context loop;
    struct Case {
        std::string ip;
        std::string local_address;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"", "0.0.0.0"},            // pinned, not bound
    };
    for (const auto& c : cases) {
        SelectedNic nic = loopback_nic();
        nic.ip = c.ip;
        // Called directly, without a transport or a query, to look at the socket's local address.
        auto socket = DnsTransport::_create_bound_udp_socket(loop.get_executor(), nic);
        EXPECT_TRUE(socket.is_open()) << c.ip;
        EXPECT_EQ(socket.local_endpoint().address().to_string(), c.local_address) << c.ip;
    }
    // An address the machine does not hold: the adapter has lost it, a link
    // failure, as for the engines' connects.
    SelectedNic gone = loopback_nic();
    // Belongs to a range reserved for documentation, so no adapter should hold it.
    gone.ip = "192.0.2.77";
    try {
        DnsTransport::_create_bound_udp_socket(loop.get_executor(), gone);
        ADD_FAILURE() << "a socket was made without its address";
    } catch (const std::system_error& e) {
        // Compares with the portable condition, so the platform's own error number does not
        // matter.
        EXPECT_EQ(e.code(), std::errc::address_not_available) << e.what();
    }
    SelectedNic missing = loopback_nic();
    missing.if_index = 999999U;  // no such interface: the pin fails and the error propagates
    // The address is valid here and only the interface index is wrong, so the failure can be put
    // down to the pin.
    EXPECT_THROW(DnsTransport::_create_bound_udp_socket(loop.get_executor(), missing), std::system_error);
}
