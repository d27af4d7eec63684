/*
 * Runs scripted DNS servers in the test's own process. Each server owns an event loop and a
 * thread: its constructor binds the sockets, queues the serving coroutine and starts the thread
 * last, and its destructor joins the thread before the other members go. The handler runs on the
 * server's thread, so what it captures must outlive the server. Tests read what was asked through
 * mutex-guarded logs while the server is still running. For HTTPS, a process-wide authority issues
 * the server's identity, and its certificate reaches clients through a temporary file named in the
 * environment.
 */
#pragma once

// Small DNS, DNS-over-TCP and DNS-over-HTTPS servers for the resolver's tests,
// plus a throw-away certificate authority. Each server runs its own loop on its
// own thread and answers through a handler the test gives it; every reply is
// scripted as (delay, bytes) steps so tests can make slow, trickling, broken or
// closing servers. Servers bind where the test says (loopback or a rig address).

// Asio's cancellation_signal::emit must not meet Qt's "emit" keyword.
#ifndef QT_NO_EMIT
#define QT_NO_EMIT
#endif

#include "utils/dns_codec.h"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dns_test {

using brinova::DnsBytes;

// ---- messages -------------------------------------------------------------------

// The dotted name of the query's question (labels joined as they are).
inline std::string query_domain(const DnsBytes& query)
{
    std::string out;
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0) {
        const std::size_t length = query[at];
        if (!out.empty())
            out += '.';
        // A label that claims more bytes than remain is cut at the end of the message; the step
        // below then moves past the end and stops the loop.
        out.append(reinterpret_cast<const char*>(query.data()) + at + 1, std::min(length, query.size() - at - 1));
        at += 1 + length;
    }
    return out;
}

// A response to `query`: its id and question, `flags`, and one A record per
// address (owner name compressed to the question).
inline DnsBytes a_reply(const DnsBytes& query, const std::vector<std::string>& addresses, unsigned flags = 0x8180)
{
    // Walks the labels to the closing zero byte. For "a.test" the lengths stand at 12 and 14 and
    // the zero at 19.
    std::size_t question_end = 12;
    while (question_end < query.size() && query[question_end] != 0)
        question_end += 1 + query[question_end];
    // Five more bytes cover the zero, the two-byte type and the two-byte class: 19 becomes 24 in
    // the example above. The minimum keeps the copy inside a short query.
    question_end = std::min(question_end + 5, query.size());
    // Copies the header and question only, so additional records the client sent are dropped. The
    // query must hold the full 12-byte header, because bytes 2 to 11 are written below without a
    // check.
    DnsBytes out(query.begin(), query.begin() + static_cast<long>(question_end));
    // Flags go out high byte first. The default 0x8180 marks a response with recursion desired and
    // available and no error; 0x8380 adds the truncation bit.
    out[2] = static_cast<std::uint8_t>(flags >> 8);
    out[3] = static_cast<std::uint8_t>(flags & 0xFF);
    // The answer count is two bytes, high byte first. The high byte stays zero, so one reply can
    // announce up to 255 addresses.
    out[6] = 0;
    out[7] = static_cast<std::uint8_t>(addresses.size());
    // The authority and additional counts must be zero, since no such records follow; counts left
    // over from the query would make the reply unreadable.
    out[8] = out[9] = out[10] = out[11] = 0;
    for (const auto& text : addresses) {
        // Throws if the text is not an IPv4 address.
        const auto address = asio::ip::make_address_v4(text).to_bytes();
        // 0xC0 12 is a compression pointer to the name at offset 12. Then come type A, class IN, a
        // lifetime of 60 seconds and a data length of 4, which the address bytes fill.
        const std::uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        out.insert(out.end(), std::begin(record), std::end(record));
        out.insert(out.end(), address.begin(), address.end());
    }
    return out;
}

inline DnsBytes a_reply(const DnsBytes& query, const std::string& address)
{
    return a_reply(query, std::vector<std::string>{address});
}

