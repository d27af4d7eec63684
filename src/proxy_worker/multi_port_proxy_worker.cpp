/*
 * Serves SOCKS5 on three ports, each channel with its own balancer and adapter list, and carries
 * TCP and UDP out through the adapter picked. The constructor prepares balancers, channel hosts
 * and one resolver per loop; `_serve` binds the ports, checks DNS, reports readiness, waits for
 * the stop and tears down. An accepted client runs in the shared SOCKS5 session code, which calls
 * back into its ChannelHost. Open sockets are listed per loop so that a stop can cut them there;
 * ports and the connectivity time are guarded by locks.
 */
#include "proxy_worker/multi_port_proxy_worker.h"

#include "platform/descriptors.h"
#include "platform/resource_usage.h"
#include "platform/socket_owner.h"
#include "platform/tcp_user_timeout.h"
#include "proxy_worker/buffered_stream.h"
#include "proxy_worker/byte_relay.h"
#include "proxy_worker/client_timeouts.h"
#include "proxy_worker/nic_grouping.h"
#include "proxy_worker/session_guard.h"
#include "proxy_worker/socks5_protocol.h"
#include "proxy_worker/socks5_request.h"
#include "proxy_worker/socks5_session.h"
#include "proxy_worker/socks5_udp_header.h"
#include "proxy_worker/target_guard.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/dns_error.h"
#include "utils/network_utils.h"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <system_error>

// Qt's `emit` keyword would clash with asio's cancellation_signal::emit.
#undef emit

