/*
 * Looks up a domain's IPv4 address by DNS over HTTPS, sending one binary query as a POST on a TLS
 * connection of its own. The awaitable and the blocking entry point both pack their arguments into
 * an Exchange and run the same coroutine, on the awaiting loop or on a private one. That coroutine
 * connects, shakes hands, sends, and reads until the answer is complete, the server closes or time
 * runs out. Only then does it judge the status line and pass the body, with any chunk framing
 * removed, to DnsCodec. Exchanges with the same certificate settings share one TLS context.
 */
#include "proxy_worker/doh_client.h"

#include "proxy_worker/dns_await.h"
#include "proxy_worker/ipv4_text.h"
#include "proxy_worker/pinned_socket.h"
#include "proxy_worker/resolver_socket_set.h"
#include "utils/dns_error.h"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace brinova {

namespace {

// These four bytes belong to neither head nor body, so each body offset below adds their length.
constexpr std::string_view header_end_mark = "\r\n\r\n";
constexpr std::string_view chunked_mark = "Transfer-Encoding: chunked";

DnsError value_error(const std::string& message)
{
    return DnsError(DnsErrorKind::value, message);
}

// One client context per certificate bundle: loading the default authorities
// is the costly part of a context, and a context may be shared across threads.
std::shared_ptr<asio::ssl::context> client_context()
{
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<asio::ssl::context>> contexts;
    const char* bundle = std::getenv("SSL_CERT_FILE");
    const char* folder = std::getenv("SSL_CERT_DIR");
    // The line break keeps the two settings apart: file "a" with folder "b" must not share an
    // entry with file "ab" and no folder.
    const std::string key = std::string(bundle ? bundle : "") + '\n' + (folder ? folder : "");
    // Held while a context loads, so a second thread asking for the same one waits and finds the
    // slot filled instead of loading it again.
    const std::lock_guard lock(mutex);
    auto& slot = contexts[key];
    if (!slot) {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        context->set_default_verify_paths();
        context->set_verify_mode(asio::ssl::verify_peer);
        // Filled last: if loading throws, the slot stays empty and the next call tries again.
        slot = context;
    }
    return slot;
}

// Takes each byte as one Latin-1 character, so whatever a server sends becomes valid UTF-8 for an
// error message. Bytes from 0x80 up turn into two: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
// 0xA9.
std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

std::string_view trim(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    // Text of blanks only must return here, because substr throws when it starts at npos.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The value of the first line that starts with "content-length:" (any case),
// when it is a decimal integer.
std::optional<long long> content_length(std::string_view header)
{
    std::size_t at = 0;
    while (at <= header.size()) {
        // The last line of the head has no line break of its own. Its end falls back to the head's
        // size, and the step of two then carries `at` past the end and stops the loop.
        std::size_t end = header.find("\r\n", at);
        if (end == std::string_view::npos)
            end = header.size();
        const std::string_view line = header.substr(at, end - at);
        // Fifteen characters is the length of "content-length:"; a shorter line just fails the
        // comparison.
        std::string lowered(line.substr(0, 15));
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        if (lowered == "content-length:") {
            std::string_view value = trim(line.substr(line.find(':') + 1));
            bool negative = false;
            if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
                negative = value[0] == '-';
                value.remove_prefix(1);
            }
            // Eighteen digits always fit a long long, so stoll cannot overflow. An unusable value
            // gives nothing, and the caller then reads until the stream or the time ends.
            if (value.empty() || value.size() > 18
                || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            const long long number = std::stoll(std::string(value));
            return negative ? -number : number;
        }
        at = end + 2;
    }
    return std::nullopt;
}

// Held by value, so the coroutine does not depend on the arguments of the call that made it. Only
// `sockets` points outside and must outlive the exchange.
struct Exchange {
    std::string domain;
    SelectedNic nic;
    asio::ip::tcp::endpoint endpoint;
    std::string host;
    std::string path;
    DnsClock::duration connect_timeout;
    DnsClock::duration io_timeout;
    ResolverSocketSet* sockets = nullptr;  // the engine's set, for its teardown
};

asio::awaitable<std::string> run_exchange(Exchange x)
{
    const std::uint16_t query_id = DnsCodec::random_query_id();
    const DnsBytes query = DnsCodec::_build_dns_query(x.domain, query_id);

    const auto context = client_context();
    asio::ssl::stream<asio::ip::tcp::socket> stream(co_await asio::this_coro::executor, *context);
    // Opened and pinned before connecting, because async_connect would open a closed socket
    // itself, without the pinning.
    open_pinned_socket(stream.next_layer(), x.nic);
    // Used when the caller gave no set. It is declared before the registration, so it outlives it.
    ResolverSocketSet private_set;
    // Closes the socket on every way out, and lets the engine's teardown close it meanwhile.
    RegisteredSocket<asio::ip::tcp::socket> registered(x.sockets ? *x.sockets : private_set, stream.next_layer());

    // Connecting and the handshake each get the full connect_timeout, so together they may take
    // twice that.
    co_await with_timeout(stream.next_layer().async_connect(x.endpoint, asio::use_awaitable), x.connect_timeout);

    SSL* ssl = stream.native_handle();
    // Both names must be set before the handshake. The first tells the server which host is
    // wanted; the second makes verification compare the certificate with that host. Without the
    // second, a certificate for any other host would pass as long as a known authority signed it,
    // since the connection itself knows only an IP address.
    if (SSL_set_tlsext_host_name(ssl, x.host.c_str()) != 1 || SSL_set1_host(ssl, x.host.c_str()) != 1)
        throw DnsError(DnsErrorKind::tls, "cannot use TLS host name " + x.host);
    // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    co_await with_timeout(stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable),
                          x.connect_timeout);

    // From here the request and all reading share one deadline, so a server
    // that trickles bytes cannot hold the exchange past io_timeout.
    const auto io_deadline = DnsClock::now() + x.io_timeout;
    // Worked out anew for each step: with an io_timeout of 2 s and 0.5 s spent on sending, the
    // first read gets 1.5 s.
    auto io_left = [&] { return std::min(x.io_timeout, io_deadline - DnsClock::now()); };

    // "Connection: close" asks the server to end the stream after its answer, which is what
    // finishes an answer without a usable length.
    std::string request = "POST " + x.path + " HTTP/1.1\r\nHost: " + x.host
        + "\r\nAccept: application/dns-message\r\nContent-Type: application/dns-message\r\nContent-Length: "
        + std::to_string(query.size()) + "\r\nConnection: close\r\n\r\n";
    request.append(query.begin(), query.end());
    co_await with_timeout(asio::async_write(stream, asio::buffer(request), asio::use_awaitable), io_left());

    std::string response;
    std::array<char, DohClient::read_chunk> chunk{};
    while (true) {
        const auto left = io_left();
        if (left <= DnsClock::duration::zero())
            break;
        std::size_t got = 0;
        try {
            got = co_await with_timeout(stream.async_read_some(asio::buffer(chunk), asio::use_awaitable), left);
        } catch (const DnsError& e) {
            if (e.kind() != DnsErrorKind::timeout)
                throw;
            break;  // a read that times out ends the reading; what arrived decides
        } catch (const std::system_error& e) {
            // A server may drop the connection without the TLS closing notice, which shows up as
            // stream_truncated. It ends the reading like a normal close, and the checks after the
            // loop judge what arrived.
            if (e.code() != asio::error::eof && e.code() != asio::ssl::error::stream_truncated)
                throw;
            break;
        }
        if (got == 0)
            break;
        // Both size limits are checked after this append, so the buffer can pass them by at most
        // one read_chunk before the exchange fails.
        response.append(chunk.data(), got);
        // The whole response is searched, because the mark may be split between two reads.
        const std::size_t header_end = response.find(header_end_mark);
        if (header_end == std::string::npos) {
            if (response.size() > DohClient::max_header)
                throw value_error("bad doh response");
            continue;
        }
        if (response.size() - header_end - header_end_mark.size() > DohClient::max_body)
            throw value_error("doh response too large");
        // Made anew on each pass: the next append may move the string's memory and leave an older
        // view dangling.
        const std::string_view header(response.data(), header_end);
        // Chunked bodies are not measured here; reading goes on until the server closes or the
        // deadline passes.
        if (header.find(chunked_mark) != std::string_view::npos)
            continue;
        const auto length = content_length(header);
        // With 250 bytes received and the mark found at 146, the body has 250 - 146 - 4 = 100
        // bytes, enough for a Content-Length of 100. The count is signed to compare with the
        // signed length.
        const auto body_size = static_cast<long long>(response.size() - header_end - header_end_mark.size());
        if (length && body_size >= *length)
            break;
    }

    // Needed again, since a close or the deadline can end the loop before the head is complete,
    // even with nothing received.
    const std::size_t header_end = response.find(header_end_mark);
    if (header_end == std::string::npos)
        throw value_error("bad doh response");
    const std::string_view header(response.data(), header_end);
    const std::string_view status_line = header.substr(0, header.find("\r\n"));
    if (status_line.find(" 200 ") == std::string_view::npos) {
        // The status line is the message; a hostile server's endless line is cut.
        constexpr std::size_t shown = 200;
        // Cut before the conversion, as cutting afterwards could split a two-byte character.
        throw value_error(status_line.size() > shown ? latin1_to_utf8(status_line.substr(0, shown)) + "..."
                                                     : latin1_to_utf8(status_line));
    }
    const auto* body_begin = reinterpret_cast<const std::uint8_t*>(response.data()) + header_end + header_end_mark.size();
    std::span<const std::uint8_t> body(body_begin, response.size() - header_end - header_end_mark.size());
    if (header.find(chunked_mark) != std::string_view::npos) {
        const DnsBytes decoded = DohClient::_decode_http_chunked(body);
        co_return DnsCodec::_parse_dns_a_response(decoded, query_id, x.domain);
    }
    co_return DnsCodec::_parse_dns_a_response(body, query_id, x.domain);
}

}  // namespace

