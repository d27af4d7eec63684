/*
 * Checks how connections are spread over several network adapters, using adapters built in memory,
 * a hand-moved clock and a scripted blocked-domain tracker, so no socket is opened. A balancer
 * picks an adapter for a connection; the caller then reports connects, disconnects, successes,
 * time-outs and link failures by adapter name, and those reports decide who is skipped next. Tests
 * that hold for both strategies run through the common Balancer interface, while exact pick
 * sequences are checked for each strategy. The remaining tests cover sorting adapters into wired
 * and wireless groups and adding up the counts of several balancers.
 */
#include "proxy_worker/merged_balancer_view.h"
#include "proxy_worker/nic_grouping.h"
#include "proxy_worker/round_robin_balancer.h"
#include "proxy_worker/weighted_balancer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brinova {
namespace {

struct FakeClock {
    // Starts above zero so that "never happened" and "now" cannot be mixed up, and moves only when
    // a test adds to it.
    double now = 1000.0;
    MonotonicClock fn()
    {
        // The returned function reads this object at every call, so the clock must outlive the
        // balancer that received it. The tests declare the clock first for that reason.
        return [this] { return now; };
    }
};

class FakeTracker : public BlockedDomainQuery {
public:
    // Turning this off makes every answer false while the blocked map keeps its content.
    bool on = true;
    std::map<std::string, std::set<std::string>> blocked;  // nic -> domains
    std::vector<std::string> asked;                        // nic names, in order

    bool enabled() const override { return on; }
    bool is_blocked(const std::string& nic_name, const std::string& domain) override
    {
        // Like the real tracker, it has a lock of its own: balancers call it
        // under their own lock only.
        std::lock_guard lock(mutex);
        // Logged before the answer is worked out and regardless of the switch, so the tests can
        // prove that a balancer did not ask at all.
        asked.push_back(nic_name);
        auto it = blocked.find(nic_name);
        return on && it != blocked.end() && it->second.count(domain) != 0;
    }
    std::mutex mutex;
};

// Gives each adapter its own index and address. The index is raised before the address is made, so
// the first adapter has index 10 and address 10.0.0.11.
std::vector<SelectedNic> make_nics(const std::vector<std::string>& names)
{
    std::vector<SelectedNic> nics;
    int index = 10;
    for (const auto& name : names) {
        SelectedNic nic;
        nic.name = name;
        nic.index = index++;
        nic.ip = "10.0.0." + std::to_string(index);
        nics.push_back(nic);
    }
    return nics;
}

// Writes each pick as the adapter's name and a null pick as "-", so a run such as "XYZX" reads as
// a sequence. One-letter names keep it unambiguous.
std::string picks(const std::function<const SelectedNic*()>& pick, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) {
        const SelectedNic* nic = pick();
        out += nic ? nic->name : std::string("-");
    }
    return out;
}

TEST(Balancers, EmptyAdapterListIsRejectedWithItsMessage)
{
    try {
        // An empty list has to be refused at construction, because a picker with no adapters could
        // never return one. The message is compared in full, including which strategy raised it.
        RoundRobinBalancer b({});
        FAIL() << "accepted an empty list";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "RoundRobinBalancer 至少需要 1 张网卡，selected_nics 为空");
    }
    try {
        WeightedBalancer b({}, {});
        FAIL() << "accepted an empty list";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "WeightedBalancer 至少需要 1 张网卡");
    }
}

// Round robin: each case sets up cool-downs, blocked domains and exclusions,
// then makes a run of picks.
struct RoundRobinCase {
    const char* what;
    // Adapters in a link-failure cool-down from the start of the case. The clock does not move, so
    // they stay in it for every pick.
    std::set<std::string> cooling;
    std::set<std::string> blocked_for_domain;
    // Passed to the domain picker only. An excluded adapter is never returned, while a blocked or
    // cooling one still can be when nothing better is left.
    std::set<std::string> excluded;
    bool use_domain_picker;
    std::string expected;
};