namespace brinova {
namespace {

using namespace asio::experimental::awaitable_operators;
// With this token an operation returns its error code instead of throwing, so the receive loops
// can look at an error and carry on.
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::uint8_t CMD_CONNECT = SOCKS5_CMD_CONNECT;
constexpr std::uint8_t CMD_UDP_ASSOCIATE = SOCKS5_CMD_UDP_ASSOCIATE;

// Control characters of a client's text are shown as '?' so a name cannot forge log lines.
std::string printable(std::string_view text)
{
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, out of the replacement; as signed
    // chars they would be negative and compare below 0x20.
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    return out;
}

bool is_cancelled(const std::exception& e)
{
    // Only a system_error carrying operation_aborted counts. Other exception types, DNS failures
    // included, are treated as real failures.
    const auto* se = dynamic_cast<const std::system_error*>(&e);
    return se && se->code() == asio::error::operation_aborted;
}

void close_udp(asio::ip::udp::socket& s) noexcept
{
    // Runs from destructors, so both errors are swallowed: the socket may be unopened or already
    // closed.
    std::error_code ignored;
    s.shutdown(asio::socket_base::shutdown_both, ignored);
    s.close(ignored);
}

double monotonic_seconds()
{
    // The steady clock does not jump when the system time is set, so intervals measured with it
    // stay right.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <std::size_t N>
asio::awaitable<void> write_reply(asio::ip::tcp::socket& client, const std::array<std::uint8_t, N>& bytes)
{
    // `bytes` is a reference, so the caller's array has to live until this write has been awaited.
    co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
}

}  // namespace

// One UDP ASSOCIATE relay endpoint: owned jointly by its association, its
// receive loop and the exchanges that still have a reply to send through it.
struct MultiPortProxyWorker::UdpRelayEndpoint {
    UdpRelayEndpoint(asio::any_io_executor ex, std::size_t channel_index, asio::ip::address client)
        : socket(std::move(ex)), channel(channel_index), client_ip(std::move(client))
    {
    }
    asio::ip::udp::socket socket;
    // Index into the channel tables; it decides which balancer picks the adapter for the
    // datagrams.
    std::size_t channel;
    asio::ip::address client_ip;  // the control connection's peer; the only accepted source
    // The client's address and port: the request's when it named a port of
    // the client's own, else the first datagram's from a socket of the control
    // connection's owner (every local client is 127.0.0.1, so the address
    // alone tells no one apart).
    std::optional<asio::ip::udp::endpoint> client;
    std::optional<unsigned> owner_uid;  // who owns the control connection, when found
    std::size_t exchanges = 0;     // datagrams sent on and still waiting for a reply
};

std::size_t udp_exchange_budget(std::uint64_t open_file_limit)
{
    // A limit of 0 gives the full maximum. Otherwise a quarter of the limit is used, so 1024 open
    // files allow 256 exchanges unless the maximum is lower, and a limit of 3 still allows one.
    if (open_file_limit == 0)
        return MAX_UDP_EXCHANGES_PER_ENGINE;
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(open_file_limit / 4, 1, MAX_UDP_EXCHANGES_PER_ENGINE));
}

// The merged view starts empty because the balancers do not exist yet when the members are
// initialized; the body replaces it once they do.
MultiPortProxyWorker::MultiPortProxyWorker(std::vector<SelectedNic> selected_nics, std::string listen_host,
                                           int ethernet_port, int wifi_port, int aggregation_port, bool use_weighted,
                                           std::optional<ScheduleWeights> bandwidth_limits, QObject* parent,
                                           MultiPortPoolOptions options)
    : EngineRuntime(parent, session_loop_count_from(options.session_loops)),
      _selected_nics(with_if_indices(std::move(selected_nics), options.if_index_lookup)),
      _listen_host(std::move(listen_host)),
      _ports{{"nic_ethernet", ethernet_port}, {"nic_wifi", wifi_port}, {"aggregation", aggregation_port}},
      _merged_view({}),
      _options(std::move(options))
{
    // Qt must know the payload type before a signal can carry it through a queued connection to
    // another thread.
    qRegisterMetaType<brinova::TrafficPayload>("brinova::TrafficPayload");
    auto [wired, wifi] = classify_nics(_selected_nics);
    // A channel whose kind of adapter is missing falls back to all selected adapters, so each of
    // the three ports has the same choice as the aggregation port in that case.
    _wired = wired.empty() ? _selected_nics : std::move(wired);
    _wifi = wifi.empty() ? _selected_nics : std::move(wifi);

    if (_options.use_tracker) {
        // The shared tracker is fetched only when at least one of the two hooks was not supplied,
        // so a caller that supplies both never touches it. With use_tracker off, neither hook is
        // set here.
        BlockedDomainTracker* shared = nullptr;
        if (!_options.tracker_query || !_options.report_connect_failure)
            shared = &get_tracker();
        _tracker_query = _options.tracker_query ? _options.tracker_query : shared;
        _report = _options.report_connect_failure;
        if (!_report)
            _report = tracker_reporter(*shared);
    }

    // Weighting needs the switch and a non-empty set of limits; with either one missing the
    // balancers are built unweighted.
    const bool weighted = use_weighted && bandwidth_limits && !bandwidth_limits->empty();
    const ScheduleWeights limits = bandwidth_limits.value_or(ScheduleWeights{});
    _balancers[0] = make_balancer(_wired, weighted, limits, _tracker_query);
    _balancers[1] = make_balancer(_wifi, weighted, limits, _tracker_query);
    _balancers[2] = make_balancer(_selected_nics, weighted, limits, _tracker_query);
    _merged_view = MergedBalancerView({_balancers[0], _balancers[1], _balancers[2]});
    // Each host binds a reference to its channel's balancer, so this has to come after the
    // balancers are made.
    for (std::size_t channel = 0; channel < CHANNELS.size(); ++channel)
        _channel_hosts[channel] = std::make_unique<ChannelHost>(*this, channel);

    AdapterResolver::Options dns;
    // These callbacks capture `this`. The destructor ends the thread before the members go, so a
    // running lookup cannot call into a destroyed object.
    dns.run_blocking = [this](AdapterResolver::BlockingCall call) { return run_blocking(std::move(call)); };
    dns.stop_requested = [this] { return stop_requested(); };
    dns.dns_port = _options.dns_port;
    dns.doh_port = _options.doh_port;
    if (_options.builtin_dns_servers)
        dns.builtin_dns_servers = *_options.builtin_dns_servers;
    if (_options.doh_endpoints) {
        // Supplied endpoints replace the defaults instead of adding to them, each with the same
        // fixed path.
        dns.initial_doh_endpoints.clear();
        for (const auto& [address, host] : *_options.doh_endpoints)
            dns.initial_doh_endpoints.push_back({address, host, "/dns-query"});
    }
    if (_options.system_lookup)
        dns.system_lookup = _options.system_lookup;
    // The options are copied into each loop's resolver, but the copies share this one cache, so an
    // answer found on one loop serves the others.
    dns.cache = std::make_shared<DnsAnswerCache>();
    _udp_exchange_budget = _options.udp_exchange_budget.value_or(udp_exchange_budget(platform::open_file_limit()));
    _loop_state = std::vector<LoopState>(loop_count());
    for (auto& state : _loop_state)
        state.resolver = std::make_unique<AdapterResolver>(dns);
}

MultiPortProxyWorker::~MultiPortProxyWorker()
{
    // The thread uses this object's members: it ends before they go.
    _halt_thread();
}

void MultiPortProxyWorker::set_dns_servers(const std::vector<std::string>& servers)
{
    // Each loop resolves through its own resolver, so a change has to be handed to all of them or
    // clients would get different servers depending on their loop.
    for (auto& state : _loop_state)
        state.resolver->set_dns_servers(servers);
}

void MultiPortProxyWorker::set_doh_provider(const std::string& provider)
{
    for (auto& state : _loop_state)
        state.resolver->set_doh_provider(provider);
}

ChannelPorts MultiPortProxyWorker::listen_ports() const
{
    // Returns a copy made under the lock, since a fallback during startup may change an entry
    // while another thread reads.
    std::lock_guard lock(_ports_lock);
    return _ports;
}

NoticeKind MultiPortProxyWorker::_stopped_kind() const { return NoticeKind::pool_stopped; }

NoticeKind MultiPortProxyWorker::_crash_kind() const { return NoticeKind::pool_crashed; }

// ---- Lifecycle ----

asio::awaitable<void> MultiPortProxyWorker::_serve()
{
    // Nothing has been opened at this point, so an early stop needs no teardown.
    if (stop_requested())
        co_return;
    try {
        // The failure text is carried out of the handlers because a co_await is not allowed inside
        // a catch block, and the teardown has to be awaited.
        std::string failure;
        try {
            // One channel that cannot be opened fails the whole start; the teardown below then
            // closes the channels opened before it.
            for (std::size_t i = 0; i < CHANNELS.size(); ++i)
                _start_channel_server(i);
        } catch (const std::system_error& e) {
            failure = e.code().message();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            co_await _teardown();
            notify(EngineNotice(NoticeKind::pool_listen_failed, {{"error", failure}}));
            co_return;
        }

        // The check uses the first loop's resolver and runs after the ports are bound. Its details
        // are reported whether or not it passed.
        const auto [passed, details] = co_await _loop_state.front().resolver->_preflight_selected_nics_dns(_selected_nics);
        for (const auto& detail : details)
            notify(EngineNotice(NoticeKind::pool_dns_preflight_result, {{"detail", detail}}));
        // The stop is tested before the result, so a check cut short by a stop is not reported as
        // a DNS failure.
        if (stop_requested()) {
            co_await _teardown();
            co_return;
        }
        if (!passed) {
            co_await _teardown();
            notify(EngineNotice(NoticeKind::pool_dns_preflight_failed));
            co_return;
        }

        // The ports are read back here because a fallback may have replaced the configured ones.
        const ChannelPorts ports = listen_ports();
        const std::string eth = std::to_string(ports.at("nic_ethernet"));
        const std::string wifi = std::to_string(ports.at("nic_wifi"));
        const std::string agg = std::to_string(ports.at("aggregation"));
        notify(EngineNotice(NoticeKind::pool_ready,
                            {{"host", _listen_host}, {"ethernet", eth}, {"wifi", wifi}, {"aggregation", agg}}));
        std::string plan53;
        for (const auto& nic : _selected_nics) {
            std::string servers;
            for (const auto& s : _dns_servers_for_nic(nic))
                servers += (servers.empty() ? "" : ",") + s;
            // Each adapter gives "name=>server,server" and the parts are joined by "; ". An
            // adapter without a name is shown by its address, and without that as "unknown".
            plan53 += (plan53.empty() ? "" : "; ") + (nic.name.empty() ? (nic.ip.empty() ? "unknown" : nic.ip) : nic.name)
                + "=>" + servers;
        }
        std::string plan_doh;
        for (const auto& e : _loop_state.front().resolver->doh_endpoints())
            plan_doh += (plan_doh.empty() ? "" : ",") + e.host + "@" + e.endpoint_ip;
        notify(EngineNotice(NoticeKind::pool_dns_plan, {{"doh", plan_doh}, {"port53", plan53}}));
        Q_EMIT started_ok(QString::fromStdString("ethernet=" + eth + ";wifi=" + wifi + ";aggregation=" + agg));
        // The monitor has its own task group, so the teardown can cancel it apart from the
        // clients.
        spawn_task(run_traffic_monitor(
                       _selected_nics, [this] { return _merged_view.active_connections(); },
                       [this](const TrafficPayload& p) { Q_EMIT traffic_signal(p); }, _options.counter_reader),
                   MONITOR_GROUP);

        // A failed wait is kept and rethrown only after the teardown, so listeners and clients are
        // cleaned up on that path too.
        std::exception_ptr wait_error;
        try {
            co_await wait_for_stop();
        } catch (...) {
            wait_error = std::current_exception();
        }
        co_await _teardown();
        notify(EngineNotice(NoticeKind::pool_stop_received));
        if (wait_error)
            std::rethrow_exception(wait_error);
    } catch (...) {
        // An unexpected failure: the listeners must not stay bound until the
        // object dies, or the next start finds its ports busy.
        _close_listeners();
        // Both calls here are synchronous, since a handler cannot await. Clients are cut but their
        // tasks are not waited for, and the exception goes on to the caller.
        _cut_connections();
        throw;
    }
}

bool MultiPortProxyWorker::_can_fallback_bind_error(const std::error_code& error)
{
    // Busy, or forbidden (a reserved or privileged port).
    return error == asio::error::address_in_use || error == asio::error::access_denied
        || error == std::errc::address_in_use || error == std::errc::permission_denied;
}

void MultiPortProxyWorker::_start_channel_server(std::size_t channel)
{
    const std::string name = CHANNELS[channel];
    const int preferred = listen_ports().at(name);
    const auto address = asio::ip::make_address_v4(_listen_host);
    auto& server = _servers[channel];

    auto open_on = [&](int port) {
        // The port is narrowed to 16 bits below; without this check 65537 would quietly become
        // port 1.
        if (port < 0 || port > 65535)
            throw std::system_error(std::make_error_code(std::errc::invalid_argument), "port out of range");
        const asio::ip::tcp::endpoint ep(address, static_cast<unsigned short>(port));
        server.acceptor.emplace(executor());
        server.acceptor->open(ep.protocol());
        // Keeps a child process from inheriting the listening socket and holding the port after
        // this one has closed it.
        platform::set_close_on_exec(server.acceptor->native_handle());
        server.acceptor->set_option(asio::socket_base::reuse_address(true));
        server.acceptor->bind(ep);
        server.acceptor->listen(asio::socket_base::max_listen_connections);
        // Registered only after the bind, because with port 0 the real port is not known before
        // that.
        server.registration = ListenerRegistration(server.acceptor->local_endpoint());
    };
    try {
        open_on(preferred);
        std::lock_guard lock(_ports_lock);
        // The port is taken from the socket, not from the setting, so a configured 0 is replaced
        // by the port the system chose.
        _ports[name] = server.acceptor->local_endpoint().port();
    } catch (const std::system_error& e) {
        server.acceptor.reset();
        // A preferred port of 0 already meant any free one, so trying again would change nothing;
        // it and errors of another kind go on to `_serve`, which fails the start.
        if (preferred <= 0 || !_can_fallback_bind_error(e.code()))
            throw;
        // Port 0 lets the system pick a free port. If that fails too, the exception leaves this
        // handler and ends the start.
        open_on(0);
        const int actual = server.acceptor->local_endpoint().port();
        {
            std::lock_guard lock(_ports_lock);
            _ports[name] = actual;
        }
        // Sent after the lock's scope has ended, so a receiver that reads the ports does not find
        // it held.
        notify(EngineNotice(NoticeKind::pool_port_fallback, {{"port", std::to_string(preferred)},
                                                             {"error", e.code().message()},
                                                             {"channel", name},
                                                             {"actual", std::to_string(actual)}}));
    }
    // Each channel's accepting tasks get a group of their own, so the teardown can wait for them
    // channel by channel, while the clients of all channels share one group.
    server.listener = std::make_unique<SharedListener>(*this, LISTENER_GROUP + static_cast<TaskGroup>(channel),
                                                       CLIENT_GROUP);
    // The exchange empties the optional as it hands the acceptor over, leaving the listener as its
    // one owner; from then on the closing code acts through the listener.
    server.listener->start(*std::exchange(server.acceptor, std::nullopt),
                           [this, channel](asio::ip::tcp::socket client) {
                               return _handle_socks(std::move(client), channel);
                           });
}

void MultiPortProxyWorker::_on_stop_requested()
{
    // Closing comes first so that no new client is accepted while the existing ones are cut. The
    // teardown runs the same two steps again, so both must tolerate being repeated.
    _close_listeners();
    _cut_connections();
}

void MultiPortProxyWorker::_close_listeners()
{
    for (auto& server : _servers) {
        std::error_code ignored;
        // An acceptor is still here only when the start failed between creating it and handing it
        // to the listener.
        if (server.acceptor)
            server.acceptor->close(ignored);
        if (server.listener)
            server.listener->close();
        server.registration.reset();
    }
}

void MultiPortProxyWorker::_cut_connections()
{
    // Each loop cuts its own connections and lookups.
    on_every_loop([this](std::size_t index) {
        LoopState& state = _loop_state[index];
        // Each loop walks over copies of its sets, so entries that sessions remove in the meantime
        // cannot invalidate the iteration.
        for (auto* s : std::set<asio::ip::tcp::socket*>(state.clients))
            abort_socket(*s);
        for (auto* s : std::set<asio::ip::udp::socket*>(state.udp))
            close_udp(*s);
        for (const auto& s : UpstreamSocketSet(state.upstreams))
            close_socket(*s);
        // Sockets and lookups of the resolver are not in the sets above and have to be cut
        // separately, or a client waiting for a name would hold up the stop.
        state.resolver->close_upstream_sockets();
        state.resolver->cancel_lookups();
    });
}

asio::awaitable<void> MultiPortProxyWorker::_teardown()
{
    // The order matters: no new clients, then cut connections so that waiting sessions wake up,
    // and only then the wait for them. Without the cut, idle tunnels would use up the timeout.
    _close_listeners();
    _cut_connections();
    cancel_group(MONITOR_GROUP);
    co_await cancel_group_with_timeout(CLIENT_GROUP, STOP_TASK_TIMEOUT, QStringLiteral("出站池连接清理"));
    // Every loop's accepting task of a channel ends once its copy of the listener is closed.
    for (std::size_t channel = 0; channel < _servers.size(); ++channel)
        co_await wait_group_ended(LISTENER_GROUP + static_cast<TaskGroup>(channel), SERVER_CLOSE_TIMEOUT);
}

void MultiPortProxyWorker::_on_loop_closing(std::size_t index)
{
    // The sets hold plain or shared references to sockets of a loop that is going away, so each
    // loop empties its own here.
    LoopState& state = _loop_state[index];
    state.clients.clear();
    state.udp.clear();
    state.upstreams.clear();
    for (auto& server : _servers) {
        if (server.listener)
            server.listener->release_loop(index);
        // The acceptor and the registration belong to the channel and not to a loop, so the first
        // loop alone drops them.
        if (index == 0) {
            server.acceptor.reset();
            server.registration.reset();
        }
    }
    state.resolver->release_loop_objects();
}

// ---- SOCKS5 CONNECT ----

void MultiPortProxyWorker::_emit_connectivity(const std::string& detail)
{
    // Sessions on several loops report here, so the time of the last signal is read and set under
    // one lock. The first report always passes because no time is stored yet; later ones are
    // dropped until the interval is over.
    const double now = monotonic_seconds();
    std::lock_guard lock(_connectivity_lock);
    if (_last_connectivity_emit && now - *_last_connectivity_emit < CONNECTIVITY_INTERVAL_SECONDS)
        return;
    _last_connectivity_emit = now;
    Q_EMIT connectivity_signal(QString::fromStdString(detail));
}

void MultiPortProxyWorker::_report_connect_failure(const SelectedNic& nic, const std::string& domain, int port)
{
    report_connect_failure_to(_report, nic, domain, port, _selected_nics, *this);
}

// A channel as its SOCKS5 sessions see it: the channel's balancer, the
// pool's per-loop sets and resolver, and the pool's own texts, replies and
// connectivity report.
class MultiPortProxyWorker::ChannelHost final : public ProxySessionHost {
public:
    ChannelHost(MultiPortProxyWorker& pool, std::size_t channel)
        : _pool(pool), _channel(channel), _balancer(*pool._balancers[channel])
    {
    }

