#pragma once

#include "utils/config_manager.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace brinova {

// Writes config.json on a thread of its own, so a large record (thousands of
// routing rules) never holds up the window. Records are written in the order
// given; one given while another waits replaces it, so the newest is always
// the next written and none is written after a newer one.
class ConfigWriter {
public:
    using Write = std::function<bool(const AppConfig&)>;
    explicit ConfigWriter(Write write = save_config,
                          std::chrono::milliseconds end_wait = std::chrono::milliseconds(3000));
    // Writes what is still waiting, then ends. Waits for that up to `end_wait`;
    // a write that hangs longer (a dead network folder) is left to finish on its own.
    ~ConfigWriter();
    ConfigWriter(const ConfigWriter&) = delete;
    ConfigWriter& operator=(const ConfigWriter&) = delete;

    // Hands `record` over; returns at once.
    void post(AppConfig record);
    // Writes `record` on the calling thread when nothing is waiting or being
    // written, and returns the result; otherwise hands it over as post() does
    // and returns nothing (the writer's log line tells of a failure).
    std::optional<bool> write_now_if_idle(const AppConfig& record);
    // Nothing waits and nothing is being written.
    bool idle() const;

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);
    std::shared_ptr<State> _state;
    std::chrono::milliseconds _end_wait;
    std::thread _thread;
};

}  // namespace brinova
