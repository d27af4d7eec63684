#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace brinova {

// Now on a clock that never jumps; tests hand in their own.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// What TUN mode knows about its own health: when the pool last saw real
// upstream bytes, and how many periodic probes in a row failed while the
// physical path worked. It decides; the window carries the decisions out.
// Real traffic outranks a failed probe: less than 30 s old it completes a
// start, less than 60 s old it forgives a periodic failure.
class TunHealthWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Time limits of TUN mode's timers.
    static constexpr std::chrono::milliseconds POOL_START_TIMEOUT{15000};
    static constexpr std::chrono::milliseconds STARTUP_PROBE_DEADLINE{20000};
    static constexpr std::chrono::milliseconds HEALTH_INTERVAL{30000};
    // Traffic younger than these (strictly) counts as recent.
    static constexpr std::chrono::seconds STARTUP_TRAFFIC_WINDOW{30};
    static constexpr std::chrono::seconds RUNNING_TRAFFIC_WINDOW{60};
    // Consecutive periodic failures, with the physical path working, that roll back.
    static constexpr int ROLLBACK_STRIKES = 3;

    // The detail logged when recent traffic completes a start whose probe failed
    // or ran out of time, and the one logged when traffic came while sing-box settled.
    static QString traffic_during_startup_detail();
    static QString traffic_while_kernel_settled_detail();

    explicit TunHealthWatch(SteadyNow clock = {});

    // A TUN start or stop: no traffic seen yet, no failures.
    void reset();
    // The pool reported real upstream bytes now.
    void record_traffic();
    // When the last traffic came; nothing when none came since the last reset.
    std::optional<Clock::time_point> last_traffic() const { return _last_traffic; }
    // Traffic came less than `window` ago. Never true while none has come.
    bool traffic_within(Clock::duration window) const;

    int failures() const { return _failures; }
    // A start completed: the failure series starts again.
    void clear_failures() { _failures = 0; }

    // sing-box reported its start: complete at once on recent traffic, or probe.
    enum class KernelReadyStep { complete, probe };
    KernelReadyStep on_kernel_ready() const;

    // The start-up probe's deadline passed with the start still pending.
    enum class DeadlineStep { complete, roll_back };
    DeadlineStep on_startup_deadline() const;

    // One probe result that counts (current generation, TUN active, and for a
    // start-up probe, the start still pending).
    enum class Verdict {
        startup_passed,          // complete with the probe's detail
        startup_forgiven,        // complete with traffic_during_startup_detail()
        startup_failed,          // roll back: validation failed
        periodic_passed,         // log the pass
        periodic_forgiven,       // log the forgiveness; series cleared
        periodic_physical_down,  // the comparison failed too: series cleared, nothing said
        periodic_strike,         // counted, still below the limit
        periodic_roll_back,      // the limit reached: roll back
    };
    Verdict on_probe_result(bool startup, bool tun_ok, bool physical_ok);

    // "[TUN][联网验证] 失败 | physical_ok=True | <detail>".
    static QString failure_log_line(bool physical_ok, const QString& detail);

private:
    Clock::time_point now() const { return _clock ? _clock() : Clock::now(); }

    SteadyNow _clock;
    std::optional<Clock::time_point> _last_traffic;
    int _failures = 0;
};

}  // namespace brinova