    // The set holds a bare pointer, so a session has to untrack its socket before that socket is
    // destroyed or moved. Both calls must run on the session's own loop, since `_here` picks the
    // set.
    void track_client(asio::ip::tcp::socket& client) override { _pool._here().clients.insert(&client); }
    void untrack_client(asio::ip::tcp::socket& client) override { _pool._here().clients.erase(&client); }
    void release_upstream(SessionUpstream& upstream) override
    {
        release_session_upstream(upstream, _pool._here().upstreams, _balancer);
    }

    void notify(const EngineNotice& notice) override
    {
        // The notice is const, so a copy gets the channel name that tells the three ports apart in
        // the log.
        EngineNotice tagged = notice;
        tagged.fields.push_back({"channel", CHANNELS[_channel]});
        _pool.notify(tagged);
    }

    const Socks5Dialect& socks5_dialect() const override
    {
        // Built once, on the first call, and shared by the hosts of all channels. Nothing in it
        // may depend on a particular host or capture `this`.
        static const Socks5Dialect dialect = [] {
            Socks5Dialect d;
            d.served_commands = socks5_command_bit(CMD_CONNECT) | socks5_command_bit(CMD_UDP_ASSOCIATE);
            d.answers_refused_command = true;
            d.unresolved = NoticeKind::pool_unresolved;
            d.target_refused = NoticeKind::pool_target_refused;
            d.dispatched = NoticeKind::pool_dispatched;
            d.dispatched_before_connect = true;
            d.connect_failed = NoticeKind::pool_connect_failed;
            d.bind_failed = NoticeKind::pool_bind_failed;
            d.retry = NoticeKind::pool_retry;
            d.session_failed = NoticeKind::pool_session_failed;
            d.failover_succeeded = NoticeKind::pool_failover_succeeded;
            d.shown = [](std::string_view name) { return printable(name); };
            return d;
        }();
        return dialect;
    }

