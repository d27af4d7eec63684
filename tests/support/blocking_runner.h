#pragma once

// Blocking calls for tests and tools that run a loop without an engine: the call
// runs on a worker-thread pool of the caller's own, and its result comes back on
// the awaiting loop, as EngineRuntime::run_blocking does for an engine.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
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
#include <type_traits>
#include <utility>

namespace brinova::test {

namespace detail {

template <class Result>
struct BlockingJob {
    std::function<Result()> work;
    std::unique_ptr<asio::steady_timer> done_signal;
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value;
    std::exception_ptr failure;
};

template <class Result>
asio::awaitable<Result> await_blocking_job(asio::any_io_executor pool, std::shared_ptr<BlockingJob<Result>> job)
{
    const auto loop = co_await asio::this_coro::executor;
    job->done_signal = std::make_unique<asio::steady_timer>(loop, std::chrono::steady_clock::time_point::max());
    // The worker hands every reference it holds (the job, the failure) over to
    // the loop, so the loop always drops the last one and frees the job there.
    asio::post(pool, [job, loop]() mutable {
        decltype(job->value) value;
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
        asio::post(loop, [job = std::move(job), value = std::move(value), failure = std::move(failure)]() mutable {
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

// Runs `work` on `pool` and awaits its result on the caller's loop. Cancelling the
// wait only abandons it: the call keeps its pool thread until it returns. The loop
// must outlive every call that is still running (join the pool first).
template <class Work>
auto run_blocking_on(asio::any_io_executor pool, Work work) -> asio::awaitable<std::invoke_result_t<Work&>>
{
    using Result = std::invoke_result_t<Work&>;
    auto job = std::make_shared<detail::BlockingJob<Result>>();
    job->work = std::move(work);
    return detail::await_blocking_job<Result>(std::move(pool), std::move(job));
}

// A runner of blocking calls with one result type on `pool`, in the form that
// AdapterResolver::Options::run_blocking takes.
template <class Result>
std::function<asio::awaitable<Result>(std::function<Result()>)> runner_on(asio::any_io_executor pool)
{
    return [pool](std::function<Result()> call) { return run_blocking_on(pool, std::move(call)); };
}

}  // namespace brinova::test