DohClient::DohClient(std::uint16_t port) : _port(port) {}

namespace {

Exchange make_exchange(std::uint16_t port, const std::string& domain, const SelectedNic& nic,
                       const std::string& endpoint_ip, const std::string& host, const std::string& path,
                       double connect_timeout, double io_timeout, ResolverSocketSet* sockets)
{
    // A bad address throws from here: the blocking call lets it through at once, while query()
    // stores it for the awaiter.
    const auto address = parse_dotted_decimal_ipv4(endpoint_ip);
    if (!address)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "doh endpoint " + endpoint_ip);
    return Exchange{domain,
                    nic,
                    asio::ip::tcp::endpoint(*address, port),
                    host,
                    path,
                    seconds_to_duration(connect_timeout),
                    seconds_to_duration(io_timeout),
                    sockets};
}

// Owns both parameters, so nothing refers to the locals of query() once that has returned. The
// body starts only when awaited, which is when a stored failure is thrown; without one, `exchange`
// is always set.
asio::awaitable<std::string> exchange_or_failure(std::optional<Exchange> exchange, std::exception_ptr failure)
{
    if (failure)
        std::rethrow_exception(failure);
    const std::string address = co_await run_exchange(std::move(*exchange));
    co_return address;
}

}  // namespace

// Not a coroutine itself: it copies the referenced arguments into the Exchange before returning,
// so the caller's strings may be gone by the time the result is awaited.
asio::awaitable<std::string> DohClient::query(const std::string& domain, const SelectedNic& nic,
                                              const std::string& endpoint_ip, const std::string& host,
                                              const std::string& path, double connect_timeout, double io_timeout,
                                              ResolverSocketSet* sockets) const
{
    // A bad endpoint fails when awaited, like every other failure.
    std::optional<Exchange> exchange;
    std::exception_ptr failure;
    try {
        exchange.emplace(
            make_exchange(_port, domain, nic, endpoint_ip, host, path, connect_timeout, io_timeout, sockets));
    } catch (...) {
        failure = std::current_exception();
    }
    return exchange_or_failure(std::move(exchange), failure);
}

