// The verification probe of BlockedDomainTracker: one test connection through an
// adapter, and the DNS lookup through that adapter that it falls back on.

#include "utils/blocked_domain_tracker.h"

#include "platform/socket_pin.h"
#include "platform/system_resolver.h"
#include "utils/dns_codec.h"
#include "utils/dns_error.h"

// g++ 12 reports a false new/delete mismatch on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <optional>

namespace brinova {

namespace {

using asio::experimental::deferred;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

// The state object follows the running coroutine, so one fetched at the start still shows a
// cancellation that arrives later.
bool is_cancelled(const asio::cancellation_state& cs)
{
    return cs.cancelled() != asio::cancellation_type::none;
}

// For log lines: 2500 ms gives "2.5".
std::string seconds_one_decimal(std::chrono::milliseconds d)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
    return buf;
}

// The codec's failures, under the kind name that the probe's log lines show.
DnsBytes build_query(const std::string& domain, std::uint16_t query_id)
{
    // A trailing dot only marks a full name, so "example.com." is asked as "example.com". A name
    // made of dots alone ends up empty and is refused.
    std::string_view name = domain;
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    // The codec would send the root name for an empty one; a probe has nothing to ask then.
    if (name.empty())
        throw ProbeError("DnsLookupError", "empty name");
    try {
        // Codec errors are turned into ProbeError because error_kind_name() takes the kind from
        // that type; the original text is kept.
        return DnsCodec::_build_dns_query(name, query_id);
    } catch (const DnsError& e) {
        throw ProbeError("DnsLookupError", e.what());
    }
}

std::string parse_reply(std::span<const std::uint8_t> reply, std::uint16_t query_id, const std::string& domain)
{
    try {
        return DnsCodec::_parse_dns_a_response(reply, query_id, domain, true);
    } catch (const DnsError& e) {
        throw ProbeError("DnsLookupError", e.what());
    }
}

}  // namespace

