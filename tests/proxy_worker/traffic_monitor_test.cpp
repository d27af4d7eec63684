/*
 * Tests how byte counters become a traffic report, from the arithmetic up to the running monitor.
 * build_traffic_payload is given two snapshots and the connection counts and is checked for rates,
 * totals and key order. The monitor itself runs on an io_context in real time, is stopped through
 * a cancellation signal, and hands its reports to a callback that collects them. Its timing
 * matters: it reads at the start and then once a second, and a report needs two good readings in a
 * row, so the run lengths end between ticks.
 */
#include "proxy_worker/traffic_monitor.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

using namespace brinova;
using platform::InterfaceCounters;

namespace {

SelectedNic nic(const std::string& name, int index)
{
    SelectedNic n;
    n.name = name;
    n.index = index;
    n.if_index = 900U + static_cast<unsigned>(index);  // never reported
    return n;
}

}  // namespace

// The rates are bytes over 1048576, rounded to two decimals, for a tick of one second. The first
// counter of a pair is down, the second up.
TEST(TrafficMonitor, OneTickFromTwoSnapshots)
{
    const std::vector<SelectedNic> nics = {nic("eth0", 3), nic("wlan0", 7), nic("ppp0", 9)};
    struct Case {
        const char* what;
        // An adapter with nullopt has no counters in that snapshot and shows 0.0.
        CounterSnapshot last;
        CounterSnapshot now;
        std::map<std::string, int> active;
        std::vector<double> down;  // per adapter, in order
        std::vector<double> up;
        std::vector<int> conns;
        double total_down;
        int total_conns;
    };
    using C = InterfaceCounters;
    // In the first case 1000000 bytes give 0.9537, shown as 0.95, and with 3.0 from wlan0 the
    // total is 3.95; the 40 connections of "other" belong to no listed adapter and are left out.
    // In the second, 4194 bytes are 0.004 and show as 0.0, but three of them make 0.012, so the
    // total is 0.01. In the third, a plain unsigned subtraction would wrap to a huge rate.
    const std::vector<Case> cases = {
        {"plain deltas",
         {{"eth0", C{0, 0}}, {"wlan0", C{100, 100}}, {"ppp0", std::nullopt}},
         {{"eth0", C{1000000, 3145728}}, {"wlan0", C{100 + 3145728, 100}}, {"ppp0", std::nullopt}},
         {{"eth0", 2}, {"wlan0", 1}, {"other", 40}},
         {0.95, 3.0, 0.0},
         {3.0, 0.0, 0.0},
         {2, 1, 0},
         3.95,
         3},
        {"small deltas add up before rounding",
         {{"eth0", C{0, 0}}, {"wlan0", C{0, 0}}, {"ppp0", C{0, 0}}},
         {{"eth0", C{4194, 0}}, {"wlan0", C{4194, 0}}, {"ppp0", C{4194, 0}}},
         {},
         {0.0, 0.0, 0.0},
         {0.0, 0.0, 0.0},
         {0, 0, 0},
         0.01,
         0},
        {"a counter that went down shows nothing",
         {{"eth0", C{5000000, 5000000}}, {"wlan0", C{0, 0}}, {"ppp0", C{0, 0}}},
         {{"eth0", C{10, 10}}, {"wlan0", C{0, 0}}, {"ppp0", C{0, 0}}},
         {},
         {0.0, 0.0, 0.0},
         {0.0, 0.0, 0.0},
         {0, 0, 0},
         0.0,
         0},
        {"counters that reappear show nothing for that tick",
         {{"eth0", std::nullopt}, {"wlan0", C{0, 0}}, {"ppp0", C{0, 0}}},
         {{"eth0", C{900000000, 900000000}}, {"wlan0", C{0, 0}}, {"ppp0", C{0, 0}}},
         {},
         {0.0, 0.0, 0.0},
         {0.0, 0.0, 0.0},
         {0, 0, 0},
         0.0,
         0},
    };
    for (const auto& c : cases) {
        const auto p = build_traffic_payload(nics, c.last, c.now, c.active);
        // Has to stop the test on a mismatch, because the loop below indexes by the size of nics.
        ASSERT_EQ(p.adapters.size(), nics.size()) << c.what;
        for (std::size_t i = 0; i < nics.size(); ++i) {
            EXPECT_EQ(p.adapters[i].name, nics[i].name) << c.what;
            EXPECT_EQ(p.adapters[i].index, nics[i].index) << c.what;
            EXPECT_DOUBLE_EQ(p.adapters[i].down_mbps, c.down[i]) << c.what << " " << i;
            EXPECT_DOUBLE_EQ(p.adapters[i].up_mbps, c.up[i]) << c.what << " " << i;
            EXPECT_EQ(p.adapters[i].connections, c.conns[i]) << c.what << " " << i;
        }
        EXPECT_DOUBLE_EQ(p.total_down_mbps, c.total_down) << c.what;
        EXPECT_EQ(p.total_connections, c.total_conns) << c.what;
    }
}

