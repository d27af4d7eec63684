#pragma once

#include "proxy_worker/adapter_resolver.h"
#include "proxy_worker/balancer.h"
#include "proxy_worker/bound_connect.h"
#include "proxy_worker/buffered_stream.h"
#include "proxy_worker/engine_support.h"
#include "proxy_worker/merged_balancer_view.h"
#include "proxy_worker/session_guard.h"
#include "proxy_worker/shared_listener.h"
#include "proxy_worker/socks5_request.h"
#include "proxy_worker/target_guard.h"
#include "proxy_worker/traffic_monitor.h"
#include "proxy_worker/traffic_payload_metatype.h"
#include "utils/blocked_domain_query.h"
#include "utils/engine_runtime.h"
#include "utils/shared_types.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brinova {

// Default ports of the pool's three channels (the sing-box configuration uses the same).
inline constexpr int PORT_ETHERNET = 2001;
inline constexpr int PORT_WIFI = 2002;
inline constexpr int PORT_AGGREGATION = 2003;

// What the pool reports to the blocked-domain tracker (the engines' one form).
using PoolConnectFailureReporter = ConnectFailureReporter;

// Replacements of the pool's system look-ups and outside services (tests, tools).
struct MultiPortPoolOptions {
    // Adapter IPv4 address -> interface index; default: the system's adapter table.
    std::function<std::map<std::string, unsigned>()> if_index_lookup;
    // The blocked-domain tracker the balancers ask, and where connect failures
    // go; default: the process-wide tracker for both. `use_tracker` false: none.
    bool use_tracker = true;
    BlockedDomainQuery* tracker_query = nullptr;
    PoolConnectFailureReporter report_connect_failure;
    // The resolver's ports and, for tests, its built-in port-53 servers, its
    // DNS-over-HTTPS endpoints (address, TLS host) and the system's resolver.
    std::uint16_t dns_port = 53;
    std::uint16_t doh_port = 443;
    std::optional<std::vector<std::string>> builtin_dns_servers;
    std::optional<std::vector<std::pair<std::string, std::string>>> doh_endpoints;
    std::function<std::vector<std::string>(const std::string&)> system_lookup;
    // The system's per-adapter byte counters; default: the OS layer's.
    CounterReader counter_reader;
    // How long one UDP ASSOCIATE exchange waits for its reply.
    std::chrono::milliseconds udp_reply_timeout{8000};
    // Datagrams of all associations in flight at once; absent: udp_exchange_budget()
    // of the process's descriptor limit.
    std::optional<std::size_t> udp_exchange_budget;
    // Session loops (threads serving clients); absent: one per core, at most
    // MAX_SESSION_LOOPS. 1 serves every client on the control loop.
    std::optional<std::size_t> session_loops;
};

// At most this many datagrams of one UDP ASSOCIATE wait for their replies at
// once (each holds a socket); more that arrive meanwhile are dropped.
inline constexpr std::size_t MAX_UDP_EXCHANGES_PER_ASSOCIATION = 256;
// At most this many datagrams of all associations of one pool together, and
// never more than a quarter of the descriptors the process may open, so that
// a flood of associations leaves room for the TCP sessions.
inline constexpr std::size_t MAX_UDP_EXCHANGES_PER_ENGINE = 1024;

// The engine-wide bound for a process that may open `open_file_limit` descriptors.
std::size_t udp_exchange_budget(std::uint64_t open_file_limit);

// The three-channel SOCKS5 pool behind TUN mode: "nic_ethernet" over the wired
// adapters, "nic_wifi" over the wireless ones and "aggregation" over all, each
// on its own 127.0.0.1 port. Every upstream connection is pinned to one adapter
// of its channel, a domain is resolved through that same adapter, a failed
// connect fails over once. Built, started and stopped on the GUI thread; one
// object serves one run.
class MultiPortProxyWorker : public EngineRuntime {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds STOP_TASK_TIMEOUT{2000};
    static constexpr std::chrono::milliseconds SERVER_CLOSE_TIMEOUT{1000};
    static constexpr double CONNECTIVITY_INTERVAL_SECONDS = 0.5;

    // The channel names, in the order the listeners are opened.
    inline static const std::array<const char*, 3> CHANNELS = {"nic_ethernet", "nic_wifi", "aggregation"};

    // Throws std::invalid_argument (the first balancer's message) for an empty
    // adapter list. Opens nothing.
    MultiPortProxyWorker(std::vector<SelectedNic> selected_nics, std::string listen_host = "127.0.0.1",
                         int ethernet_port = PORT_ETHERNET, int wifi_port = PORT_WIFI,
                         int aggregation_port = PORT_AGGREGATION, bool use_weighted = false,
                         std::optional<ScheduleWeights> bandwidth_limits = std::nullopt, QObject* parent = nullptr,
                         MultiPortPoolOptions options = {});
    ~MultiPortProxyWorker() override;

    // DNS settings (for the resolvers of every loop); call before start().
    void set_dns_servers(const std::vector<std::string>& servers);
    void set_doh_provider(const std::string& provider);

