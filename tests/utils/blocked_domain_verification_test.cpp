// Verification of reported connect failures, over a scripted probe: which tests
// run, through which adapters, what is logged and what is stored.
#include "utils/blocked_domain_tracker.h"

#include "support/blocking_runner.h"
#include "support/leak_probe.h"
#include "utils/engine_runtime.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#undef emit  // Qt's keyword; asio's cancellation_signal::emit is used below

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <QDeadlineTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace fs = std::filesystem;
using brinova::BlockedDomainListing;
using brinova::BlockedDomainTracker;
using brinova::SelectedNic;

namespace {

// An engine loop as the tracker sees it: tasks run on a plain io_context, and
// cancel_all() does what an engine's teardown does to them.
class TestLoop : public brinova::TaskSpawner {
public:
    asio::any_io_executor executor() override { return context->get_executor(); }
    void spawn(asio::awaitable<void> task) override
    {
        // The slot bound below refers to this signal, so the signal has to outlive the task;
        // cancel_signals keeps it. As one is added per spawn, the tests also use the size of that
        // vector to count how many verifications were started.
        auto signal = std::make_shared<asio::cancellation_signal>();
        cancel_signals.push_back(signal);
        // The task does not run inside this call but once the context is run, so a test sees just
        // the report line straight after reporting. The handler counts the end of a task however
        // it came about and discards the exception.
        asio::co_spawn(*context, std::move(task),
                       asio::bind_cancellation_slot(signal->slot(), [this](std::exception_ptr) { ++finished; }));
    }
    asio::awaitable<void> run_blocking_call(std::function<void()> call) override
    {
        return brinova::test::run_blocking_on(pool.get_executor(), std::move(call));
    }
    // Only asks the tasks to stop. They unwind when the context is run again, so a caller follows
    // this with run(). The tests call it while nothing is running the context.
    void cancel_all()
    {
        for (auto& s : cancel_signals)
            s->emit(asio::cancellation_type::terminal);
    }

    // Optional so that a test can destroy the context with tasks still suspended on it and then
    // put a new one in its place.
    std::optional<asio::io_context> context{std::in_place};
    // Goes first: its calls end on the context.
    asio::thread_pool pool{1};
    std::vector<std::shared_ptr<asio::cancellation_signal>> cancel_signals;
    // Tasks that reached an end by returning, throwing or being cancelled. A task destroyed along
    // with its context does not count, as its handler is never called.
    int finished = 0;
};

// One call of the scripted probe. The time from `started` to `ended` includes whatever the on_test
// hook did, which lets the pacing test measure the gap between two calls.
struct TestCall {
    std::string nic;
    std::string domain;
    int port;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point ended;
};

SelectedNic nic(const std::string& name, unsigned if_index)
{
    SelectedNic n;
    n.name = name;
    n.if_index = if_index;
    // Derived from the index so that adapters with different indexes get different addresses:
    // index 2 becomes 10.0.0.2.
    n.ip = "10.0.0." + std::to_string(if_index);
    return n;
}

// Runs the real tracker against a scripted probe. report() hands it a failure, the tracker spawns
// a task on `loop`, and running loop.context drives that task through connect_test, which records
// the call in `calls` and answers from `script`. What the tracker says on the way gathers in
// `lines`, so a test sets its script first, reports, runs the context and then compares.
class Verification : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("brinova-verify-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        old_sink = brinova::set_log_sink([](const std::string&) {});
        options.persist_dir = dir;
        options.wall_clock = [this] { return clock; };
        // Short enough for five tests in a row to finish quickly, yet long enough to measure; the
        // pacing test checks for this same value.
        options.verify_interval = std::chrono::milliseconds(20);
        // Each test answers from `script` in turn; an exhausted script fails the test.
        options.connect_test = [this](const SelectedNic& n, const std::string& domain, int port) -> asio::awaitable<bool> {
            const auto started = std::chrono::steady_clock::now();
            // Remembered as an index and not as a reference, because another verification may add
            // to `calls` while this one is suspended in the hook, and a growing vector moves its
            // elements. The hook also receives it, so a test can act at a chosen call.
            const size_t index = calls.size();
            calls.push_back({n.name, domain, port, started, started});
            if (on_test)
                co_await on_test(index);
            calls[index].ended = std::chrono::steady_clock::now();
            // Checked after the hook, so a call that is cancelled inside it never consults the
            // script. An unexpected call fails the test but still returns an answer, which lets
            // the verification come to its end.
            if (index >= script.size()) {
                ADD_FAILURE() << "test " << index + 1 << " was not expected";
                co_return false;
            }
            co_return script[index];
        };
        tracker.emplace(options);
        tracker->set_enabled(true);
        tracker->set_log_callback([this](const std::string& line) { lines.push_back(line); });
    }
    void TearDown() override
    {
        brinova::set_log_sink(old_sink);
        fs::remove_all(dir);
    }