TEST(TrafficMonitor, PayloadKeysKeepTheAdapterOrderWithTotalsLast)
{
    // Neither the names nor the indexes are in ascending order, so a report sorted by either would
    // fail. The comparison is on the dumped text, since comparing parsed objects could hide the
    // order.
    const std::vector<SelectedNic> nics = {nic("zeta", 2), nic("alpha", 1)};
    const auto p = build_traffic_payload(nics, {}, {}, {{"zeta", 4}});
    EXPECT_EQ(p.to_json().dump(),
              R"({"zeta":{"index":2,"down_mbps":0.0,"up_mbps":0.0,"connections":4},)"
              R"("alpha":{"index":1,"down_mbps":0.0,"up_mbps":0.0,"connections":0},)"
              R"("_total":{"down_mbps":0.0,"up_mbps":0.0,"connections":4}})");
}

TEST(TrafficMonitor, RunsOnceASecondAndOutlivesFailingQueries)
{
    // A fake counter source at the OS interface: eth0 grows by 1 MiB a reading;
    // the first and the fourth reading fail (out of descriptors, say).
    int readings = 0;
    // The count is raised before the failure check, so a failed reading still moves the counter
    // on. A rate taken from reading 3 to 5 would therefore show 2.0 and not 1.0.
    CounterReader reader = [&](platform::InterfaceCounterTable& t) -> std::error_code {
        ++readings;
        if (readings == 1 || readings == 4)
            return std::make_error_code(std::errc::too_many_files_open);
        t["eth0"] = {static_cast<std::uint64_t>(readings) * 1048576U, 0};
        return {};
    };
    std::vector<TrafficPayload> seen;
    std::exception_ptr ended;
    bool finished = false;
    asio::io_context io;
    asio::cancellation_signal stop;
    // The slot ties stop to the coroutine, and the handler records that it ended and with what
    // exception, if it had one.
    asio::co_spawn(io,
                   run_traffic_monitor({nic("eth0", 1)}, [] { return std::map<std::string, int>{{"eth0", 5}}; },
                                       [&](const TrafficPayload& p) { seen.push_back(p); }, reader),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                       ended = e;
                       finished = true;
                   }));
    // Readings fall at about 0, 1, 2, 3, 4 and 5 seconds, which makes six; the half second keeps
    // the end clear of the next tick.
    io.run_for(std::chrono::milliseconds(5500));
    EXPECT_FALSE(finished) << "a failed reading ended the monitor";
    stop.emit(asio::cancellation_type::terminal);
    // emit only asks for the stop; the loop has to run again for the coroutine to end and the
    // handler to be called.
    io.run_for(std::chrono::seconds(1));
    EXPECT_TRUE(finished);
    // Being cancelled is a normal end for the monitor and must not come out as an exception.
    EXPECT_FALSE(ended);
    // Readings 2..6: a report after 3 and after 6; none spans a failed reading.
    EXPECT_EQ(readings, 6);
    ASSERT_EQ(seen.size(), 2U);
    for (const auto& p : seen) {
        EXPECT_DOUBLE_EQ(p.adapters[0].down_mbps, 1.0);
        EXPECT_EQ(p.adapters[0].connections, 5);
    }
}

TEST(TrafficMonitor, KeepsReportingWhileTheProcessIsOutOfDescriptors)
{
    std::vector<TrafficPayload> seen;
    asio::io_context io;
    asio::cancellation_signal stop;
    bool finished = false;
    // No reader is passed, so the real counters are used, and the empty connection source must not
    // keep a report from coming.
    asio::co_spawn(io, run_traffic_monitor({nic("lo", 1)}, {}, [&](const TrafficPayload& p) { seen.push_back(p); }),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { finished = true; }));
    // Readings at 0 and 1 second make one report.
    io.run_for(std::chrono::milliseconds(1300));
    ASSERT_EQ(seen.size(), 1U) << "the monitor reads the real counters";

    // Every descriptor the (lowered) limit allows is taken.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Only the soft limit goes down, so it can be raised again below, and at most 512 descriptors
    // have to be filled.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    // The first descriptor is stored before dup runs, so front() has something to return. The loop
    // ends at the first failure.
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::dup(taken.front()))
        taken.push_back(fd);
    // Saved at once, because later calls may change errno.
    const int exhausted = errno;
    // Brings the total to 3.5 seconds, so the ticks at 2 and 3 happen with no descriptor free.
    io.run_for(std::chrono::milliseconds(2200));
    // The descriptors and the limit are given back before anything is checked, so that a failure
    // can be reported and later tests are not starved.
    for (const int fd : taken)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Shows that the loop above ended because the table was full and not for another reason.
    EXPECT_EQ(exhausted, EMFILE);
    EXPECT_EQ(seen.size(), 3U) << "a tick was skipped for want of a descriptor";

    stop.emit(asio::cancellation_type::terminal);
    io.run_for(std::chrono::seconds(1));
    EXPECT_TRUE(finished);
}

TEST(TrafficMonitor, RealCountersOfTheLoopbackAdapterAreRead)
{
    platform::InterfaceCounterTable table;
    // An error_code is false on success.
    ASSERT_FALSE(platform::read_interface_counters(table));
    ASSERT_TRUE(table.count("lo"));
    const auto snap = take_counter_snapshot({nic("lo", 1), nic("no-such-adapter", 2)}, platform::read_interface_counters);
    EXPECT_TRUE(snap.at("lo").has_value());
    // at() would throw for an absent key, so an adapter without counters must still have its
    // entry, holding nullopt.
    EXPECT_FALSE(snap.at("no-such-adapter").has_value());
}