    ClientTimeouts client_timeouts() const override { return {}; }
    bool passthrough_mode() const override { return false; }
    bool allow_passthrough_client(asio::ip::tcp::socket&) override { return true; }

    // The adapter is chosen for the target first and a name is resolved
    // through it; a resolution that failed because that adapter's link is gone
    // uses up the session's one failover, as a connect that fails at its bind
    // would.
    asio::awaitable<SessionRoute> route(const SessionTarget& target, const UpstreamEvents& events) override
    {
        SessionRoute route;
        const std::string& schedule_target = target.schedule_target();
        // No adapter for the target ends the route at once, before any lookup.
        const SelectedNic* nic = _balancer.get_next_nic_for_domain(schedule_target);
        if (nic == nullptr) {
            route.outcome = SessionRoute::Outcome::no_adapter;
            co_return route;
        }
        // Stays the first pick even after a failover; first_nic names the adapter that the connect
        // should really start with.
        route.chosen_nic = nic->name;
        route.address = target.address;
        // A target given as an address needs no lookup and takes the address as it stands.
        if (target.name.empty() && target.refusal.empty()) {
            route.first_nic = nic;
            co_return route;
        }
        AdapterResolver& resolver = *_pool._here().resolver;
        // Runs twice at most: a second pass starts only after a link failure and sets
        // failover_used, which bars a third.
        while (true) {
            // An empty name or answer must never turn into a connect to 0.0.0.0
            // (on Linux that reaches this machine): it fails like any lookup.
            std::exception_ptr failure;
            std::error_code link_error;
            try {
                // A name refused beforehand is thrown into the same path as a failed lookup, so it
                // is reported alike. It carries no link error and therefore causes no failover.
                if (!target.refusal.empty())
                    throw DnsError(DnsErrorKind::value, target.refusal);
                route.address = co_await resolver._resolve_domain_via_nic(target.name, *nic);
                std::error_code ec;
                const auto parsed = asio::ip::make_address_v4(route.address, ec);
                if (ec || parsed.is_unspecified())
                    throw DnsError(DnsErrorKind::value, "no usable IPv4 address in the answer");
            } catch (const std::system_error& e) {
                // Only a failure of the local link says something about the adapter. A name that
                // does not exist would fail through another one as well, so it leaves link_error
                // empty.
                if (is_local_link_failure(e.code()))
                    link_error = e.code();
                failure = std::current_exception();
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure) {
                route.first_nic = nic;
                co_return route;
            }
            // A cancelled session must end here, before the failure is reported or counted against
            // the adapter.
            if (failure_is_cancellation(failure))
                std::rethrow_exception(failure);
            if (events.on_unresolved)
                events.on_unresolved(nic, failure);
            const SelectedNic* other = nullptr;
            if (link_error && !route.failover_used) {
                // Marked before the next pick, so that other sessions avoid the adapter too; the
                // exclusion list keeps this session from getting it again.
                _balancer.mark_temporarily_unavailable(nic->name);
                other = _balancer.get_next_nic_for_domain(schedule_target, {nic->name});
            }
            // The balancer may have no alternative or name the same adapter again, and a retry
            // there would repeat the failure.
            if (other == nullptr || other->name == nic->name) {
                route.outcome = SessionRoute::Outcome::unresolved;
                co_return route;
            }
            if (events.on_retry)
                events.on_retry(*nic, link_error);
            nic = other;
            route.failover_used = true;
        }
    }