    void report(const std::string& failed, const std::string& domain, int port, const std::vector<SelectedNic>& all)
    {
        // Stays a default adapter when the failed name is not in the list, as happens with the
        // empty name in one test.
        SelectedNic failed_nic;
        for (const auto& n : all)
            if (n.name == failed)
                failed_nic = n;
        tracker->on_connect_failure(failed, domain, port, failed_nic, all, loop);
    }

    fs::path dir;
    double clock = 2'000'000.0;
    brinova::LogSink old_sink;
    BlockedDomainTracker::Options options;
    std::vector<bool> script;
    std::function<asio::awaitable<void>(size_t)> on_test;
    std::vector<TestCall> calls;
    std::vector<std::string> lines;
    // The loop goes first at teardown: tasks still on it refer to the tracker.
    std::optional<BlockedDomainTracker> tracker;
    TestLoop loop;
    // The order matters: the adapters other than the failed one take turns in it, so a failure on
    // eth0 is tested through wlan0, ppp0, wlan0, ppp0 and wlan0.
    const std::vector<SelectedNic> three{nic("eth0", 2), nic("wlan0", 3), nic("ppp0", 4)};
};

// This and the two helpers below spell out the tracker's messages in full and are compared as
// whole strings, so a change of wording there has to be made here too.
const char* const kReport = "[被墙检测] 网卡 [eth0] 连接 blocked.example 失败，启动后台验证...";
std::string try_line(int n, const char* nic) { return "[被墙检测] 第 " + std::to_string(n) + "/5 次验证: 用 [" + nic + "] 测试 blocked.example:443"; }
std::string fail_line(int n, const char* nic) { return "[被墙检测] 第 " + std::to_string(n) + " 次验证失败: [" + nic + "] blocked.example"; }

}  // namespace

