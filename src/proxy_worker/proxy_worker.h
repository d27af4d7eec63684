#pragma once

#include "proxy_worker/adapter_resolver.h"
#include "proxy_worker/balancer.h"
#include "proxy_worker/bound_connect.h"
#include "proxy_worker/engine_support.h"
#include "proxy_worker/proxy_session_host.h"
#include "proxy_worker/shared_listener.h"
#include "proxy_worker/target_guard.h"
#include "proxy_worker/traffic_monitor.h"
#include "proxy_worker/traffic_payload_metatype.h"
#include "utils/blocked_domain_query.h"
#include "utils/engine_runtime.h"
#include "utils/shared_types.h"

#include <QMetaType>

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brinova {

// The blocked-domain tracker as the engine uses it: the balancers ask `query`,
// the front ends report connect failures to `report`. Both may be empty.
struct BlockedDomainHooks {
    BlockedDomainQuery* query = nullptr;
    ConnectFailureReporter report;
};

// Optional replacements of the engine's system look-ups (tests and tools).
struct ProxyWorkerOptions {
    // The system's adapter counters; default: the OS layer's.
    CounterReader counter_reader;
    // Adapter IPv4 address -> interface index; default: the adapters service's table.
    std::function<std::map<std::string, unsigned>()> if_index_lookup;
    // Default: the process-wide tracker.
    std::optional<BlockedDomainHooks> tracker;
    // Session loops (threads serving clients); absent: one per core, at most
    // MAX_SESSION_LOOPS. 1 serves every client on the control loop.
    std::optional<std::size_t> session_loops;
    // How long clients may take over their handshake or stay idle; absent: the
    // defaults. The idle limit also ends a half-closed session whose open
    // direction moves nothing.
    std::optional<ClientTimeouts> client_timeouts;
    // How long data sent upstream may stay unacknowledged before the session ends.
    std::chrono::milliseconds upstream_unacknowledged_limit = UPSTREAM_UNACKNOWLEDGED_LIMIT;

    // Names are resolved by the system's resolver (default: the OS layer's).
    // When it fails for want of an answer or passes the deadline, a name is
    // resolved through the adapter the balancer picks for it instead.
    std::function<std::vector<std::string>(const std::string&)> system_lookup;
    std::chrono::milliseconds system_lookup_deadline{1000};
    // The adapter-bound resolver's ports and, for tests and tools, its built-in
    // port-53 servers and DNS-over-HTTPS endpoints (address, TLS host).
    std::uint16_t dns_port = 53;
    std::uint16_t doh_port = 443;
    std::optional<std::vector<std::string>> builtin_dns_servers;
    std::optional<std::vector<std::pair<std::string, std::string>>> doh_endpoints;
};

// The engine of system-proxy mode: a local SOCKS5 and HTTP proxy on its own
// thread and loop that spreads the upstream connections over the selected
// adapters, each pinned to its adapter, and reports per-adapter traffic once a
// second. Built, started and stopped on the GUI thread; one object serves one run.
class ProxyWorker : public EngineRuntime, private ProxySessionHost {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds STOP_TASK_TIMEOUT{2000};
    static constexpr std::chrono::milliseconds MONITOR_STOP_TIMEOUT{500};
    static constexpr std::chrono::milliseconds SERVER_CLOSE_TIMEOUT{1000};

    // Throws std::invalid_argument for an empty adapter list (nothing is started).
    // `http_port` absent: `listen_port` + 1. Port 0 lets the system pick one; the
    // ports then read back the actual ones once started_ok has come.
    ProxyWorker(std::vector<SelectedNic> selected_nics, std::string listen_host = "127.0.0.1",
                int listen_port = 10800, std::optional<int> http_port = std::nullopt, bool use_weighted = false,
                std::optional<ScheduleWeights> bandwidth_limits = std::nullopt, QObject* parent = nullptr,
                ProxyWorkerOptions options = {});
    ~ProxyWorker() override;

    // Passthrough (keep-alive) mode: only Steam's processes are served, and
    // their connections go out directly, unpinned.
    void set_passthrough_mode(bool enabled);

    // DNS settings of the resolution through an adapter (the configuration's
    // `dns_server` and `doh_provider`); call before start().
    void set_dns_servers(const std::vector<std::string>& servers);
    void set_doh_provider(const std::string& provider);

    // How long the system resolver is passed over after it failed to answer in
    // time: names go through an adapter first meanwhile.
    static constexpr std::chrono::seconds SYSTEM_RESOLVER_PAUSE{30};

    // An engine notice (also what its sessions report).
    void notify(const EngineNotice& notice) override { EngineRuntime::notify(notice); }

    const std::vector<SelectedNic>& selected_nics() const { return _selected_nics; }
    Balancer& balancer() { return *_balancer; }
    int listen_port() const { return _listen_port.load(); }
    int http_port() const { return _http_port.load(); }
    const std::string& listen_host() const { return _listen_host; }

signals:
    void traffic_signal(const brinova::TrafficPayload& payload);

protected:
    asio::awaitable<void> _serve() override;
    void _on_stop_requested() override;
    void _on_loop_closing(std::size_t index) override;
    NoticeKind _stopped_kind() const override;
    NoticeKind _crash_kind() const override;

private:
    enum : TaskGroup { MONITOR_GROUP = 1, CLIENT_GROUP = 2, SOCKS_LISTENER_GROUP = 3, HTTP_LISTENER_GROUP = 4 };

    asio::awaitable<void> _aggressive_teardown();
    asio::awaitable<void> _wait_server_closed(TaskGroup listener_group, const QString& label);
    void _force_close_servers();
    void _force_close_connections();

    // ProxySessionHost
    const Socks5Dialect& socks5_dialect() const override;
    void track_client(asio::ip::tcp::socket& client) override;
    void untrack_client(asio::ip::tcp::socket& client) override;
    ClientTimeouts client_timeouts() const override { return _client_timeouts; }
    bool passthrough_mode() const override { return _passthrough_mode.load(); }
    bool allow_passthrough_client(asio::ip::tcp::socket& client) override;
    asio::awaitable<SessionRoute> route(const SessionTarget& target, const UpstreamEvents& events) override;
    asio::awaitable<SessionUpstream> connect_bound(const SessionTarget& target, const SessionRoute& route,
                                                   const UpstreamEvents& events) override;
    asio::awaitable<SessionUpstream> connect_direct(const std::string& dst_addr, int dst_port) override;
    void release_upstream(SessionUpstream& upstream) override;
    void report_connect_failure(const SelectedNic& nic, const std::string& domain, int port) override;
    asio::awaitable<void> relay(asio::ip::tcp::socket& client, asio::ip::tcp::socket& upstream,
                                std::string_view client_pending, std::string_view detail) override;
    asio::awaitable<void> udp_associate(asio::ip::tcp::socket& control, const std::string& address, int port) override;

    std::vector<SelectedNic> _selected_nics;
    std::string _listen_host;
    std::atomic<int> _listen_port;
    std::atomic<int> _http_port;
    BlockedDomainHooks _tracker;
    std::unique_ptr<Balancer> _balancer;
    CounterReader _counter_reader;
    ClientTimeouts _client_timeouts;
    std::chrono::milliseconds _upstream_unacknowledged_limit;
    std::atomic<bool> _passthrough_mode{false};
    std::function<std::vector<std::string>(const std::string&)> _system_lookup;
    std::chrono::milliseconds _system_lookup_deadline;
    // Steady-clock time (ns since its epoch) until which the system resolver is passed over.
    std::atomic<std::int64_t> _system_resolver_paused_until{0};

    // A name's address: from the system's resolver or, when that fails for
    // want of an answer, through the adapter the balancer picks (returned too).
    struct Resolved {
        std::string address;
        const SelectedNic* through = nullptr;  // the balancer's record; none: the system's answer
    };
    asio::awaitable<Resolved> _resolve(const std::string& host);
    asio::awaitable<std::string> _system_lookup_within(const std::string& host);
    asio::awaitable<Resolved> _resolve_through_adapter(const std::string& host);

    // The sockets the stop closes, one set per loop; each belongs to its loop's thread.
    struct LoopConnections {
        std::set<asio::ip::tcp::socket*> clients;
        UpstreamSocketSet upstreams;
        // Outlives the loop: its lookups run on the loop. The answers go to the
        // cache all loops share.
        std::unique_ptr<AdapterResolver> resolver;
    };
    LoopConnections& _here() { return _connections[current_loop_index()]; }
    // One per loop (loop_count()), sized at construction.
    std::vector<LoopConnections> _connections;

    // Control loop only: the listeners from their opening until they serve.
    std::optional<asio::ip::tcp::acceptor> _socks_server;
    std::optional<asio::ip::tcp::acceptor> _http_server;
    // Both listeners, known to the guard that keeps requests off the program's own ports.
    std::vector<ListenerRegistration> _listening;
    // The listeners while they serve (each loop accepts on its own copy).
    SharedListener _socks_listener{*this, SOCKS_LISTENER_GROUP, CLIENT_GROUP};
    SharedListener _http_listener{*this, HTTP_LISTENER_GROUP, CLIENT_GROUP};
};

}  // namespace brinova

