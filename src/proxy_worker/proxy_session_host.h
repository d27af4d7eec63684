#pragma once

#include "proxy_worker/client_timeouts.h"
#include "utils/shared_types.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brinova {

// Upstream sockets are shared between a session and its engine's registry.
using UpstreamSocket = std::shared_ptr<asio::ip::tcp::socket>;

// An open upstream connection of one proxied session, and the adapter that
// carries it (none for a direct, unpinned connection).
struct SessionUpstream {
    UpstreamSocket socket;
    std::optional<SelectedNic> nic;
};

// Called after each failed adapter attempt ("bind" or "connect" stage), and
// before the next attempt when one follows.
using UpstreamFailureCallback =
    std::function<void(const SelectedNic& failed_nic, const std::error_code& error, const std::string& stage)>;
using UpstreamRetryCallback = std::function<void(const SelectedNic& failed_nic, const std::error_code& error)>;

// What a session's guard registers with its engine and gives back (both
// engines give it). All calls happen on the engine's loop.
class SessionRegistry {
public:
    virtual ~SessionRegistry() = default;

    // The client socket joins / leaves the set that the engine's stop closes.
    virtual void track_client(asio::ip::tcp::socket& client) = 0;
    virtual void untrack_client(asio::ip::tcp::socket& client) = 0;

    // Closes an upstream, unregisters it and gives its adapter's count back.
    virtual void release_upstream(SessionUpstream& upstream) = 0;
};

// What the SOCKS5 and HTTP front ends need of the engine that runs them. All
// calls happen on the engine's loop.
class ProxySessionHost : public SessionRegistry {
public:
    virtual void log(const std::string& line) = 0;

    // How long a client may take over its handshake or request head, and stay idle between requests.
    virtual ClientTimeouts client_timeouts() const = 0;

    virtual bool passthrough_mode() const = 0;
    // Whether a client may be served (always true outside passthrough mode).
    virtual bool allow_passthrough_client(asio::ip::tcp::socket& client) = 0;

    // The first IPv4 address of a name from the system's resolver (run off the
    // loop). Throws on failure; never called with an empty name or one with NUL.
    virtual asio::awaitable<std::string> resolve_ipv4(const std::string& host) = 0;

    // The upstream through a chosen adapter, with one failover. Throws when no
    // attempt succeeded. The socket is registered with the engine's stop.
    virtual asio::awaitable<SessionUpstream> connect_bound(const std::string& schedule_target,
                                                              const std::string& dst_addr, int dst_port,
                                                              const UpstreamFailureCallback& on_failure,
                                                              const UpstreamRetryCallback& on_retry) = 0;

    // A plain, unpinned upstream (passthrough mode), registered likewise. Throws on failure.
    virtual asio::awaitable<SessionUpstream> connect_direct(const std::string& dst_addr, int dst_port) = 0;

    // A connect through `nic` to `domain`:`port` failed (for the blocked-domain tracker).
    virtual void report_connect_failure(const SelectedNic& nic, const std::string& domain, int port) = 0;

    // Moves bytes both ways until either side ends; `client_pending` (bytes the
    // client sent that were read ahead) go upstream first.
    virtual asio::awaitable<void> relay(asio::ip::tcp::socket& client, asio::ip::tcp::socket& upstream,
                                        std::string_view client_pending) = 0;
};

}  // namespace brinova