// Asks one DNS server for an IPv4 address through the given adapter and returns it as text.
// Failures leave as exceptions. The parameters are taken by value, so they live in the coroutine
// frame across every suspension.
asio::awaitable<std::string> BlockedDomainTracker::_resolve_via_public_dns(std::string domain, SelectedNic nic,
                                                                           std::string server_address,
                                                                           std::uint16_t server_port,
                                                                           std::chrono::milliseconds timeout)
{
    const auto executor = co_await asio::this_coro::executor;
    const std::uint16_t query_id = DnsCodec::random_query_id();
    const DnsBytes packet = build_query(domain, query_id);
    const asio::ip::udp::endpoint server(asio::ip::make_address_v4(server_address), server_port);

    asio::ip::udp::socket sock(executor);  // closed by its destructor on every path
    sock.open(asio::ip::udp::v4());
    sock.non_blocking(true);
    // Pinned before anything is sent; otherwise the system's routing could send the query out
    // through a different adapter and the answer would say nothing about this one.
    if (const std::error_code ec = platform::pin_socket_to_adapter(sock.native_handle(), nic.effective_if_index(), nic.ip))
        throw std::system_error(ec);
    co_await sock.async_send_to(asio::buffer(packet), server, asio::use_awaitable);

    std::array<std::uint8_t, 512> buffer{};
    asio::ip::udp::endpoint sender;
    // Whichever ends first, the reply (or its error) or the time limit, ends the wait.
    asio::steady_timer timer(executor, timeout);
    // wait_for_one cancels the loser and resumes after both operations have ended, so nothing
    // writes to the buffer or the sender afterwards. order[0] is the index of the first to finish:
    // 0 for the receive, 1 for the timer.
    const auto [order, receive_error, size, timer_error] =
        co_await make_parallel_group(sock.async_receive_from(asio::buffer(buffer), sender, deferred),
                                     timer.async_wait(deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    // Tested before receive_error, because a receive that lost to the timer reports its own
    // cancellation and would hide the real reason.
    if (order[0] == 1)
        throw ProbeError("TimeoutError", "no reply from " + server_address);
    if (receive_error)
        throw std::system_error(receive_error);
    // The socket is not connected and can receive from other senders, so both address and port
    // must match the server that was asked.
    if (sender != server)
        throw ProbeError("DnsLookupError", "mismatched response");
    co_return parse_reply(std::span<const std::uint8_t>(buffer.data(), size), query_id, domain);
}

asio::awaitable<std::string> BlockedDomainTracker::_system_lookup(const std::string& host, TaskSpawner& loop)
{
    const auto executor = co_await asio::this_coro::executor;
    // The call owns its lookup, its text and its result: after the time limit (or
    // an engine stop) nobody waits for it and it finishes on its own.
    auto found = std::make_shared<std::vector<std::string>>();
    auto call = [lookup = _options.system_lookup ? _options.system_lookup : SystemLookup(platform::resolve_ipv4_stream_addresses),
                 host, found] { *found = lookup(host); };
    // Wrapped with co_spawn below, the awaitable becomes an operation that can race the timer, and
    // whatever it throws arrives as an exception pointer.
    asio::awaitable<void> lookup = loop.run_blocking_call(std::move(call));
    asio::steady_timer timer(executor, _options.dns_timeout);
    const auto [order, failure, timer_error] =
        co_await make_parallel_group(asio::co_spawn(executor, std::move(lookup), deferred), timer.async_wait(deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    // Leaves without reading the result, since the abandoned call may still be writing to it.
    if (order[0] == 1)
        throw ProbeError("TimeoutError", "system resolver gave no answer");
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const ProbeError&) {
            throw;
        } catch (const std::system_error& e) {
            // An aborted operation passes through unchanged, so a cancelled task is not reported
            // as a resolver failure. Other errors take the kind "ResolveError".
            if (e.code() == asio::error::operation_aborted)
                throw;
            throw ProbeError("ResolveError", e.code().message());
        } catch (const std::exception& e) {
            throw ProbeError("ResolveError", e.what());
        }
    }
    if (found->empty())
        throw ProbeError("ResolveError", "no IPv4 address");
    co_return found->front();
}

// Gives true when a TCP connection through the adapter succeeds within verify_timeout. Failed
// lookups, a missing interface index, connection errors and timeouts each write a log line and
// give false. An exception caught here is passed on when the task was cancelled, so a stop is not
// counted as a failed test.
asio::awaitable<bool> BlockedDomainTracker::_test_connect(SelectedNic nic, std::string domain, int port,
                                                          TaskSpawner& loop)
{
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    const auto executor = co_await asio::this_coro::executor;
    const std::string nic_name = nic.name.empty() ? "?" : nic.name;
    const int test_port = port > 0 ? port : 443;
    std::optional<asio::ip::tcp::socket> sock;  // closed by its destructor on every path

    try {
        std::string dst_addr;
        asio::error_code not_an_address;
        asio::ip::make_address_v4(domain, not_an_address);
        if (!not_an_address) {
            dst_addr = domain;
        } else {
            // The first failure is only noted. The second lookup stands outside the handler
            // because co_await is not allowed inside a catch block; the empty dst_addr carries the
            // decision there.
            std::string dns_error;
            try {
                dst_addr = co_await _system_lookup(domain, loop);
            } catch (const std::exception& e) {
                if (is_cancelled(cs))
                    throw;
                dns_error = "系统DNS: " + error_kind_name(e);
            }
            if (dst_addr.empty()) {
                try {
                    dst_addr = co_await _resolve_via_public_dns(domain, nic, _options.public_dns_address,
                                                                _options.public_dns_port, _options.dns_timeout);
                } catch (const std::exception& e) {
                    if (is_cancelled(cs))
                        throw;
                    dns_error += " | 公共DNS(" + nic_name + "): " + error_kind_name(e);
                }
            }
            // Both lookups failed, and the line shows the error kind of each.
            if (dst_addr.empty()) {
                _emit_log("[被墙检测] [" + nic_name + "] DNS解析失败: " + dns_error);
                co_return false;
            }
        }

        // Zero means that no interface is known, so there is nothing to pin the socket to.
        const unsigned if_index = nic.effective_if_index();
        if (if_index == 0) {
            _emit_log("[被墙检测] [" + nic_name + "] 无有效 IfIndex");
            co_return false;
        }
        sock.emplace(executor);
        sock->open(asio::ip::tcp::v4());
        sock->non_blocking(true);
        if (const std::error_code ec = platform::pin_socket_to_adapter(sock->native_handle(), if_index, nic.ip))
            throw std::system_error(ec);
        // Without this test the cast below would wrap around: 70000 would become port 4464. The
        // exception ends in the handler below, as a log line and false.
        if (test_port > 0xFFFF)
            throw std::out_of_range("port " + std::to_string(test_port) + " out of range");
        const asio::ip::tcp::endpoint target(asio::ip::make_address_v4(dst_addr), static_cast<std::uint16_t>(test_port));
        asio::steady_timer timer(executor, _options.verify_timeout);
        const auto [order, connect_error, timer_error] =
            co_await make_parallel_group(sock->async_connect(target, deferred), timer.async_wait(deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) {
            // A refused or unreachable connection is thrown so that it shares the log line of the
            // other failures.
            if (connect_error)
                throw std::system_error(connect_error);
            co_return true;
        }
        // Reached when the timer finished first; a connection that ended in time has already
        // returned or thrown.
        _emit_log("[被墙检测] [" + nic_name + "] TCP连接 " + domain + ":" + std::to_string(test_port) + " 超时(" +
                  seconds_one_decimal(_options.verify_timeout) + "s)");
    } catch (const std::exception& e) {
        if (is_cancelled(cs))
            throw;
        _emit_log("[被墙检测] [" + nic_name + "] 连接 " + domain + ":" + std::to_string(test_port) + " 失败: " +
                  error_kind_name(e) + ": " + e.what());
    }
    co_return false;
}

}  // namespace brinova