// Keeps every byte, zeros included, because the range and not a terminator sets the length.
inline std::string as_text(const DnsBytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Puts the two-byte length, high byte first, that DNS over TCP needs before a message: 4097 bytes
// give 0x10 0x01. The prefix can describe at most 65535 bytes.
inline std::string tcp_framed(const DnsBytes& message)
{
    std::string out;
    out += static_cast<char>(message.size() >> 8);
    out += static_cast<char>(message.size() & 0xFF);
    return out + as_text(message);
}

// One write of a scripted reply, after a pause.
struct Step {
    // Seconds, counted from the end of the previous step's write and not from the start of the
    // script.
    double delay;
    // May be empty: the step is then only a wait.
    std::string bytes;
};
using Script = std::vector<Step>;

// ---- server plumbing ------------------------------------------------------------

class ServerLoop {
public:
    ServerLoop() = default;
    // Stops again even if the owning server already did; the second call finds no thread to join.
    ~ServerLoop() { stop(); }
    asio::io_context& context() { return _context; }
    // Called at the end of a server's constructor, when the members its coroutines use are in
    // place.
    void start()
    {
        _thread = std::thread([this] { _context.run(); });
    }
    // Pending waits are abandoned, not finished, so a server in the middle of a five-second script
    // stops at once. After the join no handler or coroutine of this loop runs any more.
    void stop()
    {
        _context.stop();
        if (_thread.joinable())
            _thread.join();
    }

private:
    asio::io_context _context;
    // Keeps run() from returning while nothing is pending. It is built from _context, which
    // therefore has to be declared first.
    asio::executor_work_guard<asio::io_context::executor_type> _work{_context.get_executor()};
    std::thread _thread;
};

// Suspends only the calling coroutine; the server's other sessions go on meanwhile. Zero or a
// negative delay returns without touching a timer.
inline asio::awaitable<void> pause(double seconds)
{
    if (seconds <= 0)
        co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::use_awaitable);
}

// Thread-safe record of what a server was asked.
class Log {
public:
    void add(std::string entry)
    {
        const std::lock_guard lock(_mutex);
        _entries.push_back(std::move(entry));
    }
    // Returns a copy made under the lock, so a test can look through it while the server thread
    // keeps adding.
    std::vector<std::string> entries() const
    {
        const std::lock_guard lock(_mutex);
        return _entries;
    }
    // Takes no lock itself: entries() does, and the mutex cannot be locked twice by one thread.
    std::size_t size() const { return entries().size(); }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex _mutex;
    std::vector<std::string> _entries;
};

// ---- UDP ------------------------------------------------------------------------

// Answers each datagram with the datagrams the handler returns, each after its
// delay. A datagram's source may be replaced by `extra_sender` (a second socket)
// when the handler marks it so, to test replies from a foreign port.
class UdpDnsServer {
public:
    struct Reply {
        // Seconds after the previous reply to the same query was sent.
        double delay = 0;
        DnsBytes datagram;
        // Sends from the second socket: same address, different port.
        bool from_other_port = false;
    };
    using Handler = std::function<std::vector<Reply>(const DnsBytes& query)>;
    // Also told the client's address.
    using PeerHandler = std::function<std::vector<Reply>(const DnsBytes& query, const std::string& peer)>;

    // Wraps the simple handler in one that ignores the peer, so that the server stores a single
    // kind. Port 0 lets the system choose a free port, which port() then reports.
    UdpDnsServer(const std::string& address, std::uint16_t port, Handler handler)
        : UdpDnsServer(address, port, PeerHandler([handler](const DnsBytes& q, const std::string&) { return handler(q); }))
    {
    }
    UdpDnsServer(const std::string& address, std::uint16_t port, PeerHandler handler)
        : _socket(_loop.context(), asio::ip::udp::endpoint(asio::ip::make_address_v4(address), port))
        , _other(_loop.context(), asio::ip::udp::endpoint(asio::ip::make_address_v4(address), 0))
        , _handler(std::move(handler))
    {
        // The sockets are already bound here, so a query sent as soon as the constructor returns
        // waits in the socket until the loop reads it.
        asio::co_spawn(_loop.context(), serve(), asio::detached);
        _loop.start();
    }
    // The thread has to end before any member is destroyed. Members go in reverse order, so
    // without this the logs and the handler would vanish while the loop still used them.
    ~UdpDnsServer() { _loop.stop(); }