TEST(RoundRobinBalancer, PicksFollowTheCursorAndPreferCleanAdapters)
{
    // The ranking these rows fix is clean first, then blocked but not cooling, then cooling. In
    // "only cooling left" X is excluded and Y and Z are cooling, so Y is returned although it is
    // blocked. A fallback pick leaves the cursor where it was, which is why those rows repeat one
    // letter.
    const RoundRobinCase cases[] = {
        {"plain rotation", {}, {}, {}, false, "XYZXYZX"},
        {"cooling adapter skipped", {"Y"}, {}, {}, false, "XZXZ"},
        {"all cooling: the one under the cursor, cursor stays", {"X", "Y", "Z"}, {}, {}, false, "XXXX"},
        {"domain picker without blocks", {}, {}, {}, true, "XYZX"},
        {"blocked adapter avoided", {}, {"X"}, {}, true, "YZYZ"},
        {"blocked everywhere: first clean-of-cooldown, cursor stays", {}, {"X", "Y", "Z"}, {}, true, "XXX"},
        {"blocked non-cooling preferred to a cooling one", {"Z"}, {"X", "Y"}, {}, true, "XXX"},
        {"only cooling left: cooling returned even if blocked", {"Y", "Z"}, {"Y"}, {"X"}, true, "YYY"},
        {"exclusion", {}, {}, {"X"}, true, "YZYZ"},
        {"everything excluded", {}, {}, {"X", "Y", "Z"}, true, "---"},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        FakeTracker tracker;
        for (const auto& name : c.blocked_for_domain)
            tracker.blocked[name].insert("example.com");
        // New objects for each row start the cursor at X again, and every expected string relies
        // on that.
        RoundRobinBalancer b(make_nics({"X", "Y", "Z"}), &tracker, clock.fn());
        for (const auto& name : c.cooling)
            b.mark_temporarily_unavailable(name);
        auto pick = [&]() -> const SelectedNic* {
            return c.use_domain_picker ? b.get_next_nic_for_domain("example.com", c.excluded) : b.get_next_nic();
        };
        // The length of the expected text decides how many picks are made, so a longer row simply
        // checks more of the sequence.
        EXPECT_EQ(picks(pick, static_cast<int>(c.expected.size())), c.expected) << c.what;
    }
}

TEST(RoundRobinBalancer, BothPickersShareOneCursorAndFailedDomainPicksLeaveItInPlace)
{
    FakeTracker tracker;
    RoundRobinBalancer b(make_nics({"X", "Y", "Z"}), &tracker);
    // The three calls alternate between the pickers and still go X, Y, Z. With a cursor for each
    // picker the second call would have returned X again.
    EXPECT_EQ(b.get_next_nic()->name, "X");
    EXPECT_EQ(b.get_next_nic_for_domain("a.test")->name, "Y");
    EXPECT_EQ(b.get_next_nic()->name, "Z");

    // Every adapter excluded: null, and the next pick starts where it would have.
    EXPECT_EQ(b.get_next_nic_for_domain("a.test", {"X", "Y", "Z"}), nullptr);
    EXPECT_EQ(b.get_next_nic()->name, "X");

    // Blocked on X only with the cursor at X: Y, then the next pick starts at Z.
    tracker.blocked["X"].insert("b.test");
    EXPECT_EQ(b.get_next_nic()->name, "Y");
    EXPECT_EQ(b.get_next_nic()->name, "Z");
    EXPECT_EQ(b.get_next_nic_for_domain("b.test")->name, "Y");
    EXPECT_EQ(b.get_next_nic()->name, "Z");
}

