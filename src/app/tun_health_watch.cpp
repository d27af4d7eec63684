/*
 * Turns probe outcomes and traffic times into verdicts for a TUN run and leaves acting on them to
 * the caller. Its changing state is the time of the last upstream traffic and a count of failures
 * in a row: record_traffic sets the first, on_probe_result raises or clears the second, and reset
 * wipes both. No lock guards them, so calls must not overlap between threads.
 */
#include "app/tun_health_watch.h"

#include <utility>

namespace brinova {

QString TunHealthWatch::traffic_during_startup_detail()
{
    return QString::fromUtf8("启动期间已收到真实上游数据");
}

QString TunHealthWatch::traffic_while_kernel_settled_detail()
{
    return QString::fromUtf8("内核稳定期间已收到真实上游数据");
}

TunHealthWatch::TunHealthWatch(SteadyNow clock) : _clock(std::move(clock)) {}

void TunHealthWatch::reset()
{
    _last_traffic.reset();
    _failures = 0;
}

void TunHealthWatch::record_traffic()
{
    _last_traffic = now();
}

bool TunHealthWatch::traffic_within(Clock::duration window) const
{
    // Strict comparison: traffic exactly 30 s old is already outside a 30 s window.
    return _last_traffic && now() - *_last_traffic < window;
}

TunHealthWatch::KernelReadyStep TunHealthWatch::on_kernel_ready() const
{
    return traffic_within(STARTUP_TRAFFIC_WINDOW) ? KernelReadyStep::complete : KernelReadyStep::probe;
}

TunHealthWatch::DeadlineStep TunHealthWatch::on_startup_deadline() const
{
    return traffic_within(STARTUP_TRAFFIC_WINDOW) ? DeadlineStep::complete : DeadlineStep::roll_back;
}

TunHealthWatch::Verdict TunHealthWatch::on_probe_result(bool startup, bool tun_ok, bool physical_ok)
{
    if (tun_ok) {
        _failures = 0;
        return startup ? Verdict::startup_passed : Verdict::periodic_passed;
    }
    // A failed start-up probe returns here without touching the counter or looking at physical_ok.
    if (startup)
        return traffic_within(STARTUP_TRAFFIC_WINDOW) ? Verdict::startup_forgiven : Verdict::startup_failed;
    if (traffic_within(RUNNING_TRAFFIC_WINDOW)) {
        _failures = 0;
        return Verdict::periodic_forgiven;
    }
    if (!physical_ok) {
        _failures = 0;
        return Verdict::periodic_physical_down;
    }
    // With a limit of 3, the first two failures give periodic_strike and the third
    // periodic_roll_back. The count stays, so a fourth in a row asks for the rollback again.
    ++_failures;
    return _failures >= ROLLBACK_STRIKES ? Verdict::periodic_roll_back : Verdict::periodic_strike;
}

QString TunHealthWatch::failure_log_line(bool physical_ok, const QString& detail)
{
    return QString::fromUtf8("[TUN][联网验证] 失败 | physical_ok=") + (physical_ok ? "True" : "False") + " | " + detail;
}

}  // namespace brinova