TEST_F(Verification, OutcomeFollowsTheTestsThroughTheOtherAdapters)
{
    const std::string confirmed = "[被墙确认] 网卡 [eth0] 无法访问 blocked.example（其他网卡 4/5 次成功，30 分钟后自动恢复）";
    const std::string vetoed = "[被墙检测] 快速否决: 其他网卡也无法连接 blocked.example，非单网卡被墙";
    // Four successes confirm, and they do so at once without a fifth test. Three failures before
    // any success veto. Anything else runs to five tests even when four successes are out of
    // reach: two failures and then three successes end at 3/5, just as alternating results
    // starting with a success do.
    const struct {
        const char* name;
        std::vector<bool> script;
        std::vector<std::string> lines;  // after the report line
        bool stored;
    } cases[] = {
        {"four successes confirm without a fifth test",
         {true, true, true, true},
         {try_line(1, "wlan0"), try_line(2, "ppp0"), try_line(3, "wlan0"), try_line(4, "ppp0"), confirmed},
         true},
        {"first success at test 2 then all succeed",
         {false, true, true, true, true},
         {try_line(1, "wlan0"), fail_line(1, "wlan0"), try_line(2, "ppp0"), try_line(3, "wlan0"), try_line(4, "ppp0"),
          try_line(5, "wlan0"), confirmed},
         true},
        {"first success at test 3 can no longer confirm",
         {false, false, true, true, true},
         {try_line(1, "wlan0"), fail_line(1, "wlan0"), try_line(2, "ppp0"), fail_line(2, "ppp0"), try_line(3, "wlan0"),
          try_line(4, "ppp0"), try_line(5, "wlan0"), "[被墙检测] 验证未达标: [eth0] -> blocked.example (3/5)"},
         false},
        {"three failures veto",
         {false, false, false},
         {try_line(1, "wlan0"), fail_line(1, "wlan0"), try_line(2, "ppp0"), fail_line(2, "ppp0"), try_line(3, "wlan0"),
          fail_line(3, "wlan0"), vetoed},
         false},
        {"failures in the second phase fall short",
         {true, false, true, false, true},
         {try_line(1, "wlan0"), try_line(2, "ppp0"), fail_line(2, "ppp0"), try_line(3, "wlan0"), try_line(4, "ppp0"),
          fail_line(4, "ppp0"), try_line(5, "wlan0"), "[被墙检测] 验证未达标: [eth0] -> blocked.example (3/5)"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tracker->clear_all();
        lines.clear();
        calls.clear();
        script = c.script;
        // Mixed case, a trailing dot and port 0 go in; the messages and the probe must see
        // blocked.example and 443.
        report("eth0", "Blocked.Example.", 0, three);
        loop.context->run();
        // run() leaves the context stopped once its work is done, and without this the next run()
        // would return at once.
        loop.context->restart();

        std::vector<std::string> expected{kReport};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(calls.size(), c.script.size());
        for (const auto& call : calls) {
            EXPECT_NE(call.nic, "eth0");
            EXPECT_EQ(call.domain, "blocked.example");
            EXPECT_EQ(call.port, 443);
        }
        EXPECT_EQ(tracker->is_blocked("eth0", "blocked.example"), c.stored);
        EXPECT_FALSE(tracker->is_blocked("wlan0", "blocked.example"));
        if (c.stored) {
            EXPECT_EQ(tracker->remaining_seconds("eth0", "blocked.example"), 1800);
        }
        // However it ended, the pair can be reported again.
        lines.clear();
        tracker->clear_all();
        // Three failures are the shortest way to end a verification without storing anything. The
        // check here is that the report line appears at all: a pair still marked as pending would
        // be ignored.
        script = {false, false, false};
        calls.clear();
        report("eth0", "blocked.example", 0, three);
        loop.context->run();
        loop.context->restart();
        EXPECT_EQ(lines.front(), kReport);
    }
}

TEST_F(Verification, TestsArePacedAndUseTheReportedPort)
{
    script = {true, true, true, true};
    // With one other adapter there is nobody to take turns with, so all four tests go through
    // eth0.
    report("wlan0", "site.example", 8443, {nic("wlan0", 3), nic("eth0", 2)});
    loop.context->run();
    ASSERT_EQ(calls.size(), 4U);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].nic, "eth0");
        EXPECT_EQ(calls[i].port, 8443);
        if (i > 0) {
            // The pause is measured from the end of one test to the start of the next, so a slow
            // test does not use up the interval.
            EXPECT_GE(calls[i].started - calls[i - 1].ended, std::chrono::milliseconds(20)) << "test " << i + 1;
        }
    }
    EXPECT_TRUE(tracker->is_blocked("wlan0", "site.example"));
}

TEST_F(Verification, ReportsThatStartNothing)
{
    tracker->set_enabled(false);
    report("eth0", "a.example", 443, three);
    tracker->set_enabled(true);
    report("eth0", "", 443, three);
    report("eth0", "...", 443, three);
    report("", "a.example", 443, three);
    EXPECT_TRUE(lines.empty());
    // No task was handed to the loop at all, which is more than staying silent. Tracking being
    // off, a domain that normalises to nothing and an empty adapter name each stop the report
    // before that point.
    EXPECT_TRUE(loop.cancel_signals.empty());

    // Only the failed adapter is selected: the report line, no test, mark removed.
    report("eth0", "a.example", 443, {nic("eth0", 2)});
    loop.context->run();
    loop.context->restart();
    EXPECT_EQ(lines, std::vector<std::string>{"[被墙检测] 网卡 [eth0] 连接 a.example 失败，启动后台验证..."});
    EXPECT_TRUE(calls.empty());
    // The second report line shows that the first run took its mark away even though it had no
    // adapter to test with. This task is never run; it is destroyed with the loop.
    report("eth0", "a.example", 443, {nic("eth0", 2)});
    EXPECT_EQ(lines.size(), 2U);
}

