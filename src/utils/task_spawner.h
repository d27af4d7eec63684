#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace brinova {

// The loops of one engine, as seen by code that needs to start work on the loop
// it runs on (for example the blocked-domain verification). Implemented by the
// engine runtime.
class TaskSpawner {
public:
    virtual ~TaskSpawner() = default;

    // The executor of the engine loop that calls.
    virtual asio::any_io_executor executor() = 0;

    // Runs `task` on the calling loop. Nobody awaits it; the engine's teardown
    // cancels it and waits for it with the engine's other tasks. Must be called
    // on one of the engine's loops.
    virtual void spawn(asio::awaitable<void> task) = 0;
};

}  // namespace brinova