TEST(RoundRobinBalancer, TrackerIsAskedOnlyAboutCandidatesAndOnlyWhenItMatters)
{
    FakeClock clock;
    FakeTracker tracker;
    tracker.blocked["X"].insert("d.test");
    RoundRobinBalancer b(make_nics({"X", "Y", "Z", "W"}), &tracker, clock.fn());
    b.mark_temporarily_unavailable("Y");
    // Candidates are examined in cursor order and the search ends at the first clean one. Asking
    // about adapters that are out of the running anyway would cost a needless lock and lookup on
    // each connection.
    EXPECT_EQ(b.get_next_nic_for_domain("d.test", {"Z"})->name, "W");
    // X asked (blocked), Y cooling and Z excluded never asked, W asked and taken.
    EXPECT_EQ(tracker.asked, (std::vector<std::string>{"X", "W"}));

    tracker.asked.clear();
    // Without a domain there is nothing to look up, so this pick behaves like the plain one.
    b.get_next_nic_for_domain("");
    tracker.on = false;
    b.get_next_nic_for_domain("d.test");
    EXPECT_TRUE(tracker.asked.empty()) << "no domain or tracking off: is_blocked must not be called";
}

TEST(Balancers, CoolDownLastsFifteenSecondsAndEndsEarlyOnSuccess)
{
    using Factory = std::function<std::unique_ptr<Balancer>(FakeClock&)>;
    const std::pair<const char*, Factory> kinds[] = {
        {"round robin", [](FakeClock& c) { return std::make_unique<RoundRobinBalancer>(make_nics({"X", "Y"}), nullptr, c.fn()); }},
        {"weighted", [](FakeClock& c) { return std::make_unique<WeightedBalancer>(make_nics({"X", "Y"}), ScheduleWeights{}, nullptr, c.fn()); }},
    };
    for (const auto& [kind, make] : kinds) {
        FakeClock clock;
        auto b = make(clock);
        // Tells whether X comes up within n picks. The result is used without a null test because
        // nothing is excluded and a balancer then returns an adapter even if all are cooling.
        auto x_picked_in = [&](int n, bool domain_picker) {
            for (int i = 0; i < n; ++i) {
                const SelectedNic* nic = domain_picker ? b->get_next_nic_for_domain("t.test") : b->get_next_nic();
                if (nic->name == "X")
                    return true;
            }
            return false;
        };
        b->mark_temporarily_unavailable("X");
        // Both pickers must honour the cool-down, so each gets six picks, three times the number
        // of adapters.
        EXPECT_FALSE(x_picked_in(6, false)) << kind;
        EXPECT_FALSE(x_picked_in(6, true)) << kind;
        clock.now += LINK_FAILURE_COOLDOWN_SECONDS - 0.001;
        EXPECT_FALSE(x_picked_in(6, false)) << kind << ": still cooling just before the end";
        clock.now += 0.001;  // the end equals the clock: available again
        EXPECT_TRUE(x_picked_in(2, false)) << kind;

        // A new mark restarts the cool-down; a success ends it at once.
        b->mark_temporarily_unavailable("X");
        // The first of these marks is set at 1015 and would end at 1030; the second, at 1025, ends
        // at 1040. The picks at 1035 tell the two apart.
        clock.now += 10;
        b->mark_temporarily_unavailable("X");
        clock.now += 10;
        EXPECT_FALSE(x_picked_in(6, true)) << kind << ": the second mark restarted the 15 s";
        // Proof that the link works again overrides the remaining five seconds.
        b->on_connect_success("X");
        EXPECT_TRUE(x_picked_in(2, true)) << kind;
    }
}