std::string DohClient::_query_dns_doh_sync(const std::string& domain, const SelectedNic& nic,
                                           const std::string& endpoint_ip, const std::string& host,
                                           const std::string& path, double connect_timeout, double io_timeout) const
{
    // No socket set is passed, so the engine's teardown cannot close this socket through one; the
    // call ends by its result, an error or its time limits.
    Exchange exchange = make_exchange(_port, domain, nic, endpoint_ip, host, path, connect_timeout, io_timeout, nullptr);
    // A private loop on this thread drives the exchange, so every step can have
    // its time limit while the caller simply blocks.
    asio::io_context loop(1);
    std::optional<std::string> address_text;
    std::exception_ptr failure;
    // The handler writes to locals of this function, which still exist because run() returns only
    // after the exchange has finished.
    asio::co_spawn(loop, run_exchange(std::move(exchange)), [&](std::exception_ptr e, std::string result) {
        if (e)
            failure = e;
        else
            address_text = std::move(result);
    });
    loop.run();
    if (failure)
        std::rethrow_exception(failure);
    // Without a failure the handler has stored an address, so the optional holds a value here.
    return std::move(*address_text);
}

// Joins the data of all chunks until one of size zero; what follows that chunk is ignored. For a
// size line "5", the data "hello" and a size line "0", the first data starts at 3, the position
// then moves to 3 + 5 + 2 = 10 past the closing line break, and the zero there returns "hello".
DnsBytes DohClient::_decode_http_chunked(std::span<const std::uint8_t> body)
{
    DnsBytes out;
    std::size_t position = 0;
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    while (true) {
        // The position can lie up to two past the end when the last data lacks its line break. A
        // body that stops before its zero chunk therefore fails instead of returning a part.
        const std::size_t line_end = position <= text.size() ? text.find("\r\n", position) : std::string_view::npos;
        if (line_end == std::string_view::npos)
            throw value_error("bad chunked doh response");
        std::string_view size_line = text.substr(position, line_end - position);
        // A semicolon starts a chunk extension, which is dropped: "1a;x=y" has size 26.
        size_line = trim(size_line.substr(0, size_line.find(';')));
        if (size_line.empty() || !std::all_of(size_line.begin(), size_line.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            }))
            throw value_error("bad chunk size in doh response");
        // Leading zeros are harmless; more significant digits than any body can hold mean "too long".
        const std::string_view digits = size_line.substr(std::min(size_line.find_first_not_of('0'), size_line.size()));
        // Twelve hex digits stay below 2^48, so stoull cannot overflow; a longer number becomes
        // one more than the body holds, which the range check below refuses. A line of zeros
        // leaves no digits and counts as 0.
        const std::size_t size = digits.size() > 12 ? body.size() + 1 : std::stoull(std::string(digits.empty() ? "0" : digits), nullptr, 16);
        position = line_end + 2;
        if (size == 0)
            return out;
        if (position + size > body.size())
            throw value_error("truncated chunked doh response");
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(position),
                   body.begin() + static_cast<std::ptrdiff_t>(position + size));
        position += size + 2;
    }
}

}  // namespace brinova