    asio::awaitable<SessionUpstream> connect_bound(const SessionTarget& target, const SessionRoute& route,
                                                   const UpstreamEvents& events) override
    {
        FailoverConnectRequest request;
        request.balancer = &_balancer;
        request.schedule_target = target.schedule_target();
        // This overload throws on text that is not an IPv4 address. Addresses from a lookup were
        // already checked in `route`.
        request.dst_addr = asio::ip::make_address_v4(route.address);
        // The cast would wrap a port above 65535, so the session has to check the range before it
        // calls this.
        request.dst_port = static_cast<std::uint16_t>(target.port);
        request.upstream_sockets = &_pool._here().upstreams;
        request.timeout = TCP_CONNECT_TIMEOUT;
        request.first_nic = route.first_nic;
        // A session has one failover in all. If the lookup used it, the connect gets a single
        // attempt; otherwise the request keeps its default number of attempts.
        if (route.failover_used)
            request.max_attempts = 1;
        if (events.on_failure) {
            // Capturing `events` by reference works because the connect is awaited below, while
            // the caller's object is still alive. The stage is copied into a string for the
            // callback.
            request.on_failure = [&events](const SelectedNic& nic, const std::error_code& error,
                                           std::string_view stage) { events.on_failure(nic, error, std::string(stage)); };
        }
        request.on_retry = events.on_retry;
        request.on_silent_link = [this, shown = target.schedule_target()](const SelectedNic& silent,
                                                                          const SilentLinkCooldown& cooldown) {
            notify(silent_link_notice(silent, cooldown, shown, true));
        };
        UpstreamConnection connection = co_await connect_with_one_failover(std::move(request));
        std::error_code ignored;
        // Small writes go out at once instead of waiting for earlier data to be acknowledged. A
        // failure is ignored because the connection works without the option.
        connection.socket->set_option(asio::ip::tcp::no_delay(true), ignored);
        platform::set_unacknowledged_send_limit(connection.socket->native_handle(), UPSTREAM_UNACKNOWLEDGED_LIMIT);
        co_return SessionUpstream{std::move(connection.socket), *connection.nic};
    }