TEST(Balancers, TimeOutsToSeveralTargetsWhileAnotherAdapterConnectsCoolTheSilentOne)
{
    // Each step: a time-out through X to a target, or a success through one adapter.
    struct Step {
        char kind;  // 't' time-out through X, 's' success through the named adapter
        // Holds a target domain for a time-out and an adapter name for a success, depending on the
        // kind.
        const char* what;
        bool cools;  // what note_connect_timeout answers (time-outs only)
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
        bool x_cooling_at_end;
    };
    // An adapter counts as silent after time-outs to three different targets while another adapter
    // connected in between. In the first row a.test, b.test and c.test time out and Y succeeds
    // twice among them, so the third time-out cools X. Repeating a.test adds nothing, and a
    // success through X clears both the targets and Y's earlier success.
    const Case cases[] = {
        {"three targets, Y connects meanwhile",
         {{'t', "a.test", false}, {'s', "Y", false}, {'t', "b.test", false}, {'s', "Y", false}, {'t', "c.test", true}},
         true},
        {"one target that keeps timing out is a blocked-domain matter",
         {{'s', "Y", false}, {'t', "a.test", false}, {'t', "a.test", false}, {'t', "a.test", false}, {'t', "a.test", false}},
         false},
        {"every adapter times out: the far end's trouble, nobody cools",
         {{'t', "a.test", false}, {'t', "b.test", false}, {'t', "c.test", false}}, false},
        {"Y's success before the time-outs began does not count",
         {{'s', "Y", false}, {'t', "a.test", false}, {'t', "b.test", false}, {'t', "c.test", false}}, false},
        {"a success through X starts the count again",
         {{'s', "Y", false}, {'t', "a.test", false}, {'t', "b.test", false}, {'s', "X", false}, {'t', "c.test", false},
          {'s', "Y", false}, {'t', "d.test", false}},
         false},
        {"once silent, every further time-out cools again",
         {{'t', "a.test", false}, {'s', "Y", false}, {'t', "b.test", false}, {'t', "c.test", true},
          {'t', "a.test", true}},
         true},
    };
    using Factory = std::function<std::unique_ptr<Balancer>(FakeClock&)>;
    const std::pair<const char*, Factory> kinds[] = {
        {"round robin", [](FakeClock& c) { return std::make_unique<RoundRobinBalancer>(make_nics({"X", "Y"}), nullptr, c.fn()); }},
        {"weighted", [](FakeClock& c) { return std::make_unique<WeightedBalancer>(make_nics({"X", "Y"}), ScheduleWeights{}, nullptr, c.fn()); }},
    };
    for (const auto& [kind, make] : kinds) {
        for (const auto& c : cases) {
            FakeClock clock;
            auto b = make(clock);
            for (const auto& step : c.steps) {
                // The clock moves before each step, so the first one happens at 1006 and a success
                // and a time-out never share a reading.
                clock.now += 6.0;  // one connect time limit per step
                if (step.kind == 's')
                    b->on_connect_success(step.what);
                else
                    EXPECT_EQ(b->note_connect_timeout("X", step.what) > 0.0, step.cools)
                        << kind << ": " << c.label << " at " << step.what;
            }
            // With two adapters, four picks are enough to show whether X takes part. The pick
            // stands to the left of the || so that it is made in every round; the other way round,
            // the first hit would skip the remaining picks and leave the balancer in a different
            // state.
            auto x_picked_in_four = [&] {
                bool x_picked = false;
                for (int i = 0; i < 4; ++i)
                    x_picked = b->get_next_nic()->name == "X" || x_picked;
                return x_picked;
            };
            // The clock has not moved since the last step, so a cool-down set by that step is
            // still running in full.
            EXPECT_EQ(!x_picked_in_four(), c.x_cooling_at_end) << kind << ": " << c.label;
            // The ordinary cool-down: over after its 15 s.
            clock.now += LINK_FAILURE_COOLDOWN_SECONDS;
            EXPECT_TRUE(x_picked_in_four()) << kind << ": " << c.label;
        }
    }
}

