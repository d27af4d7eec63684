/*
 * Runs a local SOCKS5 and an HTTP proxy whose pinned upstream connections are spread over the
 * selected adapters. _serve opens both ports, starts the traffic monitor and the listeners, waits
 * for the stop and tears down. The sessions call back into this object: route finds the address,
 * connect_bound or connect_direct opens the upstream, relay moves the bytes and release_upstream
 * gives the connection back. Client and upstream sockets are registered per loop in _connections,
 * so a session must use them on its own loop; the balancer, the DNS answer cache and the system
 * resolver's pause are shared by the loops.
 */
#include "proxy_worker/proxy_worker.h"

#include "platform/descriptors.h"
#include "platform/system_resolver.h"
#include "platform/tcp_user_timeout.h"
#include "proxy_worker/buffered_stream.h"
#include "proxy_worker/byte_relay.h"
#include "proxy_worker/dns_await.h"
#include "proxy_worker/http_proxy_session.h"
#include "proxy_worker/passthrough_admission.h"
#include "proxy_worker/socks5_protocol.h"
#include "proxy_worker/socks5_request.h"
#include "proxy_worker/socks5_session.h"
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
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <system_error>

// Qt's `emit` keyword would clash with asio's cancellation_signal::emit.
#undef emit

namespace brinova {
namespace {

using namespace asio::experimental::awaitable_operators;
// Makes a wait deliver its error code in a tuple instead of throwing, which connect_direct needs
// to race a connect against a timer.
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// The process-wide tracker: the balancers consult it, connect failures are reported to it.
BlockedDomainHooks default_tracker_hooks()
{
    BlockedDomainTracker& tracker = get_tracker();
    return {&tracker, tracker_reporter(tracker)};
}

}  // namespace

// Binds no port; _serve does that and also checks the port range. Without an HTTP port the one
// after the SOCKS port is used, so 1080 gives 1081.
ProxyWorker::ProxyWorker(std::vector<SelectedNic> selected_nics, std::string listen_host, int listen_port,
                         std::optional<int> http_port, bool use_weighted,
                         std::optional<ScheduleWeights> bandwidth_limits, QObject* parent, ProxyWorkerOptions options)
    : EngineRuntime(parent, session_loop_count_from(options.session_loops)),
      _selected_nics(with_if_indices(std::move(selected_nics), options.if_index_lookup)),
      _listen_host(std::move(listen_host)),
      _listen_port(listen_port),
      _http_port(http_port.value_or(listen_port + 1)),
      _tracker(options.tracker ? *options.tracker : default_tracker_hooks()),
      _balancer(
          make_balancer(_selected_nics, use_weighted, bandwidth_limits.value_or(ScheduleWeights{}), _tracker.query)),
      _counter_reader(options.counter_reader),
      _client_timeouts(options.client_timeouts.value_or(ClientTimeouts{})),
      _upstream_unacknowledged_limit(options.upstream_unacknowledged_limit),
      _system_lookup(options.system_lookup ? options.system_lookup
                                           : std::function<std::vector<std::string>(const std::string&)>(
                                                 platform::resolve_ipv4_stream_addresses)),
      _system_lookup_deadline(options.system_lookup_deadline),
      _connections(loop_count())
{
    // Qt needs the type registered before a queued connection can carry the payload from the
    // engine's thread to a receiver on another one.
    qRegisterMetaType<brinova::TrafficPayload>("brinova::TrafficPayload");
    AdapterResolver::Options dns;
    dns.order = AdapterResolver::Order::port53_then_doh;
    // This callback and the next capture the engine itself, so the resolvers must not call them
    // once the engine is gone.
    dns.run_blocking = [this](AdapterResolver::BlockingCall call) { return run_blocking(std::move(call)); };
    dns.stop_requested = [this] { return stop_requested(); };
    dns.dns_port = options.dns_port;
    dns.doh_port = options.doh_port;
    if (options.builtin_dns_servers)
        dns.builtin_dns_servers = *options.builtin_dns_servers;
    if (options.doh_endpoints) {
        // Given endpoints replace the initial list; without the clear, the defaults would stay in
        // front of them.
        dns.initial_doh_endpoints.clear();
        for (const auto& [address, host] : *options.doh_endpoints)
            dns.initial_doh_endpoints.push_back({address, host, "/dns-query"});
    }
    // The options are handed to one resolver per loop, and with them the same cache pointer, so an
    // answer found on one loop can serve the others.
    dns.cache = std::make_shared<DnsAnswerCache>();
    for (auto& loop : _connections)
        loop.resolver = std::make_unique<AdapterResolver>(dns);
}

ProxyWorker::~ProxyWorker()
{
    // The thread uses this object's members: it ends before they go.
    _halt_thread();
}

void ProxyWorker::set_passthrough_mode(bool enabled)
{
    // Stored before the notice goes out, so whoever reacts to the notice already finds the mode
    // on. Switching it off is silent.
    _passthrough_mode.store(enabled);
    if (enabled)
        notify(EngineNotice(NoticeKind::proxy_passthrough_on));
}

void ProxyWorker::set_dns_servers(const std::vector<std::string>& servers)
{
    // Sessions use the resolver of the loop they run on, so the setting has to reach them all;
    // otherwise the same name could be looked up differently from one client to the next.
    for (auto& loop : _connections)
        loop.resolver->set_dns_servers(servers);
}

void ProxyWorker::set_doh_provider(const std::string& provider)
{
    for (auto& loop : _connections)
        loop.resolver->set_doh_provider(provider);
}

NoticeKind ProxyWorker::_stopped_kind() const { return NoticeKind::proxy_stopped; }

NoticeKind ProxyWorker::_crash_kind() const { return NoticeKind::proxy_crashed; }

const Socks5Dialect& ProxyWorker::socks5_dialect() const
{
    // Built at the first call and then shared. Sessions on several loops may ask at the same
    // moment; the language lets one of them initialise it while the rest wait.
    static const Socks5Dialect dialect = [] {
        Socks5Dialect d;
        d.served_commands = socks5_command_bit(SOCKS5_CMD_CONNECT);
        d.answers_refused_command = false;
        d.unresolved = NoticeKind::socks_unresolved;
        d.target_refused = NoticeKind::socks_target_refused;
        d.dispatched = NoticeKind::socks_dispatched;
        // The line is logged after the connect, so it names the adapter that really carries the
        // connection even when a failover changed it.
        d.dispatched_before_connect = false;
        d.connect_failed = NoticeKind::socks_connect_failed;
        d.bind_failed = NoticeKind::socks_bind_failed;
        d.retry = NoticeKind::socks_retry;
        d.session_failed = NoticeKind::socks_session_failed;
        d.shown = [](std::string_view name) { return printable_for_log(name); };
        return d;
    }();
    return dialect;
}

asio::awaitable<void> ProxyWorker::_serve()
{
    // A stop that arrived before the engine got here ends the run without opening a port or
    // emitting started_ok.
    if (stop_requested())
        co_return;
    auto ex = co_await asio::this_coro::executor;
    auto open = [&](std::optional<asio::ip::tcp::acceptor>& slot, std::atomic<int>& port) {
        const asio::ip::tcp::endpoint ep(asio::ip::make_address(_listen_host), static_cast<unsigned short>(port.load()));
        slot.emplace(ex);
        slot->open(ep.protocol());
        // Keeps child processes from inheriting the listening socket, which would hold the port
        // after this engine has closed it.
        platform::set_close_on_exec(slot->native_handle());
        // Has to come before bind, since the address check it relaxes happens there.
        slot->set_option(asio::socket_base::reuse_address(true));
        slot->bind(ep);
        slot->listen(asio::socket_base::max_listen_connections);
        // With a requested port of 0 the system picks one, so the real number is read back after
        // bind. The start notice, started_ok and the registration on the next line depend on it.
        port.store(slot->local_endpoint().port());
        _listening.emplace_back(slot->local_endpoint());
    };
    // Remembered for the failure notice, because open overwrites a port once it is bound: if SOCKS
    // opens and HTTP then fails, the notice still names the requested ports.
    const int socks_wanted = _listen_port.load();
    const int http_wanted = _http_port.load();
    // The error leaves the handlers as text because co_await is not allowed inside a catch block,
    // and the teardown has to be awaited.
    std::string failure;
    try {
        // Checked before open narrows the number to unsigned short, where 65537 would silently
        // become 1.
        if (_listen_port.load() < 0 || _listen_port.load() > 65535 || _http_port.load() < 0
            || _http_port.load() > 65535)
            throw std::system_error(std::make_error_code(std::errc::invalid_argument), "port out of range");
        open(_socks_server, _listen_port);
        open(_http_server, _http_port);
    } catch (const std::system_error& e) {
        failure = e.code().message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        // Also needed when just the second port failed: the SOCKS acceptor is then already open
        // and would keep its port. The notice follows once the teardown is through.
        co_await _aggressive_teardown();
        notify(EngineNotice(NoticeKind::proxy_listen_failed, {{"host", _listen_host},
                                                              {"socks_port", std::to_string(socks_wanted)},
                                                              {"http_port", std::to_string(http_wanted)},
                                                              {"error", failure}}));
        co_return;
    }

    std::string names;
    for (const auto& nic : _selected_nics)
        names += (names.empty() ? "" : ", ") + nic.name;
    const std::string socks = _listen_host + ":" + std::to_string(_listen_port.load());
    const std::string http = _listen_host + ":" + std::to_string(_http_port.load());
    notify(EngineNotice(NoticeKind::proxy_started, {{"socks", socks}, {"http", http}, {"nics", names}}));
    Q_EMIT started_ok(QString::fromStdString("socks=" + socks + ";http=" + http));

    spawn_task(run_traffic_monitor(
                   _selected_nics, [this] { return _balancer->active_connections(); },
                   [this](const TrafficPayload& p) { Q_EMIT traffic_signal(p); }, _counter_reader),
               MONITOR_GROUP);
    // Taking the acceptor out leaves the slot empty, so from here on the shared listener is its
    // sole holder and _force_close_servers reaches it there.
    _socks_listener.start(*std::exchange(_socks_server, std::nullopt),
                          [this](asio::ip::tcp::socket client) { return serve_socks5_client(std::move(client), *this); });
    _http_listener.start(*std::exchange(_http_server, std::nullopt),
                         [this](asio::ip::tcp::socket client) { return serve_http_client(std::move(client), *this); });

    // An exception from the wait is put aside so that the teardown runs in that case too; it is
    // rethrown at the end for the caller to handle.
    std::exception_ptr wait_error;
    try {
        co_await wait_for_stop();
    } catch (...) {
        wait_error = std::current_exception();
    }
    co_await _aggressive_teardown();
    notify(EngineNotice(NoticeKind::proxy_stop_received));
    if (wait_error)
        std::rethrow_exception(wait_error);
}

// Closes things at once, without waiting. _serve wakes later and runs the same two helpers again
// in its teardown, so both must tolerate being called twice.
void ProxyWorker::_on_stop_requested()
{
    _force_close_servers();
    _force_close_connections();
}

void ProxyWorker::_force_close_servers()
{
    std::error_code ignored;
    // An acceptor sits in its slot between opening and hand-over, and in the listener afterwards.
    // Closing both places covers a stop at either stage.
    if (_socks_server)
        _socks_server->close(ignored);
    _socks_listener.close();
    if (_http_server)
        _http_server->close(ignored);
    _http_listener.close();
    _listening.clear();
}

void ProxyWorker::_force_close_connections()
{
    // Each loop closes its own sockets.
    on_every_loop([this](std::size_t index) {
        LoopConnections& here = _connections[index];
        // Iterates over a copy, so that a session untracking its socket in the meantime cannot
        // invalidate the loop. The upstream copy below also holds a share of each socket, which
        // keeps it alive while it is closed.
        const auto clients = here.clients;
        for (auto* s : clients)
            abort_socket(*s);
        const auto upstreams = here.upstreams;
        for (const auto& s : upstreams)
            close_socket(*s);
        // Lookups use sockets that are not in the upstream set, so the resolver has to close its
        // own; otherwise a session waiting for a DNS answer would hold up the stop.
        here.resolver->close_upstream_sockets();
        here.resolver->cancel_lookups();
    });
}

asio::awaitable<void> ProxyWorker::_aggressive_teardown()
{
    // The order matters: closed listeners bring no new clients, closed sockets make waiting
    // sessions fail and finish by themselves, and the cancellations that follow deal with what
    // remains, each within a time limit.
    _force_close_servers();
    _force_close_connections();
    co_await cancel_group_with_timeout(MONITOR_GROUP, MONITOR_STOP_TIMEOUT, QStringLiteral("流量监控"));
    co_await cancel_group_with_timeout(CLIENT_GROUP, STOP_TASK_TIMEOUT, QStringLiteral("连接清理"));
    on_every_loop([this](std::size_t index) {
        // Comes after the client group had its time to end, since sessions take their own entries
        // out. What is left belongs to sessions that overran, and the client entries are plain
        // pointers that must not be used later.
        _connections[index].clients.clear();
        _connections[index].upstreams.clear();
    });
    co_await _wait_server_closed(SOCKS_LISTENER_GROUP, QStringLiteral("SOCKS5"));
    co_await _wait_server_closed(HTTP_LISTENER_GROUP, QStringLiteral("HTTP"));
}

asio::awaitable<void> ProxyWorker::_wait_server_closed(TaskGroup listener_group, const QString& label)
{
    // Every loop's accepting task ends once its copy of the listener is closed.
    const std::size_t open = co_await wait_group_ended(listener_group, SERVER_CLOSE_TIMEOUT);
    // A listener still open after the time limit is reported and the teardown goes on, so a stuck
    // accept cannot block the stop for ever.
    if (open > 0)
        notify(EngineNotice(NoticeKind::listener_close_timeout, {{"listener", label.toStdString()}}));
}

void ProxyWorker::_on_loop_closing(std::size_t index)
{
    // Objects tied to this loop are dropped while it is closing, because asio sockets and timers
    // must not outlive the context they were made on.
    _connections[index].clients.clear();
    _connections[index].upstreams.clear();
    _connections[index].resolver->release_loop_objects();
    _socks_listener.release_loop(index);
    _http_listener.release_loop(index);
    // Acceptors not yet handed over were created on the executor _serve runs on, the control loop
    // with index 0, so they go with that loop.
    if (index == 0) {
        _socks_server.reset();
        _http_server.reset();
        _listening.clear();
    }
}

// The set stores a plain pointer: the session must untrack the socket before destroying it, and on
// the same loop, since another loop's call would search a different set.
void ProxyWorker::track_client(asio::ip::tcp::socket& client) { _here().clients.insert(&client); }

void ProxyWorker::untrack_client(asio::ip::tcp::socket& client) { _here().clients.erase(&client); }

bool ProxyWorker::allow_passthrough_client(asio::ip::tcp::socket& client)
{
    if (!_passthrough_mode.load())
        return true;
    // An exception during the owner lookup counts as a refusal, so a client whose process cannot
    // be determined is not served in passthrough mode.
    try {
        return client_is_steam(client);
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// The resolver pause is kept as a plain number in an atomic that several loops share. The steady
// clock keeps it from stretching or shrinking when the system time is changed.
std::int64_t steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A failure's text for a log line: its message, or its kind when it has none (a time-out).
std::string failure_text(const std::exception_ptr& failure)
{
    const std::string message = failure_message(failure);
    return message.empty() ? failure_kind_name(failure) : message;
}

// The system resolver's own answer that the name has no IPv4 address: asking
// elsewhere would only repeat it.
bool name_does_not_exist(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        // Covers two forms of the same answer: the platform resolver's own error, and the
        // host_not_found that _system_lookup_within throws for an empty result.
        return platform::is_name_not_found(e.code()) || e.code() == asio::error::host_not_found;
    } catch (...) {
        return false;
    }
}

}  // namespace

asio::awaitable<std::string> ProxyWorker::_system_lookup_within(const std::string& host)
{
    // A named callable: g++ 12 destroys a lambda temporary inside co_await twice.
    // It owns its text: the shutdown may leave it running after the engine is gone.
    auto lookup = [lookup = _system_lookup, host]() -> std::vector<std::string> {
        std::vector<std::string> found = lookup(host);
        // Turning an empty list into an error lets name_does_not_exist recognise it, so _resolve
        // stops there instead of asking the adapters. It also guarantees that front() below has an
        // element.
        if (found.empty())
            throw std::system_error(asio::error::host_not_found, "no IPv4 address");
        return found;
    };
    // Past the deadline only the wait ends; the lookup keeps its worker until it returns.
    const std::vector<std::string> found =
        co_await with_timeout(run_blocking(std::move(lookup)), std::chrono::duration_cast<DnsClock::duration>(
                                                                   _system_lookup_deadline));
    co_return found.front();
}

asio::awaitable<ProxyWorker::Resolved> ProxyWorker::_resolve_through_adapter(const std::string& host)
{
    // Each selected adapter in turn until one answers: a silent adapter must
    // not fail the names the balancer happens to give it.
    std::set<std::string> tried;
    // A time-out alone does not tell whether the adapter or the name is at fault, so judgement
    // waits. If A times out and B answers, A is marked as silent and C is not asked; if they all
    // time out, each is charged as for a connect time-out.
    std::vector<const SelectedNic*> timed_out;
    std::exception_ptr failure;
    // Bounds the search to one try per adapter; the balancer may end it sooner by returning none.
    const std::size_t count = _balancer->nics().size();
    for (std::size_t attempt = 0; attempt < count; ++attempt) {
        const SelectedNic* nic = _balancer->get_next_nic_for_domain(host, tried);
        if (nic == nullptr)
            break;
        // Cleared for this attempt, or the previous adapter's failure would make a good answer
        // look failed. It stands after the break, so the last failure survives when the balancer
        // has no further adapter.
        failure = nullptr;
        std::string address;
        try {
            address = co_await _here().resolver->_resolve_domain_via_nic(host, *nic);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            // Another adapter got the answer: the ones that heard nothing are at fault.
            for (const SelectedNic* silent : timed_out) {
                const double seconds = _balancer->note_reached_elsewhere(silent->name);
                notify(EngineNotice(NoticeKind::adapter_silent_dns,
                                    {{"nic", silent->name},
                                     {"domain", printable_for_log(host)},
                                     {"seconds", std::to_string(static_cast<int>(seconds))}}));
            }
            co_return Resolved{std::move(address), nic};
        }
        // A cancelled session says nothing about the adapter, so it leaves before the adapter is
        // marked as tried or timed out.
        if (is_cancellation(failure))
            std::rethrow_exception(failure);
        tried.insert(nic->name);
        // Rethrown to find out its type. A missing name leaves the function at once, without
        // charging the adapters that timed out earlier; other failures stay in `failure` and the
        // next adapter gets its turn.
        try {
            std::rethrow_exception(failure);
        } catch (const AdapterResolveError& e) {
            // A name that does not exist does not exist through any adapter.
            if (e.name_not_found())
                throw;
            if (e.timed_out())
                timed_out.push_back(nic);
        } catch (...) {
        }
    }
    // Nothing answered anywhere: each time-out counts as a connect time-out would.
    for (const SelectedNic* silent : timed_out) {
        // A notice goes out if the balancer returns a positive number of seconds; zero leaves the
        // log quiet.
        if (const double seconds = _balancer->note_connect_timeout(silent->name, host); seconds > 0.0)
            notify(silent_link_notice(*silent, SilentLinkCooldown{false, seconds}, host, false));
    }
    // Empty here means that no adapter was tried at all, because the balancer had none to give at
    // the first attempt.
    if (!failure)
        throw std::runtime_error("no adapter");
    std::rethrow_exception(failure);
}

asio::awaitable<ProxyWorker::Resolved> ProxyWorker::_resolve(const std::string& host)
{
    // An IPv4 literal needs no lookup. It comes back without an adapter, which leaves the choice
    // to the balancer at the connect.
    std::error_code ec;
    const auto literal = asio::ip::make_address_v4(host, ec);
    if (!ec)
        co_return Resolved{literal.to_string()};

    // The system resolver answers as the user's system does (hosts file,
    // local names, the user's DNS settings); but it leaves by the default
    // route, whose upstream may be dead while a selected adapter works.
    std::exception_ptr system_failure;
    // Decided once per name. Outside the pause the system is asked first and not again; during the
    // pause the adapters go first and the system is the last resort.
    const bool system_first = steady_now_ns() >= _system_resolver_paused_until.load();
    if (system_first) {
        try {
            std::string address = co_await _system_lookup_within(host);
            co_return Resolved{std::move(address)};
        } catch (...) {
            system_failure = std::current_exception();
        }
        // Neither case speaks against the system resolver, so both end here without starting a
        // pause or trying the adapters.
        if (is_cancellation(system_failure) || name_does_not_exist(system_failure))
            std::rethrow_exception(system_failure);
        const std::int64_t until =
            steady_now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(SYSTEM_RESOLVER_PAUSE).count();
        std::int64_t before = _system_resolver_paused_until.load();
        // Lookups begun before a pause can still fail during it. They extend the pause but do not
        // announce it again.
        const bool was_paused = before > steady_now_ns();
        // Moves the deadline forward and not back. If two loops want 130 and 131 while 100 is
        // stored, the result is 131 in either order: a failed exchange reloads `before`, and the
        // loop ends once the stored value is late enough.
        while (before < until && !_system_resolver_paused_until.compare_exchange_weak(before, until)) {
        }
        if (!was_paused)
            notify(EngineNotice(NoticeKind::system_resolver_paused,
                                {{"domain", printable_for_log(host)},
                                 {"error", failure_text(system_failure)},
                                 {"seconds", std::to_string(SYSTEM_RESOLVER_PAUSE.count())}}));
    }

    std::exception_ptr adapter_failure;
    try {
        Resolved resolved = co_await _resolve_through_adapter(host);
        co_return resolved;
    } catch (...) {
        adapter_failure = std::current_exception();
    }
    // Must leave before the fallback below, or a cancelled session would start another system
    // lookup.
    if (is_cancellation(adapter_failure))
        std::rethrow_exception(adapter_failure);

    if (!system_first) {
        // The adapters could not; the system may still know the name (a hosts entry, a local name).
        try {
            std::string address = co_await _system_lookup_within(host);
            co_return Resolved{std::move(address)};
        } catch (...) {
            system_failure = std::current_exception();
        }
        if (is_cancellation(system_failure) || name_does_not_exist(system_failure))
            std::rethrow_exception(system_failure);
    }
    // Both failures are set by now: the system was asked either before the adapters or in the
    // block above, and a success would have returned.
    throw std::runtime_error("system resolver: " + failure_text(system_failure)
                             + "; through the adapter: " + failure_text(adapter_failure));
}

asio::awaitable<SessionRoute> ProxyWorker::route(const SessionTarget& target, const UpstreamEvents& events)
{
    SessionRoute route;
    // An address request goes through as it is, with no adapter chosen yet.
    if (target.name.empty() && target.refusal.empty()) {
        route.address = target.address;
        co_return route;
    }
    std::exception_ptr failure;
    try {
        // Thrown inside the try block so that a refused name takes the same path as a failed
        // lookup, including the event and the unresolved outcome.
        if (!target.refusal.empty())
            throw DnsError(DnsErrorKind::value, target.refusal);
        Resolved resolved = co_await _resolve(target.name);
        route.address = std::move(resolved.address);
        // A name resolved through an adapter is connected through it first.
        route.first_nic = resolved.through;
        co_return route;
    } catch (...) {
        failure = std::current_exception();
    }
    if (is_cancellation(failure))
        std::rethrow_exception(failure);
    // No adapter is named, since the failure may combine the system resolver and several adapters.
    if (events.on_unresolved)
        events.on_unresolved(nullptr, failure);
    route.outcome = SessionRoute::Outcome::unresolved;
    co_return route;
}

asio::awaitable<SessionUpstream> ProxyWorker::connect_bound(const SessionTarget& target, const SessionRoute& route,
                                                            const UpstreamEvents& events)
{
    FailoverConnectRequest request;
    request.balancer = _balancer.get();
    request.schedule_target = target.schedule_target();
    // Throws unless the route holds a dotted IPv4 address, so a route with another outcome than
    // routed must not be passed in.
    request.dst_addr = asio::ip::make_address_v4(route.address);
    request.dst_port = static_cast<std::uint16_t>(target.port);
    // The set of the current loop, so that a stop can close the socket while the connect is still
    // under way.
    request.upstream_sockets = &_here().upstreams;
    request.timeout = TCP_CONNECT_TIMEOUT;
    request.first_nic = route.first_nic;
    // The session's failover was spent during the resolution, so a second attempt here would
    // exceed the limit of one.
    if (route.failover_used)
        request.max_attempts = 1;
    // Wrapped when present and otherwise left empty: a lambda around an empty callback would look
    // set and throw when called. It refers to `events`, which has to live until the connect has
    // finished.
    if (events.on_failure) {
        request.on_failure = [&events](const SelectedNic& nic, const std::error_code& error, std::string_view stage) {
            events.on_failure(nic, error, std::string(stage));
        };
    }
    request.on_retry = events.on_retry;
    request.on_silent_link = [this, shown = target.schedule_target()](const SelectedNic& nic,
                                                                      const SilentLinkCooldown& cooldown) {
        notify(silent_link_notice(nic, cooldown, shown, false));
    };
    UpstreamConnection connection = co_await connect_with_one_failover(std::move(request));
    // The connection works without no_delay, so a failure to set it is ignored rather than ending
    // the session. The option sends small writes at once instead of gathering them.
    std::error_code ignored;
    connection.socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    platform::set_unacknowledged_send_limit(connection.socket->native_handle(), _upstream_unacknowledged_limit);
    // The session receives its own copy of the adapter record, which stays with the socket until
    // release_upstream.
    co_return SessionUpstream{std::move(connection.socket), *connection.nic};
}

asio::awaitable<SessionUpstream> ProxyWorker::connect_direct(const std::string& dst_addr, int dst_port)
{
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
    sock->open(asio::ip::tcp::v4());
    platform::set_close_on_exec(sock->native_handle());
    UpstreamSocketSet& registry = _here().upstreams;
    // Registered before the connect starts, so that a stop can close the socket during the wait.
    registry.insert(sock);
    try {
        const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4(dst_addr), static_cast<unsigned short>(dst_port));
        asio::steady_timer timer(ex);
        timer.expires_after(TCP_CONNECT_TIMEOUT);
        // Whichever ends first cancels the other. Because errors arrive as tuples, a refused
        // connect also ends the race at once; as an exception it would leave the operator waiting
        // for the timer. Index 1 means the timer won.
        auto result = co_await (sock->async_connect(ep, tuple_awaitable) || timer.async_wait(tuple_awaitable));
        if (result.index() == 1)
            throw std::system_error(asio::error::timed_out);
        if (auto [ec] = std::get<0>(result); ec)
            throw std::system_error(ec);
    } catch (...) {
        // The caller has no SessionUpstream to release yet, so a failed connect must close and
        // unregister its socket here.
        close_socket(*sock);
        registry.erase(sock);
        throw;
    }
    std::error_code ignored;
    sock->set_option(asio::ip::tcp::no_delay(true), ignored);
    platform::set_unacknowledged_send_limit(sock->native_handle(), _upstream_unacknowledged_limit);
    // No adapter is attached, because the balancer was not asked and has no count to get back.
    co_return SessionUpstream{std::move(sock), std::nullopt};
}

// Must run on the loop that opened the upstream, since the socket is registered in that loop's
// set.
void ProxyWorker::release_upstream(SessionUpstream& upstream)
{
    release_session_upstream(upstream, _here().upstreams, *_balancer);
}

void ProxyWorker::report_connect_failure(const SelectedNic& nic, const std::string& domain, int port)
{
    report_connect_failure_to(_tracker.report, nic, domain, port, _selected_nics, *this);
}

asio::awaitable<void> ProxyWorker::relay(asio::ip::tcp::socket& client, asio::ip::tcp::socket& upstream,
                                         std::string_view client_pending, std::string_view)
{
    // These bytes were already taken from the client's socket, so relay_both would not see them
    // again. They are written completely first, which keeps the stream in order, and the viewed
    // buffer must stay alive until then.
    if (!client_pending.empty())
        co_await asio::async_write(upstream, asio::buffer(client_pending.data(), client_pending.size()),
                                   asio::use_awaitable);
    co_await relay_both(client, upstream, {}, _client_timeouts.idle);
}

asio::awaitable<void> ProxyWorker::udp_associate(asio::ip::tcp::socket&, const std::string&, int)
{
    // This engine's dialect serves CONNECT only: no session gets here.
    co_return;
}

}  // namespace brinova