    asio::awaitable<SessionUpstream> connect_direct(const std::string&, int) override
    {
        // The pool has no passthrough mode.
        throw std::logic_error("the outbound pool connects through its adapters only");
        // Never reached, but it makes this function a coroutine, so the throw surfaces when the
        // result is awaited and not at the call.
        co_return SessionUpstream{};
    }

    void report_connect_failure(const SelectedNic& nic, const std::string& domain, int port) override
    {
        _pool._report_connect_failure(nic, domain, port);
    }

    // The first bytes back from upstream show the tunnel's path works.
    asio::awaitable<void> relay(asio::ip::tcp::socket& client, asio::ip::tcp::socket& upstream,
                                std::string_view client_pending, std::string_view detail) override
    {
        // Lives in this coroutine's frame and is captured by reference; that holds because the
        // relay is awaited before the frame ends.
        bool first_response = true;
        RelayHooks hooks;
        // Called for each chunk, but reports only the first. `detail` is captured as a view, so
        // its text has to outlive the relay.
        hooks.on_upstream_to_client = [this, &first_response, detail](std::size_t) {
            if (first_response) {
                first_response = false;
                _pool._emit_connectivity(std::string(detail));
            }
        };
        // Bytes the client sent ahead of the reply go first.
        if (!client_pending.empty())
            co_await asio::async_write(upstream, asio::buffer(client_pending.data(), client_pending.size()),
                                       asio::use_awaitable);
        // Started only once the pending bytes are written, or newer client bytes could overtake
        // them and garble the stream.
        co_await relay_both(client, upstream, std::move(hooks));
    }

    asio::awaitable<void> udp_associate(asio::ip::tcp::socket& control, const std::string& address, int port) override
    {
        co_await _pool._start_udp_associate(control, _channel, address, port);
    }

private:
    // The pool owns its hosts and outlives them, which is why plain references are enough here.
    MultiPortProxyWorker& _pool;
    std::size_t _channel;
    Balancer& _balancer;
};

asio::awaitable<void> MultiPortProxyWorker::_handle_socks(asio::ip::tcp::socket client, std::size_t channel)
{
    // Not a coroutine itself: it hands on the session's awaitable. The host reference stays valid
    // because the pool keeps its hosts for as long as its sessions run.
    return serve_socks5_client(std::move(client), *_channel_hosts[channel]);
}

// ---- SOCKS5 UDP ASSOCIATE ----

asio::awaitable<void> MultiPortProxyWorker::_start_udp_associate(asio::ip::tcp::socket& control, std::size_t channel,
                                                                 const std::string& address, int port)
{
    auto ex = co_await asio::this_coro::executor;
    // Throws when the client has already gone, which ends the association before any relay socket
    // is opened.
    const auto peer = control.remote_endpoint();
    // Shared because the receive loop and running exchanges may outlast this coroutine for a
    // moment after the control connection ends.
    auto relay = std::make_shared<UdpRelayEndpoint>(ex, channel, peer.address());
    // The request's port fixes the client when its address is the client's
    // own or left open. Some clients put their target there instead; those
    // are told apart by the owner of their first datagram's socket.
    std::error_code not_ipv4;
    const auto requested = asio::ip::make_address_v4(address, not_ipv4);
    // A request for the unspecified address with port 5000 fixes the client at its own address and
    // port 5000. A request that names some other address says nothing about the client's port and
    // goes to the owner lookup.
    const bool own_address = !not_ipv4 && (requested.is_unspecified() || requested == peer.address());
    if (port != 0 && own_address) {
        relay->client = asio::ip::udp::endpoint(relay->client_ip, static_cast<unsigned short>(port));
    } else if (peer.address().is_v4()) {
        const platform::TcpEndpoint client_end{peer.address().to_string(), peer.port()};
        const auto own = control.local_endpoint();
        const platform::TcpEndpoint our_end{own.address().to_string(), own.port()};
        // A named lambda: GCC 12 frees the captures of a temporary inside a
        // co_await expression twice.
        auto lookup = [client_end, our_end] { return platform::find_tcp_socket_owner_uid(client_end, our_end); };
        // The lookup can block, so it runs off the loop. If it finds no owner, owner_uid stays
        // empty and the receive loop drops every datagram of this association.
        relay->owner_uid = co_await run_blocking(std::move(lookup));
    }
    // Closes the relay socket on every way out, exceptions included, and that also wakes and ends
    // the receive loop. Erasing is harmless if the socket was never inserted.
    struct Registered {
        LoopState& loop;
        asio::ip::udp::socket& socket;
        ~Registered()
        {
            close_udp(socket);
            loop.udp.erase(&socket);
        }
    } registered{_here(), relay->socket};
    // Relay endpoints listen where the channels do (loopback), never on every address.
    relay->socket.open(asio::ip::udp::v4());
    platform::set_close_on_exec(relay->socket.native_handle());
    registered.loop.udp.insert(&relay->socket);
    // Port 0 lets the system choose; the chosen port is read back next because the client has to
    // be told.
    relay->socket.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4(_listen_host), 0));
    const auto local = relay->socket.local_endpoint();

    // The reply holds version 5, success, a reserved zero and the IPv4 marker, then four address
    // bytes and the port with its high byte first: port 4660 (0x1234) fills the last two bytes
    // with 0x12 and 0x34.
    std::array<std::uint8_t, 10> reply = {0x05, 0x00, 0x00, 0x01};
    const auto addr = local.address().to_v4().to_bytes();
    std::copy(addr.begin(), addr.end(), reply.begin() + 4);
    reply[8] = static_cast<std::uint8_t>(local.port() >> 8);
    reply[9] = static_cast<std::uint8_t>(local.port() & 0xFF);
    co_await write_reply(control, reply);

    // The socket was bound before the reply went out, so a datagram sent right after the reply
    // waits in the socket until this loop reads it.
    spawn_task(_udp_receive_loop(relay), CLIENT_GROUP);

    // The association lasts as long as the control connection; what the client
    // sends on it has no meaning.
    std::array<char, 1024> sink{};
    while (true) {
        auto [ec, n] = co_await control.async_read_some(asio::buffer(sink), tuple_awaitable);
        // An abort with the socket closed comes from `_cut_connections`, and the association ends
        // quietly.
        if (ec == asio::error::operation_aborted && !control.is_open())
            break;
        if (ec) {
            // The token returns a cancellation as a plain error, so the coroutine's own state is
            // asked. A real cancellation is thrown on; an end of stream or a broken connection
            // just ends the association.
            auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled != asio::cancellation_type::none)
                throw std::system_error(asio::error::operation_aborted);
            break;
        }
    }
}

