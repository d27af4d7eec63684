#pragma once

#include "utils/dns_error.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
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

namespace detail {

template <class Result>
using BlockingValue = std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>>;

template <class Result>
struct BlockingJob {
    std::function<Result()> work;
    std::unique_ptr<asio::steady_timer> done_signal;
    bool done = false;
    BlockingValue<Result> value;
    std::exception_ptr failure;
};

template <class Result, class PoolExecutor>
asio::awaitable<Result> await_blocking_job(PoolExecutor pool_executor, std::shared_ptr<BlockingJob<Result>> job)
{
    const auto loop = co_await asio::this_coro::executor;
    job->done_signal = std::make_unique<asio::steady_timer>(loop, DnsClock::time_point::max());
    asio::post(pool_executor, [job, loop] {
        BlockingValue<Result> value;
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<Result>) {
                job->work();
                value.emplace(true);
            } else {
                value.emplace(job->work());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        asio::post(loop, [job, value = std::move(value), failure]() mutable {
            job->value = std::move(value);
            job->failure = failure;
            job->done = true;
            job->done_signal->cancel();
        });
    });
    asio::error_code ignored;
    co_await job->done_signal->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!job->done)
        throw std::system_error(asio::error::operation_aborted);
    if (job->failure)
        std::rethrow_exception(job->failure);
    if constexpr (!std::is_void_v<Result>)
        co_return std::move(*job->value);
}

}  // namespace detail

// Runs the blocking `work` on `pool_executor` (a worker-thread pool) and awaits
// its result on the caller's loop. Cancelling the wait (or a time-out around it)
// only abandons the wait: the call keeps its worker thread until it returns by
// itself, and its result is dropped.
template <class PoolExecutor, class Work>
auto run_blocking(PoolExecutor pool_executor, Work work) -> asio::awaitable<std::invoke_result_t<Work&>>
{
    using Result = std::invoke_result_t<Work&>;
    auto job = std::make_shared<detail::BlockingJob<Result>>();
    job->work = std::move(work);
    return detail::await_blocking_job<Result>(std::move(pool_executor), std::move(job));
}

}  // namespace brinova