TEST(Balancers, AnAdapterThatKeepsFailingCoolsDownLongerUntilItSucceeds)
{
    using Factory = std::function<std::unique_ptr<Balancer>(FakeClock&)>;
    const std::pair<const char*, Factory> kinds[] = {
        {"round robin",
         [](FakeClock& c) {
             return std::make_unique<RoundRobinBalancer>(make_nics({"X", "Y"}), nullptr, c.fn());
         }},
        {"weighted",
         [](FakeClock& c) {
             return std::make_unique<WeightedBalancer>(make_nics({"X", "Y"}), ScheduleWeights{}, nullptr, c.fn());
         }},
    };
    for (const auto& [kind, make] : kinds) {
        FakeClock clock;
        auto b = make(clock);
        auto x_picked_in_four = [&] {
            bool x_picked = false;
            for (int i = 0; i < 4; ++i)
                x_picked = b->get_next_nic()->name == "X" || x_picked;
            return x_picked;
        };
        // Each round: X is given its next chance once its cool-down is over, and fails again.
        for (const double expected : {15.0, 30.0, 60.0, 120.0, 240.0, 300.0, 300.0}) {
            // Returns the length of the cool-down it just set, which the test uses to move the
            // clock to the edge of that cool-down.
            EXPECT_EQ(b->note_reached_elsewhere("X"), expected) << kind;
            clock.now += expected - 1.0;
            EXPECT_FALSE(x_picked_in_four()) << kind << ": " << expected << " s cool-down, 1 s before its end";
            clock.now += 1.0;
            // Being picked again does not reset the length. Only a reported success does, and none
            // is reported inside this loop, so the next round is longer.
            EXPECT_TRUE(x_picked_in_four()) << kind << ": " << expected << " s cool-down, at its end";
        }
        // A stalled connect that began before the cool-down only restarts it.
        EXPECT_EQ(b->note_reached_elsewhere("X"), 300.0) << kind;
        clock.now += 10.0;
        EXPECT_EQ(b->note_reached_elsewhere("X"), 300.0) << kind;
        // A success through X starts over.
        b->on_connect_success("X");
        // The success ends the running 300 s cool-down at once and also forgets how long it had
        // grown.
        EXPECT_TRUE(x_picked_in_four()) << kind;
        EXPECT_EQ(b->note_reached_elsewhere("X"), SILENT_COOLDOWN_FIRST_SECONDS) << kind;
        // Three silent targets lengthen the same cool-down.
        clock.now += SILENT_COOLDOWN_FIRST_SECONDS;
        // Needed for the time-outs below to count against X. It carries the same clock reading as
        // they do and is still accepted.
        b->on_connect_success("Y");
        EXPECT_EQ(b->note_connect_timeout("X", "a.test"), 0.0) << kind;
        EXPECT_EQ(b->note_connect_timeout("X", "b.test"), 0.0) << kind;
        // 30 and not 15: the failure noted just before had already used the first length, and both
        // kinds of report climb the same ladder.
        EXPECT_EQ(b->note_connect_timeout("X", "c.test"), 30.0) << kind;
        // A link failure keeps its own fixed cool-down.
        b->on_connect_success("X");
        // Link failures stay outside that ladder, so X is back after the plain 15 s whatever
        // happened to it earlier.
        b->mark_temporarily_unavailable("X");
        clock.now += LINK_FAILURE_COOLDOWN_SECONDS;
        EXPECT_TRUE(x_picked_in_four()) << kind;
    }
}

TEST(Balancers, CountsAreTheCallersBookkeepingAndNeverNegative)
{
    std::vector<std::unique_ptr<Balancer>> kinds;
    kinds.push_back(std::make_unique<RoundRobinBalancer>(make_nics({"X", "Y"})));
    // The weight steers the picks only. The counts expected below are the same for both
    // strategies.
    kinds.push_back(std::make_unique<WeightedBalancer>(make_nics({"X", "Y"}), ScheduleWeights{{"X", 3}}));
    for (auto& b : kinds) {
        b->get_next_nic();
        b->get_next_nic_for_domain("a.test");
        EXPECT_EQ(b->active_connections(), (ConnectionCounts{{"X", 0}, {"Y", 0}})) << "a pick counts nothing";
        b->on_connect("X");
        b->on_connect("X");
        b->on_disconnect("Y");      // already 0
        b->on_disconnect("ghost");  // unknown: no entry made
        // A value taken at this moment; the later calls must not change it. X was counted up
        // twice, Y's disconnect at zero stayed at zero, and the unknown "ghost" left no entry.
        const ConnectionCounts snapshot = b->active_connections();
        b->on_connect("new");  // unknown: entry made with 1
        b->on_disconnect("X");
        EXPECT_EQ(snapshot, (ConnectionCounts{{"X", 2}, {"Y", 0}}));
        EXPECT_EQ(b->active_connections(), (ConnectionCounts{{"X", 1}, {"Y", 0}, {"new", 1}}));
    }
}

