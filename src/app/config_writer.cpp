#include "app/config_writer.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace brinova {

// Shared with the thread, which may outlive the writer when a write hangs.
struct ConfigWriter::State {
    explicit State(Write w)
        : write(std::move(w))
    {
    }

    Write write;
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<AppConfig> waiting;
    bool writing = false;
    bool ending = false;
    bool ended = false;
};

ConfigWriter::ConfigWriter(Write write, std::chrono::milliseconds end_wait)
    : _state(std::make_shared<State>(std::move(write))),
      _end_wait(end_wait)
{
    _thread = std::thread([state = _state] { run(state); });
}

ConfigWriter::~ConfigWriter()
{
    bool ended = false;
    {
        std::unique_lock lock(_state->mutex);
        _state->ending = true;
        _state->wake.notify_all();
        ended = _state->wake.wait_for(lock, _end_wait, [this] { return _state->ended; });
    }
    // A thread that has ended its work is joined, so none is left running past
    // the store; one still in a hanging write is let go with the state it shares.
    if (ended)
        _thread.join();
    else
        _thread.detach();
}

void ConfigWriter::post(AppConfig record)
{
    {
        const std::lock_guard lock(_state->mutex);
        _state->waiting = std::move(record);
    }
    _state->wake.notify_all();
}

std::optional<bool> ConfigWriter::write_now_if_idle(const AppConfig& record)
{
    {
        std::unique_lock lock(_state->mutex);
        if (_state->writing || _state->waiting) {
            // Written after the one under way, in place of any older one waiting.
            _state->waiting = record;
            lock.unlock();
            _state->wake.notify_all();
            return std::nullopt;
        }
        _state->writing = true;
    }
    bool written = false;
    try {
        written = _state->write(record);
    } catch (const std::exception&) {
        written = false;
    }
    {
        const std::lock_guard lock(_state->mutex);
        _state->writing = false;
    }
    _state->wake.notify_all();
    return written;
}

bool ConfigWriter::idle() const
{
    const std::lock_guard lock(_state->mutex);
    return !_state->writing && !_state->waiting;
}

void ConfigWriter::run(const std::shared_ptr<State>& state)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return !state->writing && (state->waiting || state->ending); });
        if (!state->waiting)
            break;  // ending, and everything is written
        AppConfig record = std::move(*state->waiting);
        state->waiting.reset();
        state->writing = true;
        lock.unlock();
        try {
            state->write(record);
        } catch (const std::exception&) {
            // save_config has said why in the log.
        }
        record = AppConfig();
        lock.lock();
        state->writing = false;
    }
    state->ended = true;
    state->wake.notify_all();
}

}  // namespace brinova
