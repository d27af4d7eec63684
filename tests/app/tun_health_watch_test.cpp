/*
 * Drives TunHealthWatch with a clock set by hand and checks what it decides when the kernel is
 * ready, at the start-up deadline and after a probe. Two pieces of state last between calls: the
 * time of the last traffic and the number of failures in a row. on_probe_result takes the start-up
 * flag, tun_ok and physical_ok, in that order, and weighs them against both. Recent traffic
 * forgives a failed probe, with a limit of 30 s at start-up and 60 s in periodic checks.
 */
#include "app/tun_health_watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using brinova::TunHealthWatch;
using Verdict = TunHealthWatch::Verdict;
using namespace std::chrono_literals;

namespace {

// A monotonic clock that only moves when the test moves it.
struct FakeClock {
    TunHealthWatch::Clock::time_point now;
    brinova::SteadyNow fn()
    {
        // The returned function reads this object through its pointer, so the clock must outlive
        // the watch and stay where it is. The tests declare it first for that reason.
        return [this] { return now; };
    }
};

}  // namespace

// A machine that booted seconds ago reads a small monotonic time: "no traffic
// yet" must not pass for traffic at time zero.
TEST(TunHealthWatch, NoTrafficYetIsNeverRecentEvenRightAfterBoot)
{
    // If missing traffic were stored as time zero, its age here would be 5 s, well inside both
    // limits, and the checks below would see recent traffic.
    FakeClock clock{TunHealthWatch::Clock::time_point{} + 5s};
    TunHealthWatch watch(clock.fn());
    EXPECT_FALSE(watch.last_traffic().has_value());
    EXPECT_FALSE(watch.traffic_within(TunHealthWatch::RUNNING_TRAFFIC_WINDOW));
    EXPECT_EQ(watch.on_kernel_ready(), TunHealthWatch::KernelReadyStep::probe);
    EXPECT_EQ(watch.on_startup_deadline(), TunHealthWatch::DeadlineStep::roll_back);
    EXPECT_EQ(watch.on_probe_result(true, false, false), Verdict::startup_failed);
    EXPECT_EQ(watch.on_probe_result(false, false, true), Verdict::periodic_strike);
}

TEST(TunHealthWatch, StartupDecisionsFollowTheAgeOfTheLastTraffic)
{
    struct Case {
        std::optional<std::chrono::milliseconds> age;  // nothing: no traffic since the start
        bool recent;
    };
    // The limit itself is already too old: 29900 ms still counts as recent, 30 s does not.
    const std::vector<Case> cases = {
        {std::nullopt, false}, {0ms, true}, {10s, true}, {29900ms, true}, {30s, false}, {45s, false},
    };
    for (const auto& c : cases) {
        FakeClock clock{TunHealthWatch::Clock::time_point{} + 1h};
        TunHealthWatch watch(clock.fn());
        if (c.age) {
            // Traffic is recorded before the clock moves, so its age at the checks is exactly the
            // age of the case.
            watch.record_traffic();
            clock.now += *c.age;
        }
        const auto age = c.age ? std::to_string(c.age->count()) + " ms" : std::string("none");
        // The three decisions are asked of the same watch in turn, so they also show that asking
        // does not use up the recorded traffic.
        EXPECT_EQ(watch.on_kernel_ready(), c.recent ? TunHealthWatch::KernelReadyStep::complete
                                                    : TunHealthWatch::KernelReadyStep::probe)
            << age;
        EXPECT_EQ(watch.on_startup_deadline(), c.recent ? TunHealthWatch::DeadlineStep::complete
                                                        : TunHealthWatch::DeadlineStep::roll_back)
            << age;
        EXPECT_EQ(watch.on_probe_result(true, false, false), c.recent ? Verdict::startup_forgiven : Verdict::startup_failed)
            << age;
        // A passing start-up probe completes whatever the traffic.
        EXPECT_EQ(watch.on_probe_result(true, true, true), Verdict::startup_passed) << age;
    }
}

TEST(TunHealthWatch, PeriodicFailureIsForgivenOnlyWithinSixtySeconds)
{
    struct Case {
        std::chrono::milliseconds age;
        Verdict verdict;
    };
    // Here too the limit is excluded: 59 s is forgiven, 60 s is a strike.
    const std::vector<Case> cases = {
        {1s, Verdict::periodic_forgiven},
        {59s, Verdict::periodic_forgiven},
        {60s, Verdict::periodic_strike},
        {90s, Verdict::periodic_strike},
    };
    for (const auto& c : cases) {
        FakeClock clock{TunHealthWatch::Clock::time_point{} + 1h};
        TunHealthWatch watch(clock.fn());
        // One strike already counted, so a forgiven failure visibly clears it.
        clock.now += 10min;
        // No traffic has been recorded yet, so this failure must count and bring the number to 1.
        ASSERT_EQ(watch.on_probe_result(false, false, true), Verdict::periodic_strike);
        watch.record_traffic();
        clock.now += c.age;
        EXPECT_EQ(watch.on_probe_result(false, false, true), c.verdict) << c.age.count();
        // Forgiveness takes the count from 1 to 0, while another strike takes it from 1 to 2.
        EXPECT_EQ(watch.failures(), c.verdict == Verdict::periodic_forgiven ? 0 : 2) << c.age.count();
    }
}

