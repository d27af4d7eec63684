#pragma once

#include "proxy_worker/proxy_session_host.h"

#include <optional>

namespace brinova {

// Whatever a session registered with its engine, given back on every way out
// of the session, a destroyed coroutine frame included.
class SessionGuard {
public:
    SessionGuard(SessionRegistry& host, asio::ip::tcp::socket& client) : _host(host), _client(client)
    {
        _host.track_client(_client);
    }
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;

    ~SessionGuard()
    {
        std::error_code ignored;
        _client.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        _client.close(ignored);
        drop_upstream();
        _host.untrack_client(_client);
    }

    void set_upstream(SessionUpstream upstream) { _upstream.emplace(std::move(upstream)); }
    SessionUpstream* upstream() { return _upstream ? &*_upstream : nullptr; }

    void drop_upstream()
    {
        if (_upstream) {
            _host.release_upstream(*_upstream);
            _upstream.reset();
        }
    }

private:
    SessionRegistry& _host;
    asio::ip::tcp::socket& _client;
    std::optional<SessionUpstream> _upstream;
};

}  // namespace brinova
