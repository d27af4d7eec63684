#pragma once

// Small servers and a SOCKS5 client for the outbound pool's tests. Every server
// runs its own io_context on a thread, optionally inside a rig namespace, and
// only ever answers whoever talks to it.

#include "proxy_worker/multi_port_proxy_worker.h"
#include "support/netns_rig.h"
#include "support/session_loops.h"

#include <QObject>

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brinova::test {

// Runs `setup(io)` on a new thread (inside `ns` when given), then the io_context
// until destruction. `setup` returns the port it bound.
class ServerThread {
public:
    ServerThread(const std::string& ns, std::function<unsigned short(asio::io_context&)> setup)
    {
        std::promise<unsigned short> ready;
        auto port = ready.get_future();
        _thread = std::thread([this, ns, setup = std::move(setup), ready = std::move(ready)]() mutable {
            if (!ns.empty()) {
                if (auto err = NetnsRig::enter_namespace(ns)) {
                    ready.set_exception(std::make_exception_ptr(std::runtime_error(*err)));
                    return;
                }
            }
            try {
                ready.set_value(setup(_io));
            } catch (...) {
                ready.set_exception(std::current_exception());
                return;
            }
            auto guard = asio::make_work_guard(_io);
            _io.run();
        });
        _port = port.get();
    }
    ~ServerThread()
    {
        _io.stop();
        _thread.join();
    }
    unsigned short port() const { return _port; }

private:
    asio::io_context _io;
    std::thread _thread;
    unsigned short _port = 0;
};

// The servers below run as coroutines on their thread's io_context; destroying
// the context (ServerThread) frees them.
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

inline asio::awaitable<void> dns_responder_loop(std::shared_ptr<asio::ip::udp::socket> sock, std::string answer)
{
    std::array<std::uint8_t, 512> buf{};
    asio::ip::udp::endpoint from;
    while (true) {
        auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, as_tuple_awaitable);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec || n < 12 || answer.empty())
            continue;
        std::vector<std::uint8_t> reply(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        reply[2] = 0x81;
        reply[3] = 0x80;
        reply[6] = 0;
        reply[7] = 1;  // one answer
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        const auto a = asio::ip::make_address_v4(answer).to_bytes();
        const std::uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, a[0], a[1], a[2], a[3]};
        reply.insert(reply.end(), std::begin(rr), std::end(rr));
        co_await sock->async_send_to(asio::buffer(reply), from, as_tuple_awaitable);
    }
}

// Answers every A query with `answer`, or stays silent when `answer` is empty.
inline unsigned short start_dns_responder(asio::io_context& io, const std::string& address, unsigned short port,
                                          std::string answer)
{
    auto sock = std::make_shared<asio::ip::udp::socket>(
        io, asio::ip::udp::endpoint(asio::ip::make_address_v4(address), port));
    asio::co_spawn(io, dns_responder_loop(sock, std::move(answer)), asio::detached);
    return sock->local_endpoint().port();
}

inline asio::awaitable<void> where_reply(asio::ip::tcp::socket s)
{
    std::error_code ignored;
    const std::string line = s.local_endpoint(ignored).address().to_string() + " "
        + s.remote_endpoint(ignored).address().to_string() + "\n";
    co_await asio::async_write(s, asio::buffer(line), as_tuple_awaitable);
    s.shutdown(asio::socket_base::shutdown_send, ignored);
    std::array<char, 256> sink{};
    while (true) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), as_tuple_awaitable);
        if (ec)
            co_return;
    }
}

inline asio::awaitable<void> echo_connection(asio::ip::tcp::socket s)
{
    std::array<char, 65536> buf{};
    while (true) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple_awaitable);
        if (ec)
            break;
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), as_tuple_awaitable);
        if (wec)
            break;
    }
    std::error_code ignored;
    s.shutdown(asio::socket_base::shutdown_send, ignored);
}

// kind 0: answer "<local address> <peer address>\n" and end the sending side; 1: echo.
inline asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, int kind)
{
    while (true) {
        auto [ec, s] = co_await acceptor->async_accept(as_tuple_awaitable);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec)
            continue;
        if (kind == 0)
            asio::co_spawn(acceptor->get_executor(), where_reply(std::move(s)), asio::detached);
        else
            asio::co_spawn(acceptor->get_executor(), echo_connection(std::move(s)), asio::detached);
    }
}

inline unsigned short start_tcp_server(asio::io_context& io, const std::string& address, unsigned short port, int kind)
{
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address_v4(address), port));
    asio::co_spawn(io, accept_loop(acceptor, kind), asio::detached);
    return acceptor->local_endpoint().port();
}

// A TCP server that answers each connection with "<local address> <peer address>\n" and ends its side.
inline unsigned short start_where_server(asio::io_context& io, const std::string& address, unsigned short port)
{
    return start_tcp_server(io, address, port, 0);
}

