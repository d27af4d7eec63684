#pragma once

#include "proxy_worker/balancer.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

namespace brinova {

// Upstream sockets are shared between the session that relays over them and
// the engine's registry, from which the teardown closes whatever is still open.
using UpstreamSocket = std::shared_ptr<asio::ip::tcp::socket>;
using UpstreamSocketSet = std::unordered_set<UpstreamSocket>;

// Time limit of each single upstream connect attempt.
inline constexpr std::chrono::milliseconds TCP_CONNECT_TIMEOUT{6000};
// An upstream connection whose sent data stays unacknowledged this long ends
// (its link is dead); see platform::set_unacknowledged_send_limit.
inline constexpr std::chrono::milliseconds UPSTREAM_UNACKNOWLEDGED_LIMIT{30000};

// Whether a failed attempt shows that the adapter itself lost its link or its
// route: the adapter's address is gone (EADDRNOTAVAIL), the network is down
// (ENETDOWN) or unreachable (ENETUNREACH), the host has no route (EHOSTUNREACH),
// or the interface itself has vanished (ENODEV). Time-outs and refusals are not.
bool is_local_link_failure(const std::error_code& error);

// Fills `if_index` in each record from the system's map of adapter IPv4 address
// -> interface index (an empty map when the lookup failed): the mapped index
// when there is a non-zero one, otherwise the record's own `index` (or 0).
void resolve_if_indices(std::vector<SelectedNic>& nics, const std::map<std::string, unsigned>& if_indices);

// Pins an open IPv4 socket to the adapter: bound to its interface (the
// record's effective index; 0 leaves it unpinned) and then to its address
// (port 0; none when `ip` is empty). An interface without carrier gives
// network_down, an address that has gone from the adapter
// address_not_available (both link failures); other failures as the system
// reports them.
std::error_code pin_socket_for_nic(int native_fd, const SelectedNic& nic);

// A new, unconnected TCP socket pinned to `nic`. Throws std::system_error when
// the socket cannot be made or pinned.
UpstreamSocket create_bound_upstream_socket(const asio::any_io_executor& executor, const SelectedNic& nic);

// Shuts both directions down and closes; never fails, harmless on a socket that
// is not connected or already closed.
void close_socket(asio::ip::tcp::socket& sock) noexcept;

// The failure of a whole connect_with_one_failover call.
class UpstreamConnectError : public std::runtime_error {
public:
    explicit UpstreamConnectError(std::error_code last_error)
        : std::runtime_error("all selected adapters failed to connect"), _last_error(last_error)
    {
    }
    // The error of the last attempt; empty when no attempt was made.
    const std::error_code& last_error() const { return _last_error; }

protected:
    explicit UpstreamConnectError(const std::string& message) : std::runtime_error(message) {}

private:
    std::error_code _last_error;
};

// A target that no adapter may be asked to reach (see pinned_target_refusal);
// no attempt was made. Its message says why.
class RefusedTargetError : public UpstreamConnectError {
public:
    explicit RefusedTargetError(const std::string& reason) : UpstreamConnectError(reason) {}
};

struct FailoverConnectRequest {
    Balancer* balancer = nullptr;
    // What blocked-domain avoidance checks: the requested domain, or the target
    // address as text when there is none.
    std::string schedule_target;
    asio::ip::address_v4 dst_addr;
    std::uint16_t dst_port = 0;
    // The socket maker; defaults to create_bound_upstream_socket.
    std::function<UpstreamSocket(const asio::any_io_executor&, const SelectedNic&)> create_socket;
    // The engine's registry; each new socket is added at once so a teardown can
    // close a connect in progress. May be null.
    UpstreamSocketSet* upstream_sockets = nullptr;
    std::chrono::milliseconds timeout = TCP_CONNECT_TIMEOUT;
    // After every failed attempt; `stage` is "bind" or "connect". Errors thrown
    // by the callbacks are swallowed.
    std::function<void(const SelectedNic& failed_nic, const std::error_code& error, std::string_view stage)> on_failure;
    // After a failed attempt when another attempt follows.
    std::function<void(const SelectedNic& failed_nic, const std::error_code& error)> on_retry;
    // When an adapter's path came to count as silent and its cool-down started:
    // after on_failure when the attempt's time-out made it so
    // (Balancer::note_connect_timeout), or, once another adapter reached the
    // target, for the adapter whose attempt timed out before
    // (Balancer::note_reached_elsewhere).
    std::function<void(const SelectedNic& silent_nic, const SilentLinkCooldown& cooldown)> on_silent_link;
    // The adapter the first attempt must use (the pool's pre-picked adapter,
    // through which it resolved the target); taken as is, not checked.
    const SelectedNic* first_nic = nullptr;
    // 1 when the session has used its failover already.
    std::size_t max_attempts = 2;
};

struct UpstreamConnection {
    UpstreamSocket socket;   // connected, still registered in upstream_sockets
    const SelectedNic* nic;  // the balancer's record, or first_nic as passed
};

// Opens the upstream connection pinned to one adapter, with at most one retry
// through a different adapter (one attempt when the balancer has one adapter).
// Runs on the loop. On success the balancer has counted the connection
// (on_connect) and the caller owns it: at the end it removes the socket from the
// registry, closes it and calls on_disconnect(nic->name) once. On failure
// nothing is left behind and UpstreamConnectError is thrown (RefusedTargetError,
// before any attempt, for a target no adapter may reach). A cancellation of
// the calling task cleans up and passes on as asio::error::operation_aborted,
// with no callback, exclusion or cool-down.
asio::awaitable<UpstreamConnection> connect_with_one_failover(FailoverConnectRequest request);

}  // namespace brinova