    std::uint16_t port() const { return _socket.local_endpoint().port(); }
    // Queried domains and the clients' addresses, in arrival order.
    const Log& queries() const { return _queries; }
    const Log& peers() const { return _peers; }

private:
    asio::awaitable<void> serve()
    {
        // One buffer serves all datagrams; anything past 4096 bytes of a datagram is lost.
        std::vector<std::uint8_t> buffer(4096);
        while (true) {
            asio::ip::udp::endpoint client;
            const std::size_t size = co_await _socket.async_receive_from(asio::buffer(buffer), client, asio::use_awaitable);
            // Copied out, because the next receive overwrites the buffer.
            DnsBytes query(buffer.begin(), buffer.begin() + static_cast<long>(size));
            // Logged before any reply is sent, so a client that has its answer will find its query
            // in the log.
            _queries.add(query_domain(query));
            _peers.add(client.address().to_string());
            // The handler runs here, inside the receive loop, but its replies are sent by a
            // coroutine of their own. A delayed reply therefore does not hold up the next query.
            asio::co_spawn(_loop.context(), answer(_handler(query, client.address().to_string()), client), asio::detached);
        }
    }
    // Takes its arguments by value, since it is still running after the serve() iteration that
    // started it has ended.
    asio::awaitable<void> answer(std::vector<Reply> replies, asio::ip::udp::endpoint client)
    {
        for (auto& reply : replies) {
            co_await pause(reply.delay);
            auto& socket = reply.from_other_port ? _other : _socket;
            co_await socket.async_send_to(asio::buffer(reply.datagram), client, asio::use_awaitable);
        }
    }

    // Declared first so that it is built before the sockets, which need its context, and destroyed
    // after them.
    ServerLoop _loop;
    asio::ip::udp::socket _socket;
    asio::ip::udp::socket _other;
    PeerHandler _handler;
    Log _queries;
    Log _peers;
};

// ---- TCP ------------------------------------------------------------------------

// Reads one length-prefixed query per connection and plays the handler's script
// (raw bytes, length prefix included), then closes.
class TcpDnsServer {
public:
    using Handler = std::function<Script(const DnsBytes& query)>;
    using PeerHandler = std::function<Script(const DnsBytes& query, const std::string& peer)>;

    // Same adapter as in the UDP server: the peer's address is dropped before the test's handler
    // is called.
    TcpDnsServer(const std::string& address, std::uint16_t port, Handler handler)
        : TcpDnsServer(address, port, PeerHandler([handler](const DnsBytes& q, const std::string&) { return handler(q); }))
    {
    }
    TcpDnsServer(const std::string& address, std::uint16_t port, PeerHandler handler)
        : _acceptor(_loop.context(), asio::ip::tcp::endpoint(asio::ip::make_address_v4(address), port))
        , _handler(std::move(handler))
    {
        // The acceptor is listening by now, so clients can connect before the first accept is
        // reached.
        asio::co_spawn(_loop.context(), serve(), asio::detached);
        _loop.start();
    }
    // Joins the thread while the acceptor, handler and logs it uses still exist.
    ~TcpDnsServer() { _loop.stop(); }