// A TCP echo server: returns every byte until the peer ends its side, then ends its own.
inline unsigned short start_tcp_echo(asio::io_context& io, const std::string& address)
{
    return start_tcp_server(io, address, 0, 1);
}

inline asio::awaitable<void> udp_where_echo_loop(std::shared_ptr<asio::ip::udp::socket> sock)
{
    std::array<char, 2048> buf{};
    asio::ip::udp::endpoint from;
    while (true) {
        auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, as_tuple_awaitable);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec)
            continue;
        const std::string reply = from.address().to_string() + "|" + std::string(buf.data(), n);
        co_await sock->async_send_to(asio::buffer(reply), from, as_tuple_awaitable);
    }
}

// A UDP server that answers each datagram with "<peer address>|<payload>".
inline unsigned short start_udp_where_echo(asio::io_context& io, const std::string& address)
{
    auto sock = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::make_address_v4(address), 0));
    asio::co_spawn(io, udp_where_echo_loop(sock), asio::detached);
    return sock->local_endpoint().port();
}

// ---- A blocking SOCKS5 client (the calling thread's namespace) ----

// A rig for the pool's tests: adapters with the given names, each with its
// resolver on the internet side answering every name with its own address, and
// a server there that tells each connection the address it came from. Rig
// fixtures derive from it and call start_rig() in SetUp().
class PoolRigServers {
protected:
    void start_rig(const std::vector<std::string>& adapter_names)
    {
        std::vector<AdapterSpec> specs(adapter_names.size());
        for (std::size_t i = 0; i < specs.size(); ++i)
            specs[i].name = adapter_names[i];
        rig = std::make_unique<NetnsRig>(specs);
        for (const auto& a : rig->adapters()) {
            const std::string dns = a.dns_servers.at(0);
            dns_servers.push_back(std::make_unique<ServerThread>(
                rig->internet(), [dns](asio::io_context& io) { return start_dns_responder(io, dns, 53, dns); }));
        }
        where = std::make_unique<ServerThread>(rig->internet(),
                                               [](asio::io_context& io) { return start_where_server(io, "0.0.0.0", 0); });
    }

    // The rig's adapters as the pool is given them; "wlan…" ones are Wi-Fi.
    std::vector<SelectedNic> rig_nics() const
    {
        std::vector<SelectedNic> nics;
        for (const auto& a : rig->adapters()) {
            SelectedNic n;
            n.name = a.name;
            n.ip = a.address;
            n.index = static_cast<int>(a.if_index);
            n.iftype = a.name.rfind("wlan", 0) == 0 ? 71 : 6;
            n.dns_servers = a.dns_servers;
            nics.push_back(n);
        }
        return nics;
    }

    std::unique_ptr<NetnsRig> rig;
    std::vector<std::unique_ptr<ServerThread>> dns_servers;
    std::unique_ptr<ServerThread> where;
};

// Pool options under which no public resolver is ever asked, nor the machine's
// own: only the adapters' resolvers (and `fallback`, when given). The adapters'
// interface indices are taken as given, not looked up on the machine.
inline void ask_only_own_resolvers(MultiPortPoolOptions& options, std::vector<std::string> fallback = {})
{
    options.if_index_lookup = [] { return std::map<std::string, unsigned>{}; };
    options.builtin_dns_servers = std::move(fallback);
    options.doh_endpoints = std::vector<std::pair<std::string, std::string>>{};
    options.system_lookup = [](const std::string&) { return std::vector<std::string>{}; };
}

struct SocksReply {
    bool greeted = false;
    std::vector<std::uint8_t> reply;  // the request's reply bytes (empty: closed without one)
};

