#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace brinova {

// Worker threads for blocking calls (the system resolver, child processes) that
// an engine can walk away from. Threads start on demand up to a limit and are
// detached: abandon() drops the queued calls and never waits for a running
// one; that thread ends by itself once its call returns. A call must therefore
// own everything it touches (no references into its engine).
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads);
    // Abandons the pool (see abandon()); never waits.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job`. After abandon() the job is dropped unrun.
    void post(std::function<void()> job);

    // Drops every queued job and lets each thread end after its current one.
    void abandon();

    // Threads of this pool that have not ended yet (running or idle).
    std::size_t live_threads() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;
        std::size_t threads = 0;
        std::size_t idle = 0;
        bool abandoned = false;
    };
    static void work(std::shared_ptr<State> state);

    std::size_t _max_threads;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace brinova