// Over every whole cycle (as many picks as the weights add up to) each adapter
// gets exactly its weight, and the picks are spread rather than bunched.
TEST(WeightedBalancer, SharesFollowTheWeightsExactlyOverEachCycle)
{
    // The fixed seed makes a failing weight set come up again on the next run with the same
    // standard library.
    std::mt19937 rng(20261217);
    // The hand-picked sets cover equal weights, a pair that differs a hundredfold and a mixed
    // group, including sums whose weights share no common factor.
    std::vector<std::vector<int>> weight_sets = {{1, 1, 1}, {100, 100}, {5, 1, 1}, {2, 1}, {1, 100}, {100, 1, 37, 64}};
    for (int i = 0; i < 6; ++i) {
        std::uniform_int_distribution<int> count(2, 5), weight(1, 100);
        std::vector<int> w(count(rng));
        for (auto& v : w)
            v = weight(rng);
        weight_sets.push_back(w);
    }
    for (const auto& weights : weight_sets) {
        std::vector<std::string> names;
        ScheduleWeights limits;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            names.push_back("nic" + std::to_string(i));
            // Names are unique, so each adapter finds its own weight in the map.
            limits[names.back()] = weights[i];
        }
        WeightedBalancer b(make_nics(names), limits);
        const int cycle = std::accumulate(weights.begin(), weights.end(), 0);
        // Later rounds show that the balancer is back in its starting state after a full cycle;
        // any drift would shift a share in the second or third.
        for (int round = 0; round < 3; ++round) {
            std::map<std::string, int> got;
            std::map<std::string, int> longest_run;
            std::string last;
            int run = 0;
            for (int i = 0; i < cycle; ++i) {
                const std::string name = b.get_next_nic()->name;
                ++got[name];
                // The last name is reset for each round, so a run that crosses from one round into
                // the next is not measured as one.
                run = name == last ? run + 1 : 1;
                last = name;
                longest_run[name] = std::max(longest_run[name], run);
            }
            for (std::size_t i = 0; i < weights.size(); ++i) {
                EXPECT_EQ(got[names[i]], weights[i]) << "weight set of size " << weights.size() << ", adapter " << i;
                // Smoothness: a run of one adapter never exceeds its share of the
                // gaps between the others' picks (rounded up) plus one.
                const int others = cycle - weights[i];
                // For weights 5, 1 and 1 the others have 2 picks between them, so the bound is (5
                // + 2 - 1) / 2 + 1 = 4 in whole numbers. The test for zero avoids a division by
                // zero if an adapter were alone.
                const int bound = others == 0 ? cycle : (weights[i] + others - 1) / others + 1;
                EXPECT_LE(longest_run[names[i]], bound) << "adapter " << i << " bunched";
            }
        }
    }
}

TEST(WeightedBalancer, KnownSequencesAndWeightNormalisation)
{
    struct Case {
        const char* what;
        ScheduleWeights weights;
        std::string expected;
    };
    // The strings can be worked out by hand: each pick adds every weight to its adapter's running
    // value, takes the highest, the earlier one on a tie, and subtracts the sum of the weights
    // from it. With 2:1:1 the values after each pick are -2,1,1 then 0,-2,2 then 2,-1,-1 then
    // 0,0,0, which gives X, Y, Z, X and starts over.
    const Case cases[] = {
        {"5:1:1", {{"X", 5}, {"Y", 1}, {"Z", 1}}, "XXYXZXXXXYXZXX"},
        {"2:1:1 with Z missing", {{"X", 2}, {"Y", 1}}, "XYZXXYZX"},
        {"equal weights rotate like round robin", {}, "XYZXYZ"},
        {"zero and negative weights count as 1", {{"X", 0}, {"Y", -4}, {"Z", 1}}, "XYZXYZ"},
    };
    for (const auto& c : cases) {
        WeightedBalancer b(make_nics({"X", "Y", "Z"}), c.weights);
        EXPECT_EQ(picks([&] { return b.get_next_nic(); }, static_cast<int>(c.expected.size())), c.expected) << c.what;
    }
    // Weights below 1 are raised to 1 so that an adapter is never starved, and large ones are
    // kept: 250 is not cut to 100.
    WeightedBalancer b(make_nics({"X", "Y"}), {{"X", 0}, {"Y", 250}});
    EXPECT_EQ(b.weight_of("X"), 1);
    EXPECT_EQ(b.weight_of("Y"), 250);
}

