/*
 * Opens upstream TCP connections pinned to a chosen adapter and moves to another adapter when an
 * attempt fails. Each attempt takes an adapter from the balancer, counts it, makes and registers a
 * pinned socket, then races the connect against a timer. The result goes back to the balancer as a
 * success, a link failure or a time-out, which steers later picks. A failed attempt undoes its own
 * count and registration, while a successful one leaves both to the caller.
 */
#include "proxy_worker/bound_connect.h"

#include "platform/socket_pin.h"
#include "proxy_worker/target_guard.h"
#include "utils/os_error.h"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace brinova {

using namespace asio::experimental::awaitable_operators;

// Separates failures that start the link cool-down from the rest in connect_with_one_failover; a
// refused connection starts no cool-down.
bool is_local_link_failure(const std::error_code& error)
{
    if (!error)
        return false;
    return is_errno(error, std::errc::address_not_available) || is_errno(error, std::errc::network_down) ||
           is_errno(error, std::errc::network_unreachable) || is_errno(error, std::errc::host_unreachable) ||
           is_errno(error, std::errc::no_such_device);
}

void resolve_if_indices(std::vector<SelectedNic>& nics, const std::map<std::string, unsigned>& if_indices)
{
    for (auto& nic : nics) {
        // A negative index becomes 0 instead of wrapping to a huge unsigned number. With index 4,
        // a mapped 7 gives 7, while a mapped 0 or a missing address gives 4.
        const unsigned fallback = nic.index > 0 ? static_cast<unsigned>(nic.index) : 0U;
        auto it = if_indices.find(nic.ip);
        const unsigned found = it == if_indices.end() ? 0U : it->second;
        nic.if_index = found != 0 ? found : fallback;
    }
}

std::error_code pin_socket_for_nic(int native_fd, const SelectedNic& nic)
{
    return platform::pin_socket_to_adapter(native_fd, nic.effective_if_index(), nic.ip);
}

UpstreamSocket create_bound_upstream_socket(const asio::any_io_executor& executor, const SelectedNic& nic)
{
    auto sock = std::make_shared<asio::ip::tcp::socket>(executor);
    std::error_code ec;
    // Pinning needs an open descriptor, and it has to happen before the connect, which would
    // otherwise choose the local address itself.
    sock->open(asio::ip::tcp::v4(), ec);
    if (ec)
        throw std::system_error(ec, "socket");
    // asio keeps the descriptor non-blocking underneath; the object itself
    // stays usable for the blocking calls of the worker pool.
    ec = pin_socket_for_nic(sock->native_handle(), nic);
    if (ec) {
        close_socket(*sock);
        throw std::system_error(ec, "pin to adapter " + nic.name);
    }
    return sock;
}

void close_socket(asio::ip::tcp::socket& sock) noexcept
{
    std::error_code ignored;
    // Shutdown reports an error on an unconnected socket; ignoring it lets the close below run
    // regardless.
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
}

namespace {

std::error_code error_of(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code();
    } catch (...) {
        // An exception without an error code becomes io_error, which is neither a link failure nor
        // a time-out: the adapter is excluded from this call but does not cool down.
        return std::make_error_code(std::errc::io_error);
    }
}

}  // namespace

