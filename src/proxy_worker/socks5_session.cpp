/*
 * Runs one client session: admission check, timed request read, then routing, connecting,
 * answering and relaying in a second coroutine. The host supplies the routes and connections, its
 * dialect decides which notices and replies are used, and the session guard holds the upstream
 * once there is one. Failures that are not dealt with on the way reach the outer function, which
 * either ends quietly or sends a session-failed notice.
 */
#include "proxy_worker/socks5_session.h"

#include "proxy_worker/bound_connect.h"
#include "proxy_worker/buffered_stream.h"
#include "proxy_worker/client_timeouts.h"
#include "proxy_worker/session_guard.h"
#include "proxy_worker/socks5_protocol.h"
#include "proxy_worker/socks5_request.h"
#include "proxy_worker/target_guard.h"
#include "utils/dns_error.h"
#include "utils/os_error.h"

#include <asio/error.hpp>

#include <stdexcept>
#include <system_error>

namespace brinova {
namespace {

// The view borrows the array, so the array must outlive the write that uses it.
std::string_view as_text(const std::array<std::uint8_t, 10>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A type of its own lets the outer function report this case under a fixed error kind.
class DomainNotUtf8 : public std::runtime_error {
public:
    DomainNotUtf8() : std::runtime_error("the requested name is not valid UTF-8") {}
};

bool is_cancelled(const std::exception_ptr& failure) { return failure_is_cancellation(failure); }

// The request is complete: route, connect, answer and relay (or hand a UDP
// association to the engine). A coroutine of its own, so that its frame is
// taken only by clients that got this far.
asio::awaitable<void> carry_request(asio::ip::tcp::socket& client, BufferedStream& stream, SessionGuard& guard,
                                    ProxySessionHost& host, const Socks5Request& request)
{
    const Socks5Dialect& dialect = host.socks5_dialect();
    SessionTarget target;
    target.port = request.port;
    if (request.address_type == SOCKS5_ATYP_DOMAIN) {
        // The two bad outcomes differ: a name that is not UTF-8 ends the session by exception,
        // while an unusable one is still routed, with its refusal text attached.
        const DomainCheck check = check_socks5_domain(request.domain);
        if (check == DomainCheck::not_utf8)
            throw DomainNotUtf8();
        target.name = request.domain;
        if (check == DomainCheck::unusable)
            target.refusal = "not a host name that can be resolved";
    } else {
        target.address = request.address;
    }
    // Leaves before any routing. For a domain request the address passed on is an empty string,
    // since only the IPv4 form fills it.
    if (request.command == SOCKS5_CMD_UDP_ASSOCIATE) {
        co_await host.udp_associate(client, request.address, request.port);
        co_return;
    }

    const std::string shown = dialect.shown(target.schedule_target());
    const std::string port = std::to_string(target.port);
    std::string address;  // known once routed
    // Reads `address` when called, so notices sent during routing carry it empty and later ones
    // carry the routed address. It captures by reference, as do the callbacks below, so none of
    // them may be called once this frame has ended.
    auto note = [&](NoticeKind kind, NoticeFields fields) {
        fields.push_back({"target", shown});
        fields.push_back({"port", port});
        fields.push_back({"address", address});
        host.notify(EngineNotice(kind, std::move(fields)));
    };

    UpstreamEvents events;
    events.on_unresolved = [&](const SelectedNic* nic, const std::exception_ptr& failure) {
        note(dialect.unresolved, {{"nic", nic ? nic->name : std::string()},
                                  {"error_kind", failure_kind_name(failure)},
                                  {"error", failure_message(failure)}});
    };
    // Any stage other than "connect" is logged as a bind failure, and only connect failures are
    // reported back to the host.
    events.on_failure = [&](const SelectedNic& failed, const std::error_code& error, const std::string& stage) {
        note(stage == "connect" ? dialect.connect_failed : dialect.bind_failed,
             {{"nic", failed.name}, {"error_kind", error_kind_name(error)}, {"error", error.message()}});
        if (stage == "connect")
            host.report_connect_failure(failed, target.schedule_target(), target.port);
    };
    events.on_retry = [&](const SelectedNic& failed, const std::error_code&) { note(dialect.retry, {{"nic", failed.name}}); };

    const SessionRoute route = co_await host.route(target, events);
    // The client gets no SOCKS reply in this case, unlike the unresolved one below.
    if (route.outcome == SessionRoute::Outcome::no_adapter)
        co_return;
    if (route.outcome == SessionRoute::Outcome::unresolved) {
        // A clear answer, not a connection that just closes.
        co_await stream.write_all(as_text(SOCKS5_REPLY_HOST_UNREACHABLE));
        co_return;
    }
    address = route.address;

    // If the local endpoint cannot be read, asio returns a default one with port 0. That matches
    // no ordinary target port, and the registered listeners are still checked.
    std::error_code no_endpoint;
    if (const auto why = unusable_target_reason(address, target.port, client.local_endpoint(no_endpoint));
        !why.empty()) {
        if (!host.passthrough_mode())
            note(dialect.target_refused, {{"error", why}});
        co_await stream.write_all(as_text(SOCKS5_REPLY_REFUSED));
        co_return;
    }

    if (host.passthrough_mode()) {
        // Asked a second time: the first check ran before the handshake and the routing, and the
        // answer may have changed during those waits.
        if (!host.allow_passthrough_client(client))
            co_return;
        guard.set_upstream(co_await host.connect_direct(address, target.port));
    } else {
        // The dialect flag selects one of two places for this notice, here with the planned
        // adapter or after connecting with the actual one, so a session never logs both.
        if (dialect.dispatched_before_connect && route.first_nic)
            note(dialect.dispatched, {{"nic", route.first_nic->name}});
        // The exception is stored because C++ does not allow `co_await` inside a catch handler,
        // and the refusal reply has to be awaited.
        std::exception_ptr failure;
        try {
            guard.set_upstream(co_await host.connect_bound(target, route, events));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A cancellation skips the reply and goes to the outer handler.
            if (is_cancelled(failure))
                std::rethrow_exception(failure);
            // Thrown again just to sort it by type: a refused target still needs its notice.
            try {
                std::rethrow_exception(failure);
            } catch (const RefusedTargetError& e) {
                note(dialect.target_refused, {{"error", e.what()}});
            } catch (...) {
                // Every attempt failed: the callbacks have logged each one.
            }
            co_await stream.write_all(as_text(SOCKS5_REPLY_REFUSED));
            co_return;
        }
        const std::string& connected = guard.upstream()->nic->name;
        if (!dialect.dispatched_before_connect)
            note(dialect.dispatched, {{"nic", connected}});
        // With eth0 chosen and eth1 connected, the notice names both. An empty chosen name, or a
        // dialect without this notice, sends nothing.
        if (dialect.failover_succeeded && !route.chosen_nic.empty() && connected != route.chosen_nic)
            note(*dialect.failover_succeeded, {{"nic", route.chosen_nic}, {"connected", connected}});
    }

    // Sent only once the upstream is connected, because the client takes it as leave to send its
    // data.
    co_await stream.write_all(as_text(SOCKS5_REPLY_SUCCESS));
    const SessionUpstream& upstream = *guard.upstream();
    // Gives, for instance, "eth0 -> name:443"; without an adapter the part before the arrow is
    // empty.
    const std::string detail = (upstream.nic ? upstream.nic->name : std::string()) + " -> " + shown + ":" + port;
    // The stream's buffer goes along because it may hold bytes the client sent right behind its
    // request, which a fresh socket read would miss.
    co_await host.relay(client, *upstream.socket, stream.buffer(), detail);
}

}  // namespace

asio::awaitable<void> serve_socks5_client(asio::ip::tcp::socket client, ProxySessionHost& host)
{
    // Both objects are built on `client`, a by-value parameter in the coroutine frame, which is
    // destroyed after these locals.
    SessionGuard guard(host, client);
    BufferedStream stream(client);
    const Socks5Dialect& dialect = host.socks5_dialect();
    std::exception_ptr failure;
    try {
        if (!host.allow_passthrough_client(client))
            co_return;
        const Socks5RequestRead read =
            co_await socks5_read_request_within(stream, dialect.served_commands, SOCKS5_REQUEST_TIMEOUT);
        if (read.end == Socks5RequestEnd::command_refused && dialect.answers_refused_command) {
            co_await stream.write_all(as_text(SOCKS5_REPLY_COMMAND_NOT_SUPPORTED));
            co_return;
        }
        if (read.end != Socks5RequestEnd::complete)
            co_return;  // not SOCKS5, no method, another command or address type, or too slow: closed
        co_await carry_request(client, stream, guard, host, read.request);
    } catch (const std::system_error& e) {
        // A cancellation (the engine stopping), a close or a reset ends the session quietly.
        if (!is_quiet_disconnect(e.code()))
            failure = std::current_exception();
    } catch (const DomainNotUtf8& e) {
        host.notify(EngineNotice(dialect.session_failed, {{"error_kind", "unicode_error"}, {"error", e.what()}}));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        host.notify(EngineNotice(dialect.session_failed, {{"error_kind", failure_kind_name(failure)},
                                                           {"error", failure_message(failure)}}));
}

}  // namespace brinova