    std::uint16_t port() const { return _acceptor.local_endpoint().port(); }
    const Log& queries() const { return _queries; }
    const Log& peers() const { return _peers; }
    // How many connections have ended on the server's side (peer closed or script done).
    std::size_t closed_connections() const { return _closed.size(); }

private:
    // Each connection gets its own coroutine on the one thread, so a slow script does not block
    // others from connecting.
    asio::awaitable<void> serve()
    {
        while (true) {
            auto socket = co_await _acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(_loop.context(), session(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> session(asio::ip::tcp::socket socket)
    {
        try {
            std::uint8_t prefix[2];
            // Waits for both prefix bytes, however they arrive; a client that closes earlier
            // raises an exception and ends the session with nothing logged as a query.
            co_await asio::async_read(socket, asio::buffer(prefix), asio::use_awaitable);
            // Sizes the buffer from the prefix, high byte first: 0x00 0x1D makes 29 bytes, which
            // the next read fills completely.
            DnsBytes query((prefix[0] << 8) | prefix[1]);
            co_await asio::async_read(socket, asio::buffer(query), asio::use_awaitable);
            _queries.add(query_domain(query));
            asio::error_code ignored;
            // The error-code form does not throw if the client has already gone, so the script
            // still gets played.
            const std::string peer = socket.remote_endpoint(ignored).address().to_string();
            _peers.add(peer);
            // The loop keeps the returned script alive across the suspensions inside it. A write
            // to a closed connection throws and skips the remaining steps.
            for (const auto& step : _handler(query, peer)) {
                co_await pause(step.delay);
                co_await asio::async_write(socket, asio::buffer(step.bytes), asio::use_awaitable);
            }
        } catch (const std::exception&) {
        }
        // Outside the try block so that finished scripts and broken connections both count. The
        // socket itself closes just after this, when the coroutine's frame is released.
        _closed.add("closed");
    }

    ServerLoop _loop;
    asio::ip::tcp::acceptor _acceptor;
    PeerHandler _handler;
    Log _queries;
    Log _peers;
    // Only its size is used, as a thread-safe counter.
    Log _closed;
};

// ---- certificates -----------------------------------------------------------------

// A certificate authority made for one test run; issues server certificates.
class TestCa {
public:
    struct Issued {
        std::string certificate_pem;
        std::string key_pem;
    };

    // The authority signs itself: no issuer and no issuer key are passed. _key must be declared
    // before _certificate, which is made from it.
    TestCa() : _key(new_key()), _certificate(make_certificate("Brinova Test CA", _key.get(), nullptr, nullptr, ""))
    {
    }

    std::string certificate_pem() const { return to_pem(_certificate.get()); }

    // Makes a fresh key for each call and signs with the authority's key. The host name becomes
    // both the common name and the DNS alternative name.
    Issued issue(const std::string& host_name) const
    {
        const KeyPtr key = new_key();
        const CertPtr certificate = make_certificate(host_name, key.get(), _certificate.get(), _key.get(), host_name);
        BIO* bio = BIO_new(BIO_s_mem());
        // No cipher is given, so the key is written unencrypted and the server can load it without
        // a password.
        PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        Issued issued{to_pem(certificate.get()), bio_text(bio)};
        BIO_free(bio);
        return issued;
    }

private:
    using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

    // An elliptic-curve key is quick to generate, which suits keys made anew in each run.
    static KeyPtr new_key() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free); }

    static std::string bio_text(BIO* bio)
    {
        // The pointer leads into the BIO's own memory, so the text is copied before the caller
        // frees the BIO.
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        return std::string(data, static_cast<std::size_t>(size));
    }

    static std::string to_pem(X509* certificate)
    {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, certificate);
        std::string text = bio_text(bio);
        BIO_free(bio);
        return text;
    }

    // A null issuer means a self-signed certificate: it then stands as its own issuer in the
    // context.
    static void add_extension(X509* certificate, X509* issuer, int nid, const char* value)
    {
        X509V3_CTX context;
        // The context is where "hash" finds the subject's public key and "keyid:always" finds the
        // issuer's key identifier, so both must already be set on those certificates.
        X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (extension == nullptr)
            throw std::runtime_error("certificate extension");
        // The certificate takes a copy, appended at the end, so the extension is still ours to
        // free.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }

    static CertPtr make_certificate(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                                    const std::string& dns_name)
    {
        // Shared by all authorities in the process, so an authority and the certificates it issues
        // get different serial numbers, from 1001 up.
        static long serial = 1000;
        CertPtr certificate(X509_new(), &X509_free);
        X509* x = certificate.get();
        // The field counts from zero: 2 means X.509 version 3, which extensions require.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
        // Valid from an hour ago until a day ahead, so a small clock difference does not make a
        // new certificate look not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
        X509_set_pubkey(x, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
        // Has to follow the subject name, because a self-signed certificate copies its own subject
        // as issuer.
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
        add_extension(x, nullptr, NID_subject_key_identifier, "hash");
        // An authority must be marked as one and allowed to sign certificates, or verification
        // refuses the chain. A server certificate gets the opposite mark and its host name.
        if (issuer == nullptr) {
            add_extension(x, nullptr, NID_basic_constraints, "critical,CA:TRUE");
            add_extension(x, nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            add_extension(x, issuer, NID_authority_key_identifier, "keyid:always");
            add_extension(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
            add_extension(x, issuer, NID_ext_key_usage, "serverAuth");
            add_extension(x, issuer, NID_subject_alt_name, ("DNS:" + dns_name).c_str());
        }
        // Signed last, because the signature covers every field and extension set above.
        X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
        return certificate;
    }

    KeyPtr _key;
    CertPtr _certificate;
};

// ---- DNS over HTTPS -----------------------------------------------------------------

// A TLS server with the given certificate: reads one HTTP request (header and a
// Content-Length body) per connection and plays the handler's script of raw
// response bytes, then closes.
class DohServer {
public:
    struct Request {
        std::string head;  // request line and headers, without the blank line
        DnsBytes body;
        std::string peer;  // the client's address
    };
    using Handler = std::function<Script(const Request& request)>;

    // `hold_open`: after its script the server keeps the connection open up to
    // that long and notes whether the client closed it first.
    DohServer(const std::string& address, std::uint16_t port, const TestCa::Issued& identity, Handler handler,
              double hold_open = 0)
        : _hold_open(hold_open)
        , _tls(asio::ssl::context::tls_server)
        , _acceptor(_loop.context(), asio::ip::tcp::endpoint(asio::ip::make_address_v4(address), port))
        , _handler(std::move(handler))
    {
        // The text holds the server's certificate alone, so a client can verify it only if it
        // already has the authority's certificate. Both parts are loaded before the loop starts
        // accepting.
        _tls.use_certificate_chain(asio::buffer(identity.certificate_pem));
        _tls.use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
        asio::co_spawn(_loop.context(), serve(), asio::detached);
        _loop.start();
    }
    // Joins the thread before the TLS context, handler and logs are destroyed.
    ~DohServer() { _loop.stop(); }

    std::uint16_t port() const { return _acceptor.local_endpoint().port(); }
    // Request heads in arrival order.
    const Log& requests() const { return _requests; }
    // Counts completed handshakes, including those after which no full request arrived.
    const Log& handshakes() const { return _handshakes; }
    // One entry per held connection that the client closed before the hold ran out.
    const Log& closed_by_client() const { return _closed_by_client; }

    // A normal answer: 200 with Content-Length and the DNS reply for `address`.
    static Script answer(const Request& request, const std::string& address)
    {
        // The body is built first because the header has to state its exact size.
        const std::string body = as_text(a_reply(request.body, address));
        return {{0, "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: "
                        + std::to_string(body.size()) + "\r\n\r\n" + body}};
    }

private:
    asio::awaitable<void> serve()
    {
        while (true) {
            auto socket = co_await _acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(_loop.context(), session(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> session(asio::ip::tcp::socket socket)
    {
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), _tls);
        try {
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            _handshakes.add("ok");
            std::string data;
            std::array<char, 4096> chunk{};
            std::size_t header_end = std::string::npos;
            std::size_t body_size = 0;
            // Looks at the collected data before each read, as the header and body can arrive in
            // any number of pieces. A client that closes early makes the read throw, and no
            // request is logged.
            while (true) {
                header_end = data.find("\r\n\r\n");
                if (header_end != std::string::npos) {
                    // Matches this exact spelling only, 16 characters with the space, and the
                    // number ends at the line break. Without the header the body counts as empty.
                    const std::size_t at = data.find("Content-Length: ");
                    body_size = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
                    // With the blank line at 120 and a body of 29, at least 120 + 4 + 29 = 153
                    // bytes are needed.
                    if (data.size() >= header_end + 4 + body_size)
                        break;
                }
                const std::size_t got = co_await stream.async_read_some(asio::buffer(chunk), asio::use_awaitable);
                data.append(chunk.data(), got);
            }
            asio::error_code ignored;
            Request request{data.substr(0, header_end),
                            DnsBytes(data.begin() + static_cast<long>(header_end + 4),
                                     data.begin() + static_cast<long>(header_end + 4 + body_size)),
                            stream.lowest_layer().remote_endpoint(ignored).address().to_string()};
            _requests.add(request.head);
            for (const auto& step : _handler(request)) {
                co_await pause(step.delay);
                co_await asio::async_write(stream, asio::buffer(step.bytes), asio::use_awaitable);
            }
            if (_hold_open > 0) {
                // A timer races the read below: whichever ends first shows whether the client
                // closed within the hold time.
                asio::steady_timer hold(co_await asio::this_coro::executor,
                                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(_hold_open)));
                // When the hold runs out, cancelling the socket ends the pending read. A cancelled
                // timer still calls this handler later, when the stream may be gone, so an error
                // must leave the stream untouched.
                hold.async_wait([&stream](const asio::error_code& ec) {
                    if (!ec)
                        stream.lowest_layer().cancel();
                });
                asio::error_code read_error;
                co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, read_error));
                // An aborted read means that the timer won; another ending is taken as the
                // client's close.
                if (read_error != asio::error::operation_aborted)
                    _closed_by_client.add("closed");
                hold.cancel();
            }

            // Ends the TCP connection in both directions without a TLS closing message.
            stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        } catch (const std::exception&) {
        }
    }

    ServerLoop _loop;
    double _hold_open;
    asio::ssl::context _tls;
    asio::ip::tcp::acceptor _acceptor;
    Handler _handler;
    Log _requests;
    Log _handshakes;
    Log _closed_by_client;
};

}  // namespace dns_test

#include <QByteArray>
#include <QtGlobal>

#include <filesystem>
#include <fstream>
#include <random>

namespace dns_test {

// One certificate authority per test process, made on first use; SSL_CERT_FILE
// points the default verification at it. Holds a certificate for `doh_host`.
struct InstalledCa {
    // Clients have to ask for this name, since the certificate is valid for no other.
    static constexpr const char* doh_host = "doh.rig.test";
    TestCa ca;
    std::filesystem::path bundle;
    TestCa::Issued identity;

    // identity is issued by ca, so ca must stay declared before it.
    InstalledCa() : identity(ca.issue(doh_host))
    {
        // The random number keeps test processes running side by side from overwriting each
        // other's file.
        bundle = std::filesystem::temp_directory_path()
            / ("brinova-test-ca-" + std::to_string(std::random_device{}()) + ".pem");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the variable names it.
        std::ofstream(bundle) << ca.certificate_pem();
        // OpenSSL reads the variable when default verify paths are loaded, so this object must
        // exist before a client sets up its TLS context.
        qputenv("SSL_CERT_FILE", QByteArray::fromStdString(bundle.string()));
    }
    // Uses the error-code form so that a file already gone cannot throw from a destructor.
    ~InstalledCa()
    {
        std::error_code ignored;
        std::filesystem::remove(bundle, ignored);
    }
};

inline const InstalledCa& installed_ca()
{
    // Built once, even if several threads ask at the same time, and destroyed at process exit,
    // which removes the file.
    static const InstalledCa installed;
    return installed;
}

}  // namespace dns_test