TEST_F(Verification, PendingOrStoredPairsAreNotReportedTwice)
{
    script = {true, true, true, true};
    report("eth0", "a.example", 443, three);
    report("eth0", "A.EXAMPLE.", 443, three);  // still pending
    EXPECT_EQ(loop.cancel_signals.size(), 1U);
    report("wlan0", "a.example", 443, three);  // another pair runs alongside
    EXPECT_EQ(loop.cancel_signals.size(), 2U);
    // Both verifications draw from the same script, so it needs eight answers before the context
    // runs. As all of them are successes, it does not matter how the two interleave.
    script.insert(script.end(), {true, true, true, true});
    loop.context->run();
    loop.context->restart();
    EXPECT_TRUE(tracker->is_blocked("eth0", "a.example"));
    EXPECT_TRUE(tracker->is_blocked("wlan0", "a.example"));
    const size_t before = lines.size();
    report("eth0", "a.example", 443, three);  // stored
    EXPECT_EQ(lines.size(), before);
    EXPECT_EQ(loop.cancel_signals.size(), 2U);
}

TEST_F(Verification, ClearAllDuringTheTestsDiscardsTheResult)
{
    // More answers than one verification needs, so that going on with the tests after the clear
    // cannot run out of script and fail for the wrong reason.
    script = {true, true, true, true, true, true, true, true};
    bool cleared = false;
    on_test = [&](size_t index) -> asio::awaitable<void> {
        // Strikes in the middle of the second test, after one success. The successes that follow
        // must not bring back an entry into a list that was emptied meanwhile.
        if (index == 1 && !cleared) {
            cleared = true;
            tracker->clear_all();
        }
        co_return;
    };
    report("eth0", "a.example", 443, three);
    loop.context->run();
    loop.context->restart();
    EXPECT_EQ(lines.back(), "[被墙检测] 验证期间清单已被清空，放弃写入 [eth0] -> a.example");
    EXPECT_FALSE(tracker->is_blocked("eth0", "a.example"));
    EXPECT_TRUE(tracker->all_blocked().empty());
}

TEST_F(Verification, ReportAgainAfterClearAllWhileTheFirstStillRuns)
{
    // The mark names the pair, not the run: the first verification commits on the
    // second report's mark and removes it, so the second one ends discarded.
    script.assign(8, true);
    on_test = [&](size_t index) -> asio::awaitable<void> {
        // `calls` is shared by both runs, and the second starts only from here, so index 1 is the
        // first run's second test and comes up once. The pair can be reported again at this point
        // because clear_all() dropped its mark as well as the stored entries.
        if (index == 1) {
            tracker->clear_all();
            report("eth0", "a.example", 443, three);
        }
        co_return;
    };
    report("eth0", "a.example", 443, three);
    loop.context->run();
    EXPECT_EQ(loop.cancel_signals.size(), 2U);
    EXPECT_TRUE(tracker->is_blocked("eth0", "a.example"));
    // Each comparison adds 1 for a line that starts with the confirmation text. Two would mean
    // that both runs had stored the pair.
    int confirmations = 0;
    for (const auto& l : lines)
        confirmations += l.rfind("[被墙确认] 网卡 [eth0] 无法访问 a.example", 0) == 0;
    EXPECT_EQ(confirmations, 1);
    EXPECT_EQ(lines.back(), "[被墙检测] 验证期间清单已被清空，放弃写入 [eth0] -> a.example");
}

TEST_F(Verification, ExpiryOffStillGivesHalfAnHour)
{
    tracker->set_use_expiry(false);
    script = {true, true, true, true};
    report("eth0", "a.example", 443, three);
    loop.context->run();
    // The instant is given all the same, since a restart goes by it whatever the switch says, and
    // it is there if expiry is turned on later. The message still announces the 30 minutes too.
    EXPECT_EQ(tracker->remaining_seconds("eth0", "a.example"), 1800);
    EXPECT_NE(lines.back().find("30 分钟后自动恢复"), std::string::npos);
}