// The request is taken by value so that it lives in the coroutine frame; notify_silent refers to
// it across suspensions.
asio::awaitable<UpstreamConnection> connect_with_one_failover(FailoverConnectRequest request)
{
    Balancer& balancer = *request.balancer;
    auto executor = co_await asio::this_coro::executor;
    if (!request.create_socket)
        request.create_socket = create_bound_upstream_socket;

    std::set<std::string> excluded;
    std::error_code last_error;
    // Adapters whose attempt timed out without yet counting as silent.
    std::vector<const SelectedNic*> timed_out;
    auto notify_silent = [&request](const SelectedNic& nic, const SilentLinkCooldown& cooldown) {
        if (!request.on_silent_link)
            return;
        try {
            request.on_silent_link(nic, cooldown);
        } catch (...) {
        }
    };
    const std::size_t n = balancer.nics().size();
    // Keeps the count between 1 and the number of adapters: a limit of 2 gives 1 attempt with one
    // adapter and 2 with three, and a limit of 0 still gives 1.
    const std::size_t max_attempts = std::min<std::size_t>(std::max<std::size_t>(1, request.max_attempts), std::max<std::size_t>(1, n));
    const asio::ip::tcp::endpoint target(request.dst_addr, request.dst_port);
    // Checked before anything is counted or opened, so a refusal leaves nothing to undo.
    if (const std::string why = pinned_target_refusal(request.dst_addr, balancer.nics()); !why.empty())
        throw RefusedTargetError(why);

    for (std::size_t attempt = 0; attempt < max_attempts; ++attempt) {
        const SelectedNic* nic = (attempt == 0 && request.first_nic != nullptr)
                                     ? request.first_nic
                                     : balancer.get_next_nic_for_domain(request.schedule_target, excluded);
        if (nic == nullptr)
            break;

        UpstreamSocket sock;
        const char* failure_stage = "bind";
        std::exception_ptr failure;
        // Counted before the socket is made; each way out through a failure below must therefore
        // call on_disconnect exactly once.
        balancer.on_connect(nic->name);
        try {
            sock = request.create_socket(executor, *nic);
            // Registered before the first suspension of the connect, so that a teardown running
            // meanwhile can find the socket.
            if (request.upstream_sockets != nullptr)
                request.upstream_sockets->insert(sock);
            failure_stage = "connect";
            asio::steady_timer timer(executor, request.timeout);
            // as_tuple turns errors into plain results. The || operator waits for a success, so a
            // connect that threw would leave it waiting for the timer; this way a refusal ends the
            // race at once.
            auto outcome = co_await (sock->async_connect(target, asio::experimental::as_tuple(asio::use_awaitable)) ||
                                     timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
            // Asked before the outcome is read, because a cancellation ends both operations and
            // could pass for a time-out or a failed connect.
            auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled != asio::cancellation_type::none)
                throw std::system_error(asio::error::operation_aborted);
            if (outcome.index() == 1)
                throw std::system_error(asio::error::timed_out, "connect");
            if (auto [ec] = std::get<0>(outcome); ec)
                throw std::system_error(ec, "connect");
            balancer.on_connect_success(nic->name);
            // The target answers: the adapters that timed out on it are at fault.
            for (const SelectedNic* silent : timed_out)
                notify_silent(*silent, {true, balancer.note_reached_elsewhere(silent->name)});
            co_return UpstreamConnection{std::move(sock), nic};
        } catch (...) {
            // Only stored here, since co_await is not allowed inside a catch handler and the
            // clean-up below needs it.
            failure = std::current_exception();
        }

        // Clean-up common to a failed and a cancelled attempt.
        if (sock) {
            close_socket(*sock);
            if (request.upstream_sockets != nullptr)
                request.upstream_sockets->erase(sock);
        }
        auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none) {
            balancer.on_disconnect(nic->name);
            throw std::system_error(asio::error::operation_aborted);
        }

        const std::error_code error = error_of(failure);
        last_error = error;
        excluded.insert(nic->name);
        double silent_seconds = 0.0;
        if (is_local_link_failure(error)) {
            balancer.mark_temporarily_unavailable(nic->name);
        } else if (error == asio::error::timed_out) {
            silent_seconds = balancer.note_connect_timeout(nic->name, request.schedule_target);
            // An adapter whose cool-down has just started is left out, or a later success would
            // start and report it a second time.
            if (silent_seconds <= 0.0)
                timed_out.push_back(nic);
        }
        balancer.on_disconnect(nic->name);
        if (request.on_failure) {
            try {
                request.on_failure(*nic, error, failure_stage);
            } catch (...) {
            }
        }
        if (silent_seconds > 0.0)
            notify_silent(*nic, {false, silent_seconds});
        if (attempt + 1 < max_attempts && request.on_retry) {
            try {
                request.on_retry(*nic, error);
            } catch (...) {
            }
        }
    }
    // Carries the last attempt's error only: a refusal followed by a time-out is reported as a
    // time-out.
    throw UpstreamConnectError(last_error);
}

}  // namespace brinova
