/*
 * Turns cumulative interface byte counters into a traffic report per tick. Each tick takes a
 * snapshot of the selected adapters, subtracts the previous one, adds the connection counts and
 * hands the payload to a callback. The previous snapshot is shared between the tick and the
 * failure handler, which drops it so that the next good reading starts afresh.
 */
#include "proxy_worker/traffic_monitor.h"

#include "utils/engine_runtime.h"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace brinova {
namespace {

constexpr double MEGABYTE = 1024.0 * 1024.0;

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// Bytes moved in one tick; nothing when either reading is missing or the counter went down.
double delta_megabytes(const CounterSnapshot& last, const CounterSnapshot& now, const std::string& name,
                       std::uint64_t platform::InterfaceCounters::*field)
{
    // The member pointer picks the received or sent counter, so one function serves both
    // directions.
    const auto a = last.find(name);
    const auto b = now.find(name);
    if (a == last.end() || b == now.end() || !a->second || !b->second)
        return 0.0;
    const auto before = (*a->second).*field;
    const auto after = (*b->second).*field;
    // The counters are unsigned: without this test, a counter that restarted at a lower value
    // would wrap to an enormous difference.
    if (after <= before)
        return 0.0;
    return static_cast<double>(after - before) / MEGABYTE;
}

}  // namespace

// The ordered JSON type keeps insertion order, so adapters appear as selected and the totals come
// last.
nlohmann::ordered_json TrafficPayload::to_json() const
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& e : adapters) {
        j[e.name] = {{"index", e.index}, {"down_mbps", e.down_mbps}, {"up_mbps", e.up_mbps},
                     {"connections", e.connections}};
    }
    j["_total"] = {{"down_mbps", total_down_mbps}, {"up_mbps", total_up_mbps}, {"connections", total_connections}};
    return j;
}

CounterSnapshot take_counter_snapshot(const std::vector<SelectedNic>& nics, const CounterReader& reader)
{
    platform::InterfaceCounterTable table;
    if (const auto ec = reader(table))
        throw std::system_error(ec, "adapter counters");
    CounterSnapshot snap;
    for (const auto& nic : nics) {
        const auto it = table.find(nic.name);
        // Absence is kept apart from zero. An adapter that reappears with a large counter would
        // otherwise show all of it as one tick's traffic.
        snap[nic.name] = it == table.end() ? std::nullopt : std::optional(it->second);
    }
    return snap;
}

TrafficPayload build_traffic_payload(const std::vector<SelectedNic>& nics, const CounterSnapshot& last,
                                     const CounterSnapshot& now, const std::map<std::string, int>& active)
{
    TrafficPayload p;
    double total_down = 0.0;
    double total_up = 0.0;
    for (const auto& nic : nics) {
        const double down = delta_megabytes(last, now, nic.name, &platform::InterfaceCounters::rx_bytes);
        const double up = delta_megabytes(last, now, nic.name, &platform::InterfaceCounters::tx_bytes);
        const auto conn_it = active.find(nic.name);
        const int conn = conn_it == active.end() ? 0 : conn_it->second;
        p.adapters.push_back({nic.name, nic.index, round2(down), round2(up), conn});
        // Totals add the unrounded values. Two adapters at 0.004 each show 0.0, while the total
        // shows 0.01.
        total_down += down;
        total_up += up;
        p.total_connections += conn;
    }
    p.total_down_mbps = round2(total_down);
    p.total_up_mbps = round2(total_up);
    return p;
}

asio::awaitable<void> run_traffic_monitor(std::vector<SelectedNic> nics, ActiveConnectionsReader active_connections,
                                          std::function<void(const TrafficPayload&)> deliver, CounterReader reader)
{
    if (!reader) {
        // The reader is copied into the tick below; the shared pointer makes those copies use one
        // open source.
        auto source = std::make_shared<platform::InterfaceCounterSource>();
        reader = [source](platform::InterfaceCounterTable& table) { return source->read(table); };
    }
    // The reading before the next tick's; none after a failed reading (out of
    // descriptors for a moment, say), so that no tick reports two seconds' bytes.
    auto last = std::make_shared<std::optional<CounterSnapshot>>();
    // A failure here only leaves `last` empty. The first successful tick then stores its reading
    // and delivers nothing.
    try {
        *last = take_counter_snapshot(nics, reader);
    } catch (const std::exception&) {
    }
    // Named: g++ 12 destroys a callable temporary inside a co_await expression twice.
    const std::function<void()> tick = [=] {
        // If this throws, the rest of the tick is skipped and `last` still holds the older reading
        // until the failure handler clears it.
        CounterSnapshot now = take_counter_snapshot(nics, reader);
        if (*last)
            deliver(build_traffic_payload(nics, **last, now,
                                          active_connections ? active_connections() : std::map<std::string, int>{}));
        *last = std::move(now);
    };
    const std::function<void(std::exception_ptr)> forget_last = [last](std::exception_ptr) { last->reset(); };
    // The one-second period is what makes megabytes per tick a rate per second. Nothing divides by
    // elapsed time, so another period would need scaling in the payload.
    co_await run_periodically(std::chrono::seconds(1), tick, forget_last);
}

}  // namespace brinova