TEST_F(Verification, AConfirmationAtTheLimitTakesThePlaceOfTheOldestEntry)
{
    constexpr std::size_t kMax = BlockedDomainTracker::MAX_ENTRIES;
    std::string text = "{\"wlan0\": {";
    // The instants fall as the file goes on: name 0 has clock + 100 + kMax, while the last, kMax -
    // 1, has clock + 101. The entry to give way is therefore the last in the file, which shows
    // that age is judged by the instant and not by the position.
    for (std::size_t i = 0; i < kMax; ++i)
        text += (i ? ", \"" : "\"") + std::to_string(i) + ".example\": " + std::to_string(clock + 100 + double(kMax - i));
    text += "}}";
    fs::create_directories(dir);
    std::ofstream(dir / "blocked_domains.json", std::ios::binary) << text;
    // The tracker made in SetUp opened before this file existed, so a new one is built with the
    // same options to load it. It starts with tracking off and has to be switched on again.
    tracker.reset();
    tracker.emplace(options);
    tracker->set_enabled(true);

    script = {true, true, true, true};
    report("eth0", "blocked.example", 443, three);
    loop.context->run();

    EXPECT_TRUE(tracker->is_blocked("eth0", "blocked.example"));
    EXPECT_FALSE(tracker->is_blocked("wlan0", std::to_string(kMax - 1) + ".example"));  // the earliest instant
    EXPECT_TRUE(tracker->is_blocked("wlan0", "0.example"));
    std::size_t count = 0;
    for (const auto& [nic, domains] : tracker->all_blocked())
        count += domains.size();
    // The total is unchanged, so one entry went for the one that came.
    EXPECT_EQ(count, kMax);
}

TEST_F(Verification, CancellationEndsSilentlyAndFreesThePair)
{
    // A test that never answers: only the engine's teardown ends it.
    script = {true};
    on_test = [](size_t) -> asio::awaitable<void> {
        asio::steady_timer never_fires(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never_fires.async_wait(asio::use_awaitable);
    };
    report("eth0", "a.example", 443, three);
    // Enough time to enter the first test and suspend on its timer. Unlike run(), this returns
    // although the task is unfinished.
    loop.context->run_for(std::chrono::milliseconds(50));
    ASSERT_EQ(calls.size(), 1U);
    // The request reaches the timer the task is waiting on, and the run() after it lets the task
    // unwind to its end.
    loop.cancel_all();
    loop.context->run();
    EXPECT_EQ(loop.finished, 1);
    EXPECT_EQ(lines.size(), 2U);  // the report and the first try, nothing after
    EXPECT_TRUE(tracker->all_blocked().empty());

    // The same with the loop torn down outright while the task is suspended.
    loop.context->restart();
    calls.clear();
    lines.clear();
    report("eth0", "a.example", 443, three);
    ASSERT_EQ(lines.size(), 1U) << "the pair should be free again";
    loop.context->run_for(std::chrono::milliseconds(50));
    // Destroying the context destroys the suspended task, so nothing after its co_await is
    // executed. The pair can be freed only by the destructors of what the task holds, and the
    // report further down checks that this happens.
    loop.context.reset();
    loop.context.emplace();
    lines.clear();
    on_test = nullptr;
    calls.clear();
    script = {true, true, true, true};
    report("eth0", "a.example", 443, three);
    loop.context->run();
    EXPECT_EQ(lines.front(), "[被墙检测] 网卡 [eth0] 连接 a.example 失败，启动后台验证...");
    EXPECT_TRUE(tracker->is_blocked("eth0", "a.example"));
}

TEST_F(Verification, ErrorsEndTheVerificationWithTheirLine)
{
    // Throws once it is awaited and not when it is called: the co_return, though never reached, is
    // what makes the lambda a coroutine.
    on_test = [](size_t) -> asio::awaitable<void> {
        throw std::runtime_error("probe broke");
        co_return;
    };
    report("eth0", "a.example", 443, three);
    loop.context->run();
    // The message names the type of the exception without its namespace, followed by its text. The
    // end by error must also release the pair, which the second report then shows.
    EXPECT_EQ(lines.back(), "[被墙检测] 验证异常: [eth0] -> a.example: runtime_error: probe broke");
    EXPECT_TRUE(tracker->all_blocked().empty());
    lines.clear();
    report("eth0", "a.example", 443, three);
    EXPECT_EQ(lines.size(), 1U);
}

TEST_F(Verification, ThrowingLogCallbackDoesNotStopIt)
{
    std::vector<std::string> logged;
    // Replaces the silent sink from SetUp. With the callback failing on every line, the module's
    // own log is the one place where the result can still be seen.
    brinova::set_log_sink([&](const std::string& line) { logged.push_back(line); });
    tracker->set_log_callback([](const std::string&) { throw std::runtime_error("log store closed"); });
    script = {true, true, true, true};
    report("eth0", "a.example", 443, three);
    loop.context->run();
    EXPECT_TRUE(tracker->is_blocked("eth0", "a.example"));
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find("utils.blocked_domain_tracker - INFO - [被墙确认] 网卡 [eth0]"), std::string::npos);
}

