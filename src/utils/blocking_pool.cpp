#include "utils/blocking_pool.h"

#include <thread>
#include <utility>

namespace brinova {

BlockingPool::BlockingPool(std::size_t max_threads) : _max_threads(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool()
{
    abandon();
}

void BlockingPool::post(std::function<void()> job)
{
    std::unique_lock lock(_state->mutex);
    if (_state->abandoned)
        return;
    _state->queue.push_back(std::move(job));
    if (_state->idle >= _state->queue.size() || _state->threads >= _max_threads) {
        _state->wake.notify_one();
        return;
    }
    ++_state->threads;
    lock.unlock();
    try {
        std::thread(work, _state).detach();
    } catch (...) {
        // No thread to be had: the queued job waits for a running thread, if any.
        lock.lock();
        --_state->threads;
        if (_state->threads == 0)
            _state->queue.clear();
        throw;
    }
}

void BlockingPool::abandon()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(_state->mutex);
        _state->abandoned = true;
        dropped.swap(_state->queue);
    }
    _state->wake.notify_all();
    // The dropped jobs are destroyed here, outside the lock.
}

std::size_t BlockingPool::live_threads() const
{
    std::lock_guard lock(_state->mutex);
    return _state->threads;
}

void BlockingPool::work(std::shared_ptr<State> state)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        state->wake.wait(lock, [&] { return state->abandoned || !state->queue.empty(); });
        --state->idle;
        if (state->abandoned)
            break;
        std::function<void()> job = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job reports its own failures; nothing may end the worker.
        }
        job = nullptr;  // its captures go on this thread, before the next wait
        lock.lock();
    }
    --state->threads;
}

}  // namespace brinova
