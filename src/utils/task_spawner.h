#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>

namespace brinova {

// The loops of one engine, as seen by code that needs to start work on the loop
// it runs on and its blocking calls (for example the blocked-domain
// verification). Implemented by the engine runtime.
class TaskSpawner {
public:
    virtual ~TaskSpawner() = default;

    // The executor of the engine loop that calls.
    virtual asio::any_io_executor executor() = 0;

    // Runs `task` on the calling loop. Nobody awaits it; the engine's teardown
    // cancels it and waits for it with the engine's other tasks. Must be called
    // on one of the engine's loops.
    virtual void spawn(asio::awaitable<void> task) = 0;

    // Runs the blocking `call` on the engine's worker-thread pool and resumes on
    // the loop once it returned, rethrowing what it threw. Cancelling the awaiting
    // task only abandons the wait: the call keeps its thread until it returns, and
    // nobody waits for it, so it must own everything it uses. Await it on the loop.
    virtual asio::awaitable<void> run_blocking_call(std::function<void()> call) = 0;
};

}  // namespace brinova