class SocksClient {
public:
    explicit SocksClient(unsigned short port, const std::string& host = "127.0.0.1")
        : _sock(_io)
    {
        _sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4(host), port));
    }

    void set_timeout(std::chrono::milliseconds t) { _timeout = t; }

    // Greeting plus one request; returns what came back (up to 10 reply bytes).
    SocksReply request(std::uint8_t cmd, std::uint8_t atyp, const std::vector<std::uint8_t>& addr, std::uint16_t port)
    {
        SocksReply out;
        send(std::vector<std::uint8_t>{0x05, 0x01, 0x00});
        if (read_up_to(2).size() != 2)
            return out;
        out.greeted = true;
        std::vector<std::uint8_t> req = {0x05, cmd, 0x00, atyp};
        req.insert(req.end(), addr.begin(), addr.end());
        req.push_back(static_cast<std::uint8_t>(port >> 8));
        req.push_back(static_cast<std::uint8_t>(port & 0xFF));
        send(req);
        out.reply = read_up_to(10);
        return out;
    }
    SocksReply connect_ipv4(const std::string& ip, std::uint16_t port, std::uint8_t cmd = 0x01)
    {
        const auto b = asio::ip::make_address_v4(ip).to_bytes();
        return request(cmd, 0x01, {b[0], b[1], b[2], b[3]}, port);
    }
    SocksReply connect_domain(const std::string& name, std::uint16_t port)
    {
        std::vector<std::uint8_t> addr = {static_cast<std::uint8_t>(name.size())};
        addr.insert(addr.end(), name.begin(), name.end());
        return request(0x01, 0x03, addr, port);
    }

    void send(const std::vector<std::uint8_t>& bytes) { asio::write(_sock, asio::buffer(bytes)); }
    void send(const std::string& text) { asio::write(_sock, asio::buffer(text)); }
    void shutdown_send() { _sock.shutdown(asio::socket_base::shutdown_send); }

    // Up to `n` bytes: fewer when the peer closes or the time-out passes.
    std::vector<std::uint8_t> read_up_to(std::size_t n)
    {
        std::vector<std::uint8_t> data(n);
        std::size_t got = 0;
        asio::async_read(_sock, asio::buffer(data), [&](std::error_code, std::size_t k) { got = k; });
        run_bounded();
        data.resize(got);
        return data;
    }
    // Everything until the peer closes (or the time-out).
    std::string read_all()
    {
        std::string out;
        std::array<char, 4096> buf{};
        std::function<void()> next = [&] {
            _sock.async_read_some(asio::buffer(buf), [&](std::error_code ec, std::size_t n) {
                if (ec)
                    return;
                out.append(buf.data(), n);
                next();
            });
        };
        next();
        run_bounded();
        return out;
    }
    asio::ip::tcp::socket& socket() { return _sock; }

private:
    void run_bounded()
    {
        _io.restart();
        _io.run_for(_timeout);
        if (!_io.stopped()) {
            std::error_code ignored;
            _sock.cancel(ignored);
            _io.restart();
            _io.run();
        }
    }

    asio::io_context _io;
    asio::ip::tcp::socket _sock;
    std::chrono::milliseconds _timeout{15000};
};

inline std::vector<std::uint8_t> udp_datagram_ipv4(const std::string& ip, std::uint16_t port, const std::string& payload)
{
    const auto b = asio::ip::make_address_v4(ip).to_bytes();
    std::vector<std::uint8_t> d = {0, 0, 0, 1, b[0], b[1], b[2], b[3], static_cast<std::uint8_t>(port >> 8),
                                   static_cast<std::uint8_t>(port & 0xFF)};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// Receives one datagram within `timeout`; nothing when none came. The socket's
// io_context must be otherwise idle.
inline std::optional<std::string> receive_one(asio::ip::udp::socket& sock, std::chrono::milliseconds timeout)
{
    auto& io = static_cast<asio::io_context&>(sock.get_executor().context());
    std::array<char, 4096> buf{};
    asio::ip::udp::endpoint from;
    std::optional<std::string> out;
    sock.async_receive_from(asio::buffer(buf), from, [&](std::error_code ec, std::size_t n) {
        if (!ec)
            out = std::string(buf.data(), n);
    });
    io.restart();
    io.run_for(timeout);
    if (!io.stopped()) {
        std::error_code ignored;
        sock.cancel(ignored);
        io.restart();
        io.run();
    }
    return out;
}

// ---- Signals of one pool run, collected on the pool's thread ----

class PoolRecorder {
public:
    explicit PoolRecorder(MultiPortProxyWorker& pool)
    {
        auto add = [this](const char* kind) {
            return [this, kind](const QString& text) {
                std::lock_guard lock(_mutex);
                _events.emplace_back(kind, text.toStdString());
                _changed.notify_all();
            };
        };
        QObject::connect(&pool, &MultiPortProxyWorker::log_signal, add("log"));
        QObject::connect(&pool, &EngineRuntime::started_ok, add("started_ok"));
        QObject::connect(&pool, &EngineRuntime::error_signal, add("error"));
        QObject::connect(&pool, &EngineRuntime::stopped, add("stopped"));
        QObject::connect(&pool, &MultiPortProxyWorker::connectivity_signal, add("connectivity"));
    }

    // Waits for the first event of `kind` (whose text contains `part`); its text.
    std::optional<std::string> wait_for(const std::string& kind, const std::string& part = {},
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(_mutex);
        std::optional<std::string> found;
        _changed.wait_for(lock, timeout, [&] {
            for (const auto& [k, t] : _events) {
                if (k == kind && t.find(part) != std::string::npos) {
                    found = t;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<std::pair<std::string, std::string>> events() const
    {
        std::lock_guard lock(_mutex);
        return _events;
    }
    std::vector<std::string> of_kind(const std::string& kind) const
    {
        std::vector<std::string> out;
        for (const auto& [k, t] : events()) {
            if (k == kind)
                out.push_back(t);
        }
        return out;
    }
    bool any(const std::string& kind, const std::string& part) const
    {
        for (const auto& t : of_kind(kind)) {
            if (t.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::pair<std::string, std::string>> _events;
};

}  // namespace brinova::test