TEST(WeightedBalancer, AvoidedAdaptersKeepTheirPlaceAndBlockedOnesFallBack)
{
    // X 3 : Y 1. X cools for two picks (Y, Y, and Y's state is untouched by
    // being the only candidate), then the sequence resumes.
    {
        FakeClock clock;
        WeightedBalancer b(make_nics({"X", "Y"}), {{"X", 3}, {"Y", 1}}, nullptr, clock.fn());
        EXPECT_EQ(b.get_next_nic()->name, "X");
        b.mark_temporarily_unavailable("X");
        EXPECT_EQ(picks([&] { return b.get_next_nic(); }, 2), "YY");
        b.on_connect_success("X");
        // Worked through with 3:1, the first pick leaves X at -1 and Y at 1, and the two lone Y
        // picks change nothing. Resuming gives 2 and 2, a tie X wins, then 1 and 3 for Y, then 4
        // and 0, then 3 and 1 for X.
        EXPECT_EQ(picks([&] { return b.get_next_nic(); }, 4), "XYXX");
    }
    // Blocked on X only: the others share the picks, X's state stays put.
    {
        FakeTracker tracker;
        tracker.blocked["X"].insert("blocked.test");
        WeightedBalancer b(make_nics({"X", "Y", "Z"}), {{"X", 5}, {"Y", 1}, {"Z", 1}}, &tracker);
        EXPECT_EQ(picks([&] { return b.get_next_nic_for_domain("blocked.test"); }, 4), "YZYZ");
        // X was passed over four times without collecting credit for it. Its first pick comes
        // simply from having the highest weight.
        EXPECT_EQ(b.get_next_nic()->name, "X");
    }
    // Blocked everywhere: still an adapter, never null; excluded: null.
    {
        FakeTracker tracker;
        for (auto n : {"X", "Y"})
            tracker.blocked[n].insert("all.test");
        WeightedBalancer b(make_nics({"X", "Y"}), {});
        WeightedBalancer tracked(make_nics({"X", "Y"}), {}, &tracker);
        EXPECT_NE(tracked.get_next_nic_for_domain("all.test"), nullptr);
        EXPECT_EQ(tracked.get_next_nic_for_domain("all.test", {"X", "Y"}), nullptr);
        // Exclusion is absolute and a block is only a preference, so the blocked Y is returned
        // once X is excluded, while excluding both leaves nothing.
        EXPECT_EQ(tracked.get_next_nic_for_domain("all.test", {"X"})->name, "Y");
    }
    // All non-excluded adapters cooling: the unblocked cooling adapter wins.
    {
        FakeClock clock;
        FakeTracker tracker;
        tracker.blocked["Y"].insert("c.test");
        // Y gets a weight of 50 so that only the block can explain why Z wins every pick. X would
        // be the best choice but is excluded.
        WeightedBalancer b(make_nics({"X", "Y", "Z"}), {{"Y", 50}}, &tracker, clock.fn());
        b.mark_temporarily_unavailable("Y");
        b.mark_temporarily_unavailable("Z");
        EXPECT_EQ(picks([&] { return b.get_next_nic_for_domain("c.test", {"X"}); }, 3), "ZZZ");
    }
}