namespace {

// A loop that is already closing: it destroys the task without running it.
class ClosingLoop : public brinova::TaskSpawner {
public:
    explicit ClosingLoop(asio::io_context& context) : _context(context) {}
    asio::any_io_executor executor() override { return _context.get_executor(); }
    // The task is a parameter held by value, so it is destroyed on return before any of its body
    // has run.
    void spawn(asio::awaitable<void> task) override { ++dropped; }
    // A closing loop runs nothing: a blocking call ends as a cancelled wait.
    asio::awaitable<void> run_blocking_call(std::function<void()>) override
    {
        throw std::system_error(asio::error::operation_aborted);
        // Never reached, but it makes this function a coroutine, so the error appears when the
        // call is awaited, as a cancelled wait would show it.
        co_return;
    }
    int dropped = 0;

private:
    asio::io_context& _context;
};

// An engine that reports one failure from its loop and then serves until stopped.
class ReportingEngine : public brinova::EngineRuntime {
public:
    explicit ReportingEngine(std::function<void(ReportingEngine&)> report) : _report(std::move(report)) {}
    std::atomic<bool> reported{false};

protected:
    asio::awaitable<void> _serve() override
    {
        // Called from inside the engine's own loop, so the verification is spawned there. The wait
        // that follows keeps the engine serving until stop(), which gives the spawned task time to
        // run.
        _report(*this);
        reported = true;
        co_await wait_for_stop();
    }

private:
    std::function<void(ReportingEngine&)> _report;
};

}  // namespace

TEST_F(Verification, ATaskDroppedBeforeItRanFreesThePair)
{
    ClosingLoop closing(*loop.context);
    // The body of this task never starts, so the mark must be released by something that is
    // destroyed with the unstarted task, not by code in the body.
    tracker->on_connect_failure("eth0", "a.example", 443, three[0], three, closing);
    EXPECT_EQ(closing.dropped, 1);
    script = {true, true, true, true};
    report("eth0", "a.example", 443, three);
    loop.context->run();
    // The dropped report left one line; the second adds its own report line, four tries and the
    // confirmation.
    EXPECT_EQ(lines.size(), 7U) << "the second report should have started a verification";
    EXPECT_TRUE(tracker->is_blocked("eth0", "a.example"));
}

TEST_F(Verification, StoppingTheEngineEndsItsVerifications)
{
    // Atomic because the engine's loop increments it on a different thread from the one that waits
    // for it here.
    std::atomic<int> tests_started{0};
    on_test = [&](size_t) -> asio::awaitable<void> {
        ++tests_started;
        asio::steady_timer never_fires(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never_fires.async_wait(asio::use_awaitable);
    };
    ReportingEngine engine([this](ReportingEngine& self) {
        tracker->on_connect_failure("eth0", "a.example", 443, three[0], three, self);
    });
    engine.start();
    // Makes sure that stop() meets a verification in the middle of a test and not one that has yet
    // to begin.
    ASSERT_TRUE(brinova::test::wait_until([&] { return tests_started.load() == 1; }));
    engine.stop();
    // `lines` and `calls` have no lock, so they are looked at only after the engine's thread has
    // ended. The ten-second limit turns a verification that will not stop into a failed test and
    // not a hang.
    ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
    EXPECT_EQ(lines.size(), 2U);  // the report and the first try; no result line
    EXPECT_TRUE(tracker->all_blocked().empty());

    // At the next start the pair can be reported again.
    on_test = nullptr;
    calls.clear();
    script = {true, true, true, true};
    report("eth0", "a.example", 443, three);
    loop.context->run();
    // `lines` was not cleared, so after the two lines from the stopped run, index 2 is the first
    // line of the new report.
    EXPECT_EQ(lines[2], "[被墙检测] 网卡 [eth0] 连接 a.example 失败，启动后台验证...");
    EXPECT_TRUE(tracker->is_blocked("eth0", "a.example"));
}
