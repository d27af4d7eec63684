#pragma once

#include "utils/dns_error.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

namespace brinova {

using DnsClock = std::chrono::steady_clock;

inline DnsClock::duration seconds_to_duration(double seconds)
{
    return std::chrono::duration_cast<DnsClock::duration>(std::chrono::duration<double>(seconds));
}

// Awaits `op` for at most `limit`, whichever ends first: the operation's own
// result or failure, or, when the limit runs out, a time-out DnsError without a
// message (the operation is cancelled first). Cancelling the caller cancels both.
template <class T>
asio::awaitable<T> with_timeout(asio::awaitable<T> op, DnsClock::duration limit)
{
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto outcome = co_await asio::experimental::make_parallel_group(
                       asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
                       timer.async_wait(asio::experimental::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const auto& order = std::get<0>(outcome);
    const std::exception_ptr& failure = std::get<1>(outcome);
    const asio::error_code& timer_error = std::get<std::tuple_size_v<decltype(outcome)> - 1>(outcome);
    if (order[0] == 1) {
        if (timer_error)
            throw std::system_error(asio::error::operation_aborted);
        throw DnsError(DnsErrorKind::timeout, "");
    }
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(std::get<2>(outcome));
}

}  // namespace brinova