    // The channels' ports: the requested ones until each listener is open, then
    // the ones actually bound. Safe from any thread.
    ChannelPorts listen_ports() const;
    // Copies of the adapter records, each with its `if_index`.
    std::vector<SelectedNic> selected_nics_snapshot() const { return _selected_nics; }

    // The balancer of one channel (index into CHANNELS) and the merged counts.
    Balancer& channel_balancer(std::size_t channel) { return *_balancers.at(channel); }
    ConnectionCounts active_connections() const { return _merged_view.active_connections(); }

    // The port-53 servers used for one adapter, in trial order.
    std::vector<std::string> _dns_servers_for_nic(const SelectedNic& nic) const
    {
        return _loop_state.front().resolver->_dns_servers_for_nic(nic);
    }

signals:
    // Per-adapter rates and connection counts (summed over the three channels),
    // once a second from started_ok until the stop.
    void traffic_signal(const brinova::TrafficPayload& payload);
    // Real upstream bytes arrived: "<adapter> -> <target>:<port>"; at most one per 0.5 s.
    void connectivity_signal(const QString& detail);

protected:
    asio::awaitable<void> _serve() override;
    void _on_stop_requested() override;
    void _on_loop_closing(std::size_t index) override;
    NoticeKind _stopped_kind() const override;
    NoticeKind _crash_kind() const override;

private:
    // Each channel's listener has a group of its own (LISTENER_GROUP + channel).
    enum : TaskGroup { MONITOR_GROUP = 1, CLIENT_GROUP = 2, LISTENER_GROUP = 3 };

    struct ChannelServer {
        // From its opening until it serves.
        std::optional<asio::ip::tcp::acceptor> acceptor;
        // While it serves (each loop accepts on its own copy).
        std::unique_ptr<SharedListener> listener;
        ListenerRegistration registration;  // for the guard against requests to the program's own ports
    };
    struct UdpRelayEndpoint;
    // What a channel's SOCKS5 sessions need of the pool.
    class ChannelHost;
    friend class ChannelHost;

    void _start_channel_server(std::size_t channel);
    static bool _can_fallback_bind_error(const std::error_code& error);
    // One client of a channel, served by the SOCKS5 session both engines run.
    asio::awaitable<void> _handle_socks(asio::ip::tcp::socket client, std::size_t channel);
    asio::awaitable<void> _start_udp_associate(asio::ip::tcp::socket& control, std::size_t channel,
                                               const std::string& address, int port);
    asio::awaitable<void> _udp_receive_loop(std::shared_ptr<UdpRelayEndpoint> relay);
    // Counts one more datagram in flight for `relay`; false (dropped) past a limit.
    bool _admit_udp_exchange(UdpRelayEndpoint& relay);
    asio::awaitable<void> _handle_udp_packet(std::vector<std::uint8_t> data, asio::ip::udp::endpoint client,
                                             std::shared_ptr<UdpRelayEndpoint> relay);
    void _emit_connectivity(const std::string& detail);
    void _report_connect_failure(const SelectedNic& nic, const std::string& domain, int port);
    asio::awaitable<void> _teardown();
    void _close_listeners();
    void _cut_connections();


    std::vector<SelectedNic> _selected_nics;
    std::string _listen_host;
    mutable std::mutex _ports_lock;
    ChannelPorts _ports;
    std::vector<SelectedNic> _wired;
    std::vector<SelectedNic> _wifi;
    BlockedDomainQuery* _tracker_query = nullptr;
    PoolConnectFailureReporter _report;
    std::array<std::shared_ptr<Balancer>, 3> _balancers;
    std::array<std::unique_ptr<ChannelHost>, 3> _channel_hosts;
    MergedBalancerView _merged_view;
    MultiPortPoolOptions _options;
    // What one loop's sessions register; each belongs to its loop's thread.
    struct LoopState {
        std::set<asio::ip::tcp::socket*> clients;
        UpstreamSocketSet upstreams;
        std::set<asio::ip::udp::socket*> udp;  // relay endpoints and per-datagram upstreams
        // Where this loop's relays take their datagrams in; never held across a wait.
        std::vector<std::uint8_t> udp_buffer;
        // Outlives the loop: its lookups run on the loop. The answers it finds
        // go to the cache all loops share.
        std::unique_ptr<AdapterResolver> resolver;
    };
    LoopState& _here() { return _loop_state[current_loop_index()]; }

    // One per loop (loop_count()), made at construction; 0 is the control loop's.
    std::vector<LoopState> _loop_state;

    // Control loop only.
    std::array<ChannelServer, 3> _servers;

    // Datagrams waiting for their replies on all loops, and the most allowed.
    std::atomic<std::size_t> _udp_exchanges{0};
    std::size_t _udp_exchange_budget = MAX_UDP_EXCHANGES_PER_ENGINE;

    std::mutex _connectivity_lock;
    std::optional<double> _last_connectivity_emit;  // under _connectivity_lock
};

}  // namespace brinova