// Periodic results in a row, no recent traffic: only failures with a working
// physical path count, three in a row roll back, anything else starts over.
TEST(TunHealthWatch, ThreeStrikesInARowRollBack)
{
    // One probe outcome with the verdict it must give and the failure count that must stand after
    // it.
    struct Result {
        bool tun_ok;
        bool physical_ok;
        Verdict verdict;
        int failures;
    };
    const Result strike1{false, true, Verdict::periodic_strike, 1};
    const Result strike2{false, true, Verdict::periodic_strike, 2};
    // Rolling back does not clear the count, which stays at 3 until something else resets it.
    const Result rollback{false, true, Verdict::periodic_roll_back, 3};
    const Result pass{true, true, Verdict::periodic_passed, 0};
    const Result physical_down{false, false, Verdict::periodic_physical_down, 0};
    // In the second and third series the interruption comes after two strikes. Had the count been
    // kept, the very next failure would already roll back instead of being strike 1.
    const std::vector<std::pair<const char*, std::vector<Result>>> series = {
        {"three failures", {strike1, strike2, rollback}},
        {"a pass between", {strike1, strike2, pass, strike1, strike2, rollback}},
        {"a physical failure between", {strike1, strike2, physical_down, strike1, strike2, rollback}},
        {"physical path down throughout", {physical_down, physical_down, physical_down, physical_down}},
    };
    for (const auto& [name, results] : series) {
        FakeClock clock{TunHealthWatch::Clock::time_point{} + 1h};
        TunHealthWatch watch(clock.fn());
        for (std::size_t i = 0; i < results.size(); ++i) {
            // No traffic is recorded in this loop, so the passing time forgives nothing and the
            // verdicts depend on the series alone.
            clock.now += TunHealthWatch::HEALTH_INTERVAL;
            const auto& r = results[i];
            EXPECT_EQ(watch.on_probe_result(false, r.tun_ok, r.physical_ok), r.verdict) << name << " #" << i;
            EXPECT_EQ(watch.failures(), r.failures) << name << " #" << i;
        }
    }
}

// Two strikes, then traffic that is 30 s old at the third failure: forgiven, count 0. The next
// failures come at ages of 60, 90 and 120 s, so they count as 1, 2 and 3, and only the last rolls
// back.
TEST(TunHealthWatch, ForgivenFailureInTheMiddleStartsTheCountAgain)
{
    FakeClock clock{TunHealthWatch::Clock::time_point{} + 1h};
    TunHealthWatch watch(clock.fn());
    EXPECT_EQ(watch.on_probe_result(false, false, true), Verdict::periodic_strike);
    EXPECT_EQ(watch.on_probe_result(false, false, true), Verdict::periodic_strike);
    watch.record_traffic();
    clock.now += 30s;
    EXPECT_EQ(watch.on_probe_result(false, false, true), Verdict::periodic_forgiven);
    // Traffic stops: a full new series is needed.
    for (int i = 0; i < 2; ++i) {
        clock.now += 30s;
        EXPECT_EQ(watch.on_probe_result(false, false, true), Verdict::periodic_strike) << i;
    }
    clock.now += 30s;
    EXPECT_EQ(watch.on_probe_result(false, false, true), Verdict::periodic_roll_back);
}

TEST(TunHealthWatch, ResetForgetsTrafficAndFailures)
{
    FakeClock clock{TunHealthWatch::Clock::time_point{} + 1h};
    TunHealthWatch watch(clock.fn());
    watch.on_probe_result(false, false, true);
    watch.record_traffic();
    // Makes sure there is traffic to forget; otherwise the checks after reset would pass without
    // proving anything.
    ASSERT_TRUE(watch.traffic_within(1s));
    watch.reset();
    EXPECT_FALSE(watch.last_traffic().has_value());
    EXPECT_FALSE(watch.traffic_within(1h));
    EXPECT_EQ(watch.failures(), 0);
    // A completed start clears the series, but keeps the traffic time.
    watch.on_probe_result(false, false, true);
    watch.record_traffic();
    // Unlike reset, this leaves the traffic time alone, so a failure soon afterwards can still be
    // forgiven.
    watch.clear_failures();
    EXPECT_EQ(watch.failures(), 0);
    EXPECT_TRUE(watch.traffic_within(1s));
}

TEST(TunHealthWatch, FailureLineNamesThePhysicalPathWithACapital)
{
    EXPECT_EQ(TunHealthWatch::failure_log_line(true, "x: rc=7"),
              QString::fromUtf8("[TUN][联网验证] 失败 | physical_ok=True | x: rc=7"));
    // An empty detail keeps the last separator and its blank, so the line has the same fields
    // either way.
    EXPECT_EQ(TunHealthWatch::failure_log_line(false, ""),
              QString::fromUtf8("[TUN][联网验证] 失败 | physical_ok=False | "));
}
