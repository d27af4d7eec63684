#pragma once

#include "proxy_worker/client_timeouts.h"
#include "utils/engine_notice.h"
#include "utils/shared_types.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <exception>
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

// The steps on a session's way upstream that its front end logs. Each may be
// empty.
struct UpstreamEvents {
    // The target's name could not be resolved, through `nic` when the engine
    // resolves through an adapter (none for the system's resolver).
    std::function<void(const SelectedNic* nic, const std::exception_ptr& failure)> on_unresolved;
    UpstreamFailureCallback on_failure;
    // Another adapter follows `failed_nic` (after a failed connect, or a
    // resolution that failed because the adapter's link is gone).
    UpstreamRetryCallback on_retry;
};

// What a session asks its engine to reach.
struct SessionTarget {
    std::string name;     // the requested name; "" for an address request
    std::string address;  // the requested IPv4 address as dotted text; "" for a name
    int port = 0;
    // Why the name cannot be given to any resolver ("" when it can): it fails
    // as a lookup does.
    std::string refusal;

    // What the balancer checks for blocked-domain avoidance, the tracker is
    // told and the log shows: the name, or the address when there is none.
    const std::string& schedule_target() const { return name.empty() ? address : name; }
};

// Where a session's upstream goes.
struct SessionRoute {
    enum class Outcome {
        routed,
        no_adapter,  // the balancer gave none: closed without a reply
        unresolved,  // the name did not resolve (on_unresolved has been told)
    };
    Outcome outcome = Outcome::routed;
    std::string address;  // dotted IPv4
    // The adapter to connect through first: the one the name was resolved
    // through. None: the balancer picks at the connect.
    const SelectedNic* first_nic = nullptr;
    // The adapter picked for the target before any failover ("" when none was).
    std::string chosen_nic;
    // The session's one failover went to the resolution: one connect attempt is left.
    bool failover_used = false;
};

// How an engine's SOCKS5 front end answers and what it logs, where the engines
// differ: the commands it serves, the kinds of its lines, and how a client's
// name is shown in them.
struct Socks5Dialect {
    unsigned served_commands = 0;  // socks5_command_bit mask
    // Another command is answered "command not supported" (REP 7) or closed unanswered.
    bool answers_refused_command = false;
    NoticeKind unresolved{};
    NoticeKind target_refused{};
    NoticeKind dispatched{};
    // The dispatch line names the adapter chosen before the connect, or (false)
    // the one that connected, after it.
    bool dispatched_before_connect = false;
    NoticeKind connect_failed{};
    NoticeKind bind_failed{};
    NoticeKind retry{};
    NoticeKind session_failed{};
    // When the connection was made through another adapter than the chosen one.
    std::optional<NoticeKind> failover_succeeded;
    // A requested name as the log shows it (control characters made harmless).
    std::string (*shown)(std::string_view name) = nullptr;
};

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

// What the SOCKS5 and HTTP front ends need of the engine (or the pool's
// channel) that runs them. All calls happen on the engine's loop.
class ProxySessionHost : public SessionRegistry {
public:
    // A log line of the session, as its engine reports it.
    virtual void notify(const EngineNotice& notice) = 0;

    virtual const Socks5Dialect& socks5_dialect() const = 0;

    // How long a client may take over its handshake or request head, and stay idle between requests.
    virtual ClientTimeouts client_timeouts() const = 0;

    virtual bool passthrough_mode() const = 0;
    // Whether a client may be served (always true outside passthrough mode).
    virtual bool allow_passthrough_client(asio::ip::tcp::socket& client) = 0;

    // Where the target's upstream goes: its address (a name resolved the
    // engine's way) and the adapter to try first. Each failed resolution is told
    // to `events.on_unresolved` (and a failover to another adapter to
    // `events.on_retry`). Throws only a cancellation.
    virtual asio::awaitable<SessionRoute> route(const SessionTarget& target, const UpstreamEvents& events) = 0;

    // The upstream through the route's adapter, else a chosen one, with one
    // failover. Throws when no attempt succeeded. The socket is registered with
    // the engine's stop.
    virtual asio::awaitable<SessionUpstream> connect_bound(const SessionTarget& target, const SessionRoute& route,
                                                              const UpstreamEvents& events) = 0;

    // A plain, unpinned upstream (passthrough mode), registered likewise. Throws on failure.
    virtual asio::awaitable<SessionUpstream> connect_direct(const std::string& dst_addr, int dst_port) = 0;

    // A connect through `nic` to `domain`:`port` failed (for the blocked-domain tracker).
    virtual void report_connect_failure(const SelectedNic& nic, const std::string& domain, int port) = 0;

    // Moves bytes both ways until either side ends; `client_pending` (bytes the
    // client sent that were read ahead) go upstream first. `detail`
    // ("<adapter> -> <target>:<port>") names the connection where the engine
    // reports its first answer.
    virtual asio::awaitable<void> relay(asio::ip::tcp::socket& client, asio::ip::tcp::socket& upstream,
                                        std::string_view client_pending, std::string_view detail) = 0;

    // Holds a UDP association for the control connection until it closes (an
    // engine whose dialect serves UDP ASSOCIATE). `address` (dotted IPv4, "" for
    // a name) and `port` are where the request says the client will send from.
    virtual asio::awaitable<void> udp_associate(asio::ip::tcp::socket& control, const std::string& address,
                                                int port) = 0;
};

}  // namespace brinova