asio::awaitable<void> MultiPortProxyWorker::_udp_receive_loop(std::shared_ptr<UdpRelayEndpoint> relay)
{
    // The buffer in this state is shared by all UDP work of the loop. That works as long as nobody
    // suspends between filling it and copying the bytes out.
    LoopState& here = _here();
    while (relay->socket.is_open()) {
        // Idle associations hold no buffer: a datagram is taken in only once it is there.
        auto [wait_ec] = co_await relay->socket.async_wait(asio::socket_base::wait_read, tuple_awaitable);
        if (wait_ec) {
            // An abort or a closed socket means the association is over; other wait errors are
            // passed over and the wait starts again.
            if (wait_ec == asio::error::operation_aborted || !relay->socket.is_open())
                co_return;
            continue;
        }
        // Allocated on first use and kept from then on. 65535 bytes hold a UDP datagram of any
        // size, so none is cut short.
        if (here.udp_buffer.empty())
            here.udp_buffer.resize(65535);
        asio::ip::udp::endpoint from;
        std::error_code ec;
        // Readiness may turn out to be false, for instance after a bad checksum; a blocking
        // receive would then stall every session on this loop.
        relay->socket.non_blocking(true, ec);
        const std::size_t n = relay->socket.receive_from(asio::buffer(here.udp_buffer), from, 0, ec);
        if (ec) {
            if (!relay->socket.is_open())
                co_return;
            continue;  // nothing after all, or an ICMP error report from an earlier reply; keep serving
        }
        // Only the client that asked for the association may use it, from the
        // one port the request named or its first datagram came from.
        if (from.address() != relay->client_ip)
            continue;
        if (!relay->client) {
            // Without a known owner there is nothing to compare the sender with, so the datagram
            // is dropped and the client stays undecided.
            if (!relay->owner_uid || !from.address().is_v4())
                continue;
            // Copied before the lookup suspends, because other tasks on this loop may overwrite
            // the shared buffer meanwhile.
            std::vector<std::uint8_t> first(here.udp_buffer.begin(), here.udp_buffer.begin() + n);
            const platform::TcpEndpoint source{from.address().to_string(), from.port()};
            auto lookup = [source] { return platform::find_udp_socket_owner_uid(source); };
            const auto sender = co_await run_blocking(std::move(lookup));
            // The association may have ended while the lookup ran, so the socket is tested again
            // before it is used.
            if (!relay->socket.is_open())
                co_return;
            // The sender's owner may be empty as well; the comparison of the two optionals then
            // fails and the datagram is dropped.
            if (relay->client || sender != relay->owner_uid)
                continue;
            // From here on the association belongs to this address and port, and later datagrams
            // skip the owner lookup.
            relay->client = from;
            if (_admit_udp_exchange(*relay))
                spawn_task(_handle_udp_packet(std::move(first), from, relay), CLIENT_GROUP);
            continue;
        }
        if (*relay->client != from)
            continue;
        // Admission comes before the task is started, so a flood costs no tasks. A successful
        // admission has to be followed by the packet handler, which gives the slot back.
        if (!_admit_udp_exchange(*relay))
            continue;
        spawn_task(_handle_udp_packet(std::vector<std::uint8_t>(here.udp_buffer.begin(), here.udp_buffer.begin() + n),
                                      from, relay),
                   CLIENT_GROUP);
    }
}

