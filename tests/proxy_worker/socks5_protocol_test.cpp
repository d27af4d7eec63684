/*
 * Checks the SOCKS5 pieces first on plain bytes and then over a real loopback connection. Domain
 * names are sorted into usable, unusable and not UTF-8, and address and port bytes become text and
 * numbers. For the request reader, read_request plays the client, runs the coroutine until it
 * finishes and returns how it ended, what the client got back and how long it took. The table test
 * compares these three, so a case that waits where it could decide at once fails on time alone.
 */
#include "proxy_worker/socks5_protocol.h"
#include "proxy_worker/socks5_request.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <string>

using namespace brinova;

TEST(Socks5Protocol, DomainNamesThatMayReachTheResolver)
{
    struct Case {
        // A std::string rather than a char pointer, because some names carry NUL bytes and need
        // their explicit length.
        std::string name;
        DomainCheck expected;
    };
    const Case cases[] = {
        {"example.com", DomainCheck::ok},
        {"b\xc3\xbc" "cher.example", DomainCheck::ok},          // UTF-8 "ü"
        {"\xe4\xbe\x8b\xe5\xad\x90.test", DomainCheck::ok},     // CJK
        {"", DomainCheck::unusable},
        {std::string("evil.test\0.example.com", 22), DomainCheck::unusable},
        {std::string(1, '\0'), DomainCheck::unusable},
        {"caf\xe9.test", DomainCheck::not_utf8},                 // Latin-1 byte
        {"\xc0\xae.test", DomainCheck::not_utf8},                // overlong "."
        {"\xed\xa0\x80.test", DomainCheck::not_utf8},            // surrogate
        {"\xf4\x90\x80\x80", DomainCheck::not_utf8},             // above U+10FFFF
        {"abc\xe4\xbe", DomainCheck::not_utf8},                  // cut short
        // Names no resolver may be asked for: the same for both engines.
        {"example.com.", DomainCheck::ok},
        {std::string(255, '.'), DomainCheck::unusable},
        {".", DomainCheck::unusable},
        {"a..example", DomainCheck::unusable},
        {".example", DomainCheck::unusable},
        {std::string(64, 'a') + ".example", DomainCheck::unusable},
        {std::string(63, 'a') + ".example", DomainCheck::ok},
        {"evil.test\r\n[DNS] forged", DomainCheck::unusable},
        {"tab\there.example", DomainCheck::unusable},
        {"del\x7f.example", DomainCheck::unusable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_socks5_domain(c.name), c.expected) << c.name;

    // 253 octets in all is the most a query carries.
    std::string longest;
    // A label of 63 letters and its dot take 64 octets: three fit and make 192, a fourth would
    // make 256, so the last label gets the remaining 61.
    while (longest.size() + 64 <= 253)
        longest += std::string(63, 'b') + ".";
    longest += std::string(253 - longest.size(), 'c');
    ASSERT_EQ(longest.size(), 253U);
    EXPECT_EQ(check_socks5_domain(longest), DomainCheck::ok);
    // The last label is now 62 letters, still under the label limit of 63, so only the total of
    // 254 can make this name unusable.
    EXPECT_EQ(check_socks5_domain(longest + "c"), DomainCheck::unusable);
}

TEST(Socks5Protocol, AddressAndPortBytes)
{
    const std::uint8_t addr[] = {127, 0, 0, 1};
    const std::uint8_t high[] = {255, 254, 10, 0};
    EXPECT_EQ(socks5_ipv4_text(addr), "127.0.0.1");
    EXPECT_EQ(socks5_ipv4_text(high), "255.254.10.0");
    // High byte first: 0x2A is 42, and 42 * 256 + 48 is 10800.
    const std::uint8_t port[] = {0x2A, 0x30};
    const std::uint8_t max[] = {0xFF, 0xFF};
    EXPECT_EQ(socks5_port(port), 10800);
    EXPECT_EQ(socks5_port(max), 65535);
}

namespace {

// The request reader on one end of a loopback connection, with `sent` written
// by the client (which then keeps its end open, or closes it when `close`);
// the outcome's end and what the client got back.
struct ReadOutcome {
    std::string end;  // "complete", "timed_out", ..., or the failure's text
    std::string answer;
    brinova::Socks5Request request;
    std::chrono::milliseconds took{};
};

ReadOutcome read_request(const std::string& sent, bool close, unsigned served, std::chrono::milliseconds limit)
{
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client then takes from the acceptor.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    // The connection completes in the listen backlog, so connecting before the accept on the same
    // thread does not block.
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();
    asio::write(client, asio::buffer(sent));
    // Only the sending half is closed: the reader sees the end of input while the client can still
    // receive the answer.
    if (close)
        client.shutdown(asio::socket_base::shutdown_send);
    BufferedStream stream(server);
    const auto start = std::chrono::steady_clock::now();
    auto future = asio::co_spawn(io, socks5_read_request_within(stream, served, limit), asio::use_future);
    // Returns once nothing is pending in io, so the measured time also covers a timer left running
    // after the coroutine is done.
    io.run();
    ReadOutcome out;
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    try {
        // get() rethrows what the coroutine threw, so a connection that ends early lands in the
        // catch below and not in read.end.
        const auto read = future.get();
        // Indexed by the numeric value of read.end, so the order must follow the enum's.
        const char* names[] = {"complete", "not_socks5", "no_method", "bad_version", "command_refused", "address_refused",
                               "timed_out"};
        out.end = names[static_cast<int>(read.end)];
        out.request = read.request;
    } catch (const std::exception& e) {
        out.end = std::string("failed: ") + e.what();
    }
    // Where nothing was answered, a blocking read would hang here; this one fails at once and the
    // answer stays empty.
    client.non_blocking(true);
    std::array<char, 64> buf{};
    std::error_code ec;
    const std::size_t n = client.read_some(asio::buffer(buf), ec);
    out.answer.assign(buf.data(), ec ? 0 : n);
    return out;
}

}  // namespace

TEST(Socks5Request, GreetingAndRequestAreReadWithinTheirTimeLimit)
{
    using namespace std::chrono_literals;
    const unsigned connect_only = socks5_command_bit(SOCKS5_CMD_CONNECT);
    const std::string method("\x05\x00", 2);
    // Greeting 3 bytes, request head 4, the length byte, 11 letters of name and the port 0x01BB
    // (443): 21 in all. The literal is split after \x0b because the e of "example" would be read
    // as a further hex digit.
    const std::string request = std::string("\x05\x01\x00\x05\x01\x00\x03\x0b" "example.com\x01\xbb", 21);
    struct Case {
        const char* what;
        std::string sent;
        bool close;
        std::string end;
        std::string answer;
    };
    // The refused commands and addresses stop after the address type with the client's end still
    // open, so a reader that waited for the address itself would time out instead of refusing.
    const Case cases[] = {
        {"whole request", request, false, "complete", method},
        {"no method offered", std::string("\x05\x00", 2), false, "no_method", std::string("\x05\xff", 2)},
        {"SOCKS4", std::string("\x04\x01\x00\x50", 4), false, "not_socks5", ""},
        {"BIND", std::string("\x05\x01\x00\x05\x02\x00\x01", 7), false, "command_refused", method},
        {"IPv6 target", std::string("\x05\x01\x00\x05\x01\x00\x04", 7), false, "address_refused", method},
        {"request of another version", std::string("\x05\x01\x00\x04\x01\x00\x01", 7), false, "bad_version", method},
        // A client that idles or trickles is let go at the limit; one that closes, at once.
        {"nothing sent", "", false, "timed_out", ""},
        {"half a request", request.substr(0, 10), false, "timed_out", method},
        {"half a request, then the end", request.substr(0, 10), true, "failed: End of file", method},
    };
    for (const auto& c : cases) {
        const ReadOutcome out = read_request(c.sent, c.close, connect_only, 300ms);
        EXPECT_EQ(out.end, c.end) << c.what;
        EXPECT_EQ(out.answer, c.answer) << c.what;
        // Allows 10 ms of slack under the 300 ms limit; the other ends must come before 250 ms,
        // which shows they did not wait for the timer.
        if (c.end == "timed_out")
            EXPECT_GE(out.took, 290ms) << c.what;
        else
            EXPECT_LT(out.took, 250ms) << c.what;
    }
    const ReadOutcome whole = read_request(request, false, connect_only, 300ms);
    EXPECT_EQ(whole.request.domain, "example.com");
    EXPECT_EQ(whole.request.port, 443);
}