TEST(Balancers, ConcurrentPicksAndCountsFromManyThreadsStayConsistent)
{
    // Both balancers share one tracker, so its lock is taken from inside two different balancer
    // locks at the same time. Calling back into a balancer from there could deadlock.
    FakeTracker tracker;
    tracker.blocked["B"].insert("x.test");
    RoundRobinBalancer rr(make_nics({"A", "B", "C"}), &tracker);
    WeightedBalancer wb(make_nics({"A", "B", "C"}), {{"A", 7}}, &tracker);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                for (Balancer* b : {static_cast<Balancer*>(&rr), static_cast<Balancer*>(&wb)}) {
                    const SelectedNic* nic = b->get_next_nic_for_domain("x.test");
                    // Each connect is paired with a disconnect on the same adapter, so a lost
                    // update under contention would leave a count other than zero at the end.
                    b->on_connect(nic->name);
                    b->on_disconnect(nic->name);
                }
        });
    for (auto& t : threads)
        t.join();
    for (Balancer* b : {static_cast<Balancer*>(&rr), static_cast<Balancer*>(&wb)})
        EXPECT_EQ(b->active_connections(), (ConnectionCounts{{"A", 0}, {"B", 0}, {"C", 0}}));
}

TEST(NicGrouping, ClassifiesByTypeFirstThenByName)
{
    struct Case {
        const char* name;
        int iftype;
        bool is_ppp;
        bool wireless;
    };
    // An iftype of 0 gives no information, so those rows are decided by the name, in any letter
    // case and also in Chinese. The PPP flag and the PPP type both mean wired, whatever else the
    // adapter claims.
    const Case cases[] = {
        {"WLAN", 23, false, false},         // PPP type beats a wireless name
        {"Ethernet 3", 71, true, false},    // PPP flag beats the wireless type
        {"Wi-Fi 2", 6, false, false},       // Ethernet type beats the name
        {"Ethernet 3", 71, false, true},
        {"无线网络连接", 0, false, true},
        {"My WIRELESS link", 0, false, true},
        {"wifi", 0, false, true},
        {"Tunnel", 0, false, false},        // unknown goes to the wired group
        {"", 0, false, false},
    };
    std::vector<SelectedNic> nics;
    for (const auto& c : cases) {
        SelectedNic nic;
        nic.name = c.name;
        nic.iftype = c.iftype;
        nic.is_ppp = c.is_ppp;
        nics.push_back(nic);
        EXPECT_EQ(is_wireless_nic(nic), c.wireless) << c.name << " type " << c.iftype;
    }
    const auto [wired, wifi] = classify_nics(nics);
    // The two sizes add up to the input size, so no adapter is lost and none lands in both groups.
    EXPECT_EQ(wired.size() + wifi.size(), nics.size());
    // Input order is kept within each group.
    std::vector<std::string> expected_wired, got_wired;
    // The expected list comes from the same table, so a new row is covered here without further
    // changes.
    for (const auto& c : cases)
        if (!c.wireless)
            expected_wired.push_back(c.name);
    for (const auto& n : wired)
        got_wired.push_back(n.name);
    EXPECT_EQ(got_wired, expected_wired);
    EXPECT_TRUE(classify_nics({}).first.empty());
}

TEST(MergedBalancerView, SumsTheChannelBalancersCounts)
{
    auto a = std::make_shared<RoundRobinBalancer>(make_nics({"A", "B"}));
    // Adapter A belongs to both balancers, which is the case the view exists for: the same card
    // serving two channels.
    auto b = std::make_shared<WeightedBalancer>(make_nics({"A", "C"}), ScheduleWeights{});
    for (int i = 0; i < 2; ++i)
        a->on_connect("A");
    a->on_connect("B");
    for (int i = 0; i < 3; ++i)
        b->on_connect("A");
    MergedBalancerView view({a, b});
    // A is 2 from one balancer plus 3 from the other. C appears with 0 because a balancer lists
    // its adapters before their first connection.
    EXPECT_EQ(view.active_connections(), (ConnectionCounts{{"A", 5}, {"B", 1}, {"C", 0}}));
    a->on_disconnect("A");
    EXPECT_EQ(view.active_connections().at("A"), 4) << "the view reads live counts";
    // A view over no balancers gives an empty map and does not fail.
    EXPECT_TRUE(MergedBalancerView({}).active_connections().empty());
}

}  // namespace
}  // namespace brinova