bool MultiPortProxyWorker::_admit_udp_exchange(UdpRelayEndpoint& relay)
{
    // A flood must not hold sockets without bound, in one association or in
    // all of them: past either limit a datagram is dropped, as a malformed one is.
    if (relay.exchanges >= MAX_UDP_EXCHANGES_PER_ASSOCIATION)
        return false;
    // The old value is compared, so a budget of 2 admits the callers that saw 0 and 1; the one
    // that saw 2 takes its increment back. Adding first keeps two loops from both taking the last
    // slot.
    if (_udp_exchanges.fetch_add(1) >= _udp_exchange_budget) {
        --_udp_exchanges;
        return false;
    }
    ++relay.exchanges;
    return true;
}

asio::awaitable<void> MultiPortProxyWorker::_handle_udp_packet(std::vector<std::uint8_t> data,
                                                               asio::ip::udp::endpoint client,
                                                               std::shared_ptr<UdpRelayEndpoint> relay)
{
    // Returns the slot taken at admission on every way out. It is declared first, so it runs last,
    // after the upstream socket has been closed.
    struct Exchange {
        UdpRelayEndpoint& relay;
        std::atomic<std::size_t>& in_engine;
        ~Exchange()
        {
            --relay.exchanges;
            --in_engine;
        }
    } exchange{*relay, _udp_exchanges};
    const auto request = parse_socks5_udp_request(data);
    // A malformed datagram or a refused name is dropped without an answer or a notice.
    if (!request || (request->is_domain && check_socks5_domain(request->host) != DomainCheck::ok))
        co_return;
    Balancer& balancer = *_balancers[relay->channel];
    const SelectedNic& nic = *balancer.get_next_nic();
    // Counts the exchange as a connection of this adapter, so UDP load influences later picks;
    // Release takes it off again.
    balancer.on_connect(nic.name);

    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket upstream(ex);
    // Declared after the socket, so it is destroyed first and removes the pointer from the loop's
    // set while the socket still exists.
    struct Release {
        LoopState& loop;
        asio::ip::udp::socket& socket;
        Balancer& balancer;
        const std::string& name;
        ~Release()
        {
            close_udp(socket);
            loop.udp.erase(&socket);
            balancer.on_disconnect(name);
        }
    } release{_here(), upstream, balancer, nic.name};

    try {
        upstream.open(asio::ip::udp::v4());
        release.loop.udp.insert(&upstream);
        // Has to happen before anything is sent, or the system's routing could choose another
        // adapter than the one counted above.
        if (const std::error_code ec = pin_socket_for_nic(upstream.native_handle(), nic))
            throw std::system_error(ec);
        std::string host = request->host;
        if (request->is_domain) {
            // Names go out through the adapter's own resolver path, as for TCP.
            host = co_await release.loop.resolver->_resolve_domain_via_nic(host, nic);
        }
        std::error_code ec;
        // An unspecified destination is refused for the same reason as in `route`: it could reach
        // this machine instead of a remote host.
        const auto destination = asio::ip::make_address_v4(host, ec);
        if (ec || destination.is_unspecified())
            throw DnsError(DnsErrorKind::value, "no usable IPv4 destination");
        co_await upstream.async_send_to(asio::buffer(request->payload),
                                        asio::ip::udp::endpoint(destination, request->port), asio::use_awaitable);

        // Wait without a buffer: one is taken only once a reply is there.
        asio::steady_timer timer(ex, _options.udp_reply_timeout);
        // Whichever wait ends first cancels the other: index 0 is a reply, index 1 the timeout.
        // Each exchange passes on one reply at most, since the socket closes when it ends.
        auto outcome = co_await (upstream.async_wait(asio::socket_base::wait_read, asio::use_awaitable)
                                 || timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 1)
            co_return;  // no reply in time: ends quietly
        // Borrowed from the loop only between the receive and the packing, with no suspension in
        // between that would let another task overwrite it.
        std::vector<std::uint8_t>& answer = release.loop.udp_buffer;
        if (answer.empty())
            answer.resize(65535);
        asio::ip::udp::endpoint source;
        upstream.non_blocking(true);
        std::error_code receive_ec;
        const std::size_t n = upstream.receive_from(asio::buffer(answer), source, 0, receive_ec);
        if (receive_ec)
            throw std::system_error(receive_ec);
        // An empty reply is dropped, and so is one that arrives after the association has closed
        // its relay socket.
        if (n == 0 || !relay->socket.is_open())
            co_return;
        // The loop's buffer is not held across the send below.
        const auto packed = pack_socks5_udp_ipv4_reply(source.address().to_v4(), source.port(),
                                                       std::span<const std::uint8_t>(answer.data(), n));
        // Sent through the relay socket, so the client sees it come from the address it was given.
        // It goes to the endpoint that sent this very datagram.
        auto [send_ec, sent] = co_await relay->socket.async_send_to(asio::buffer(packed), client, tuple_awaitable);
        (void)sent;
        // A send that fails because the association is closing is expected and not reported.
        if (send_ec && relay->socket.is_open() && send_ec != asio::error::operation_aborted)
            throw std::system_error(send_ec);
    } catch (const std::exception& e) {
        // A cancellation is thrown on so that the task ends as cancelled. Other failures are
        // reported and end here, leaving the association open for the next datagram.
        if (is_cancelled(e))
            throw;
        notify(EngineNotice(NoticeKind::pool_udp_failed, {{"channel", CHANNELS[relay->channel]},
                                                          {"error_kind", failure_kind_name(std::current_exception())},
                                                          {"error", failure_message(std::current_exception())}}));
    }
}

}  // namespace brinova
