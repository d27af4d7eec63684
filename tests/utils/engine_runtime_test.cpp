/*
 * Runs an engine thread through its whole life with scripted main coroutines and checks what
 * remains once it has ended. A test hands a coroutine to `ScriptedEngine`, whose `_serve` awaits
 * it on the engine thread, while the test thread starts and waits for the engine and then reads
 * the recorded signals. The two sides share atomics, or plain locals that the coroutine writes and
 * the test reads after `wait()` has returned. Where a stop depends on a task or connection being
 * there, the test first waits for a flag or counter that announces it. Tests that compare thread
 * counts begin by waiting until the main thread is alone.
 */
#include "utils/engine_runtime.h"

#include "support/leak_probe.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <QStringList>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace brinova {
namespace {

using test::open_fd_count;
using test::thread_count;
using test::wait_until;

// An engine whose main coroutine is given by the test. Signals are recorded
// through direct connections (they run on the engine thread).
class ScriptedEngine : public EngineRuntime {
public:
    using Body = std::function<asio::awaitable<void>(ScriptedEngine&)>;
    explicit ScriptedEngine(Body body, std::size_t session_loops = 1)
        : EngineRuntime(nullptr, session_loops), _body(std::move(body))
    {
        // Builds one slot per signal. The slot keeps `kind` as a bare pointer, which is enough
        // because the callers pass string literals, and it stores entries as "kind|text":
        // record("stopped") fed with 代理已停止 adds "stopped|代理已停止".
        auto record = [this](const char* kind) {
            return [this, kind](const QString& text) {
                std::lock_guard lock(_mutex);
                _events << QString::fromLatin1(kind) + QStringLiteral("|") + text;
            };
        };
        // An automatic connection would queue these slots to the thread that owns the engine
        // object, and a test blocked in `wait()` runs no event loop there to deliver them. Direct
        // calls have the entries in place by the time `wait()` returns.
        connect(this, &EngineRuntime::log_signal, this, record("log"), Qt::DirectConnection);
        connect(this, &EngineRuntime::started_ok, this, record("started"), Qt::DirectConnection);
        connect(this, &EngineRuntime::stopped, this, record("stopped"), Qt::DirectConnection);
        connect(this, &EngineRuntime::error_signal, this, record("error"), Qt::DirectConnection);
    }

    // Returns a copy taken under the lock, so a caller can walk the list while the engine thread
    // goes on appending.
    QStringList events() const
    {
        std::lock_guard lock(_mutex);
        return _events;
    }
    // Matches the kind together with its separator, so "stop" would not pick up "stopped|..."
    // entries. The cut of kind.size() + 1 drops the separator too: for "log" four characters go
    // and the bare text stays. The loop walks a snapshot, so the lock is not held meanwhile.
    QStringList events_of(const QString& kind) const
    {
        QStringList out;
        for (const auto& e : events())
            if (e.startsWith(kind + "|"))
                out << e.mid(kind.size() + 1);
        return out;
    }

    std::atomic<bool> serve_ran{false};
    // Starts at -1 so that a body that never got as far as counting cannot be mistaken for one
    // that counted zero tasks.
    std::atomic<int> tasks_left_after_stop{-1};

protected:
    // The flag is set before the body is awaited, so even a body that returns at once counts as
    // run. An exception from the body passes through this await unchanged, which is how a test
    // makes `_serve` itself fail.
    asio::awaitable<void> _serve() override
    {
        serve_ran = true;
        co_await _body(*this);
    }

private:
    // A coroutine made from a capturing lambda reads its captures through the lambda object, not
    // from its own frame. The callable therefore has to outlive the coroutine, and keeping it in
    // the engine does that.
    Body _body;
    // Guards `_events`, which the engine thread appends to and the test thread reads; mutable so
    // that the const readers can lock it.
    mutable std::mutex _mutex;
    QStringList _events;
};

// The expiry is the largest time point the clock has, so in practice the wait ends by cancellation
// or by destruction of the frame. Cancellation surfaces as a std::system_error at the await, which
// tasks that want to survive it have to catch.
asio::awaitable<void> sleep_forever()
{
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
}

// The stop request has to be remembered across `start()`. Since the body would end immediately
// anyway, timing proves nothing here: `serve_ran` shows that it was skipped, and the exact event
// list shows that neither a start nor an error was reported.
TEST(EngineRuntime, StopBeforeStartSkipsServeButStillReportsStopped)
{
    ScriptedEngine engine([](ScriptedEngine&) -> asio::awaitable<void> { co_return; });
    engine.stop();
    engine.start();
    ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
    EXPECT_FALSE(engine.serve_ran);
    EXPECT_EQ(engine.events(), QStringList{QStringLiteral("stopped|代理已停止")});
}

TEST(EngineRuntime, StopEndsServingEngineAndLeavesNoTaskSocketOrThread)
{
    test::settle_qt_threads();
    // Threads of earlier tests may still be leaving; start from the main thread alone.
    ASSERT_TRUE(wait_until([] { return thread_count() == 1; }));
    // Taken before the engine exists, so whatever its loops, listener and sessions open has to be
    // closed again for the final count to match.
    const int fds_before = open_fd_count();
    std::atomic<unsigned short> port{0};
    std::atomic<int> accepted{0};

    ScriptedEngine engine([&port, &accepted](ScriptedEngine& self) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A listener whose sessions just sit on their sockets, plus blocking
        // work on the pool, so the stop has something of every kind to end.
        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
            ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        // The acceptor is already bound and listening when its constructor returns, so publishing
        // the port also tells the test thread that it may connect. The system never assigns port
        // 0, which makes 0 usable as "not ready yet".
        port = acceptor->local_endpoint().port();
        // The lambda captures nothing and takes what it needs as parameters: the closure is a
        // temporary that dies with this statement, whereas parameters are copied into the
        // coroutine frame. The shared pointer keeps the acceptor alive for as long as the task
        // runs.
        self.spawn_task([](std::shared_ptr<asio::ip::tcp::acceptor> acc, ScriptedEngine& eng,
                           std::atomic<int>* accepted) -> asio::awaitable<void> {
            for (;;) {
                auto sock = std::make_shared<asio::ip::tcp::socket>(co_await acc->async_accept(asio::use_awaitable));
                ++*accepted;
                // Sessions go into group 1, the one the body cancels later. The clients never
                // send, so each read stays pending until it is cancelled, and the socket closes
                // when the last shared pointer to it goes.
                eng.spawn_task([](std::shared_ptr<asio::ip::tcp::socket> s) -> asio::awaitable<void> {
                    char byte;
                    co_await s->async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
                }(sock), 1);
            }
        }(acceptor, self, &accepted));
        self.spawn_task(self.run_blocking([] { std::this_thread::sleep_for(50ms); }), 2);
        Q_EMIT self.started_ok("up");
        co_await self.wait_for_stop();
        co_await self.cancel_group_with_timeout(1, 2000ms, QStringLiteral("连接清理"));
        // Counted before `_serve` returns, so a zero here is the work of the group cancellation
        // and not of the shutdown that follows.
        self.tasks_left_after_stop = static_cast<int>(self.tasks_in_group(1).size());
    });
    engine.start();
    ASSERT_TRUE(wait_until([&] { return port != 0; }));

    {
    // The block closes the client sockets and their io_context before descriptors are counted
    // again; left open, they would push the count above `fds_before`.
    asio::io_context client_io;
    std::vector<asio::ip::tcp::socket> clients;
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back(client_io);
        clients.back().connect({asio::ip::address_v4::loopback(), port});
    }
    // The listener has taken them all (a slow build may take its time), so
    // no session starts after the stop's clean-up.
    ASSERT_TRUE(wait_until([&] { return accepted == 20; }));
    engine.stop();
    ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));

    EXPECT_EQ(engine.tasks_left_after_stop, 0);
    EXPECT_EQ(engine.task_count(), 0U);
    // Comparing the whole list also rules out a log entry about tasks that missed the 2000 ms
    // limit, as well as an error entry.
    EXPECT_EQ(engine.events(), (QStringList{"started|up", "stopped|代理已停止"}));
    // The engine's sockets are gone: each client sees its connection end.
    for (auto& c : clients) {
        char byte;
        std::error_code ec;
        // This read blocks, so it returns only because the peer's side has closed. An orderly
        // close gives eof, an abortive one connection_reset; either proves that the engine let go
        // of the socket.
        c.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
    }
    EXPECT_EQ(open_fd_count(), fds_before) << test::open_fd_list();
    // The engine thread and every worker of its blocking pool are gone.
    EXPECT_TRUE(wait_until([] { return thread_count() == 1; })) << thread_count();
}

TEST(EngineRuntime, StopRacingTheLoopsOwnShutdownIsSafe)
{
    // _serve ends by itself at varying moments while stop() is hammered from
    // this thread; under AddressSanitizer a post into a dying loop would show.
    for (int round = 0; round < 200; ++round) {
        // Runs through 0 to 19, so over 200 rounds each length comes up ten times. Round 0 ends
        // `_serve` at once, round 19 after nineteen trips through the loop, which moves the end of
        // the loop across the stream of stop calls.
        const int spin = round % 20;
        ScriptedEngine engine([spin](ScriptedEngine& self) -> asio::awaitable<void> {
            for (int i = 0; i < spin; ++i)
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        });
        engine.start();
        while (!engine.isFinished())
            engine.stop();
        engine.wait();
        // One more stop after the thread has been joined, when no loop is running to receive it.
        // `stopped` must still have been emitted exactly once, however many requests came in.
        engine.stop();
        ASSERT_EQ(engine.events_of("stopped").size(), 1);
    }
}

TEST(EngineRuntime, BlockingCallsReturnValuesAndErrorsOnTheLoop)
{
    std::atomic<int> value{0};
    std::string error_text;
    std::thread::id loop_thread, call_thread;
    ScriptedEngine engine([&](ScriptedEngine& self) -> asio::awaitable<void> {
        loop_thread = std::this_thread::get_id();
        // The callable runs on a pool thread while the coroutine is suspended, and its result
        // becomes the value of the await. The two recorded thread ids are compared at the end to
        // prove that the call left the loop's thread.
        value = co_await self.run_blocking([&] {
            call_thread = std::this_thread::get_id();
            return 42;
        });
        // A callable that owns memory. It is named: g++ 12 destroys a lambda
        // temporary inside a co_await expression twice.
        auto measure = [text = std::string(64, 'x')] { return text.size(); };
        value += static_cast<int>(co_await self.run_blocking(std::move(measure)));
        try {
            // The return type is spelled out because a body that only throws would be deduced as
            // void. The exception is raised on the pool thread and comes out of this await, so an
            // ordinary catch around it works.
            co_await self.run_blocking([]() -> int { throw std::runtime_error("lookup failed"); });
        } catch (const std::runtime_error& e) {
            error_text = e.what();
        }
    });
    engine.start();
    ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
    EXPECT_EQ(value, 42 + 64);
    EXPECT_EQ(error_text, "lookup failed");
    EXPECT_NE(loop_thread, call_thread);
}

TEST(EngineRuntime, ShutdownAbandonsBlockingCallsInsteadOfWaitingForThem)
{
    // One call runs when the engine stops, many more are queued behind it on a
    // full pool: the shutdown neither runs the queued ones nor waits for the
    // running one, whose thread ends by itself once the call returns.
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> waiter_cancelled{false};
    // Held by pointer so that the test can destroy the engine while its calls are still hanging.
    auto engine = std::make_unique<ScriptedEngine>([&](ScriptedEngine& self) -> asio::awaitable<void> {
        // Three times the pool size: the first third occupies every thread and the other two
        // thirds wait in the queue, so both running and queued calls exist at the stop.
        for (int i = 0; i < 3 * EngineRuntime::BLOCKING_POOL_THREADS; ++i) {
            self.spawn_task([](ScriptedEngine& eng, std::atomic<bool>& release, std::atomic<int>& started,
                               std::atomic<int>& finished, std::atomic<bool>& cancelled) -> asio::awaitable<void> {
                // Owns nothing of the engine: only the test's counters, which outlive it.
                auto hang = [&release, &started, &finished] {
                    ++started;
                    while (!release)
                        std::this_thread::sleep_for(5ms);
                    ++finished;
                };
                try {
                    co_await eng.run_blocking(std::move(hang));
                } catch (const std::system_error& e) {
                    // The hanging call itself cannot be interrupted, but the coroutine waiting for
                    // it is resumed with operation_aborted. Rethrowing lets the task end as
                    // cancelled instead of as a normal return.
                    cancelled = e.code() == asio::error::operation_aborted;
                    throw;
                }
            }(self, release, started, finished, waiter_cancelled));
        }
        co_await self.wait_for_stop();
    });
    engine->start();
    ASSERT_TRUE(wait_until([&] { return started == EngineRuntime::BLOCKING_POOL_THREADS; }));
    engine->stop();
    // Bounded by the drain, not by the hanging calls.
    ASSERT_TRUE(engine->wait(QDeadlineTimer(EngineRuntime::SHUTDOWN_DRAIN_TIMEOUT.count() + 2000)));
    EXPECT_TRUE(waiter_cancelled);
    // `release` is still false, so no call can have returned: the engine finished while every pool
    // thread was busy, as the count of living threads below confirms.
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(engine->events_of("stopped").size(), 1);
    EXPECT_EQ(engine->blocking_threads_alive(), static_cast<std::size_t>(EngineRuntime::BLOCKING_POOL_THREADS));
    // The engine may go while its abandoned calls still run.
    engine.reset();

    // The calls are let go only after the engine is destroyed. The test then has to wait for them,
    // because they still write to counters that live on its stack.
    release = true;
    EXPECT_TRUE(wait_until([&] { return finished == EngineRuntime::BLOCKING_POOL_THREADS; }));
    // A queued call that survived would start as soon as a thread came free and raise `started`;
    // the pause gives it time to show up before the count is checked.
    std::this_thread::sleep_for(50ms);
    // The queued calls were dropped, never started.
    EXPECT_EQ(started, EngineRuntime::BLOCKING_POOL_THREADS);
}

// Here the engine stays alive after its shutdown so that it can still be asked for its thread
// count, which must fall from 1 to 0 once the one hanging call returns.
TEST(EngineRuntime, AbandonedPoolThreadsEndOnceTheirCallReturns)
{
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    ScriptedEngine engine([&](ScriptedEngine& self) -> asio::awaitable<void> {
        self.spawn_task([](ScriptedEngine& eng, std::atomic<bool>& release,
                           std::atomic<bool>& running) -> asio::awaitable<void> {
            auto hang = [&release, &running] {
                running = true;
                while (!release)
                    std::this_thread::sleep_for(5ms);
            };
            co_await eng.run_blocking(std::move(hang));
        }(self, release, running));
        co_await self.wait_for_stop();
    });
    engine.start();
    ASSERT_TRUE(wait_until([&] { return running.load(); }));
    engine.stop();
    // The limit is the drain time plus two seconds of slack. The call hangs until `release` is set
    // further down, so an engine that waited for it would fail here.
    ASSERT_TRUE(engine.wait(QDeadlineTimer(EngineRuntime::SHUTDOWN_DRAIN_TIMEOUT.count() + 2000)));
    EXPECT_EQ(engine.blocking_threads_alive(), 1U);
    release = true;
    EXPECT_TRUE(wait_until([&] { return engine.blocking_threads_alive() == 0; }));
}

TEST(EngineRuntime, TasksThatIgnoreCancellationAreDroppedWithTheLoopAfterTheDrain)
{
    std::atomic<bool> frame_destroyed{false};
    std::atomic<bool> sleeping{false};
    ScriptedEngine engine([&](ScriptedEngine& self) -> asio::awaitable<void> {
        // Swallows every cancellation and would sleep for a minute.
        self.spawn_task([](std::atomic<bool>& destroyed, std::atomic<bool>& asleep) -> asio::awaitable<void> {
            // A local object's destructor also runs when a suspended coroutine is destroyed
            // without being resumed, so this flag reports that the frame was released even though
            // the code after the sleep is never reached.
            struct Mark {
                std::atomic<bool>& flag;
                ~Mark() { flag = true; }
            } mark{destroyed};
            // With this filter in place cancellation requests no longer reach the operations
            // awaited below, so the timer wait goes on through the stop. What is left to end the
            // task is the destruction of its frame.
            co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
            asio::steady_timer t(co_await asio::this_coro::executor, 60s);
            asleep = true;
            co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }(frame_destroyed, sleeping));
        co_await self.wait_for_stop();
    });
    engine.start();
    // A slow start (under a sanitizer) must not let the stop come before the task exists.
    ASSERT_TRUE(wait_until([&] { return sleeping.load(); }));
    engine.stop();
    ASSERT_TRUE(engine.wait(QDeadlineTimer(EngineRuntime::SHUTDOWN_DRAIN_TIMEOUT.count() + 2000)));
    EXPECT_TRUE(frame_destroyed);
    // The task never completed, yet it must not be counted any more once its loop has gone.
    EXPECT_EQ(engine.task_count(), 0U);
    EXPECT_EQ(engine.events_of("stopped").size(), 1);
}

TEST(EngineRuntime, TasksThatOutliveTheirWaitAreReportedAndStillEndAtShutdown)
{
    // A value no correct run gives, so a body that never reached the assignment fails the check on
    // it.
    std::size_t left = 99;
    std::atomic<bool> stubborn_ended{false};
    ScriptedEngine engine([&](ScriptedEngine& self) -> asio::awaitable<void> {
        // Swallows its first cancellation and lingers 400 ms; the teardown waits 100 ms.
        self.spawn_task([](std::atomic<bool>& ended) -> asio::awaitable<void> {
            try {
                co_await sleep_forever();
            } catch (const std::system_error&) {
            }
            // Once cancelled, a coroutine throws again at its next await unless its cancellation
            // state is reset, so without this line the task would end here instead of lingering.
            // The later wait returns its error as a tuple, so a second cancellation cannot skip
            // setting `ended`.
            co_await asio::this_coro::reset_cancellation_state();
            asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
            co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            ended = true;
        }(stubborn_ended), 1);
        self.spawn_task(sleep_forever(), 1);
        // Yields the loop so that both tasks get to their sleeps first. The stubborn one can
        // swallow only a cancellation that reaches it inside its try block.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // Both tasks are cancelled. The plain sleeper ends at once, while the other needs 400 ms
        // against a limit of 100 ms, so one of two is left and the log entry names 1.
        left = co_await self.cancel_group_with_timeout(1, 100ms, QStringLiteral("连接清理"));
    });
    engine.start();
    ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
    EXPECT_EQ(left, 1U);
    EXPECT_TRUE(engine.events_of("log").contains("[停止] 连接清理仍有 1 个任务未及时退出，已强制跳过等待"))
        << engine.events().join("\n").toStdString();
    // No stop is requested in this test: the body returns while the task is still lingering, and
    // the shutdown waits long enough for it to finish.
    EXPECT_TRUE(stubborn_ended);
    EXPECT_EQ(engine.events_of("stopped").size(), 1);
}

TEST(EngineRuntime, ErrorsEscapingServeReachErrorSignalAndTaskErrorsDoNot)
{
    ScriptedEngine engine([](ScriptedEngine& self) -> asio::awaitable<void> {
        self.spawn_task([]() -> asio::awaitable<void> {
            throw std::runtime_error("one session failed");
            // Never reached, but it makes the lambda a coroutine. Without it the exception would
            // be thrown by the call itself, inside the body, and would look like a failure of
            // `_serve`.
            co_return;
        }());
        // Two turns of the loop let the failing task run and be counted before the body throws its
        // own error.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::system_error(std::make_error_code(std::errc::connection_reset), "boom");
    });
    engine.start();
    ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
    EXPECT_EQ(engine.failed_task_count(), 1U);
    const QStringList errors = engine.events_of("error");
    ASSERT_EQ(errors.size(), 1);
    // Only the start is compared, because std::system_error appends the error code's own message
    // to "boom" and that wording belongs to the standard library.
    EXPECT_TRUE(errors[0].startsWith("代理内核异常退出: connection_reset: boom")) << errors[0].toStdString();
    EXPECT_EQ(engine.events().last(), "stopped|代理已停止");
}

}  // namespace
}  // namespace brinova

namespace brinova {
namespace {

// Sessions on every loop: each one's blocking call comes back on its own loop's
// thread, a group wait spans all loops and counts what outlived it there, and the
// shutdown ends and joins every session thread before `stopped`.
TEST(EngineRuntime, SessionLoopsKeepTheirTasksAndBlockingResultsAndAllEndBeforeStopped)
{
    // One requested loop means no extra thread, so the total is 1. More than one are added to the
    // control loop, so 3 gives 4, and a request of 99 is capped at MAX_SESSION_LOOPS before the
    // control loop is added.
    struct Case {
        std::size_t session_loops;
        std::size_t expected_loops;
    };
    for (const Case c : {Case{1, 1}, Case{3, 4}, Case{99, MAX_SESSION_LOOPS + 1}}) {
        test::settle_qt_threads();
        ASSERT_TRUE(wait_until([] { return thread_count() == 1; }));
        std::atomic<int> same_thread{0}, other_thread{0}, stubborn_ended{0};
        std::set<std::size_t> loops_used;
        std::mutex loops_mutex;
        std::size_t left = 99;
        std::size_t loop_count = 0;
        ScriptedEngine engine(
            [&](ScriptedEngine& self) -> asio::awaitable<void> {
                loop_count = self.loop_count();
                const std::size_t sessions = 4 * self.session_loop_count();
                for (std::size_t i = 0; i < sessions; ++i) {
                    const std::size_t loop = self.next_session_loop();
                    self.spawn_task_on(loop, [](ScriptedEngine& eng, std::size_t expected, auto& same, auto& other,
                                                auto& used, auto& used_mutex) -> asio::awaitable<void> {
                        const auto before = std::this_thread::get_id();
                        {
                            std::lock_guard lock(used_mutex);
                            used.insert(eng.current_loop_index());
                        }
                        auto call = [] { std::this_thread::sleep_for(5ms); return 7; };
                        const int got = co_await eng.run_blocking(std::move(call));
                        const bool here = std::this_thread::get_id() == before && eng.current_loop_index() == expected;
                        // Exactly one of the two counters goes up per session: `same` if the
                        // result is right and the coroutine resumed on the loop and thread it
                        // started on, `other` if either differs.
                        ++(got == 7 && here ? same : other);
                        // Keeps the session in group 1, so the group cancellation has sessions to
                        // end on every session loop as well as the stubborn tasks.
                        co_await sleep_forever();
                    }(self, loop, same_thread, other_thread, loops_used, loops_mutex), 1);
                }
                // One task per session loop swallows its cancellation and lingers.
                for (std::size_t i = 0; i < self.session_loop_count(); ++i) {
                    self.spawn_task_on(self.next_session_loop(), [](std::atomic<int>& ended) -> asio::awaitable<void> {
                        try {
                            co_await sleep_forever();
                        } catch (const std::system_error&) {
                        }
                        co_await asio::this_coro::reset_cancellation_state();
                        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
                        co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                        ++ended;
                    }(stubborn_ended), 1);
                }
                // Every session's blocking call has come back (a slow, checked
                // build on a busy machine takes a while), then the tasks settle.
                asio::steady_timer settle(co_await asio::this_coro::executor);
                // Polls with a timer rather than a blocking wait, since with a single loop the
                // sessions run on this same thread and could not progress. The 1000 rounds of 10
                // ms cap it at about ten seconds.
                for (int waited = 0; same_thread + other_thread < static_cast<int>(sessions) && waited < 1000; ++waited) {
                    settle.expires_after(10ms);
                    co_await settle.async_wait(asio::use_awaitable);
                }
                settle.expires_after(200ms);
                co_await settle.async_wait(asio::use_awaitable);
                // The stubborn tasks linger 300 ms against a limit of 100 ms, so one per session
                // loop is left over: 3 for the case with three session loops, reported as one sum.
                left = co_await self.cancel_group_with_timeout(1, 100ms, QStringLiteral("连接清理"));
            },
            c.session_loops);
        engine.start();
        ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
        const std::size_t n = std::min(c.session_loops, MAX_SESSION_LOOPS);
        EXPECT_EQ(loop_count, c.expected_loops) << c.session_loops;
        EXPECT_EQ(same_thread.load(), static_cast<int>(4 * n)) << c.session_loops;
        EXPECT_EQ(other_thread.load(), 0) << c.session_loops;
        // With one loop the sessions share the control loop; otherwise each session loop took its turn.
        std::set<std::size_t> expected_used;
        // Loop 0 is the control loop. The expected set is {0} for a single loop and {1, 2, 3} for
        // the case with four, so a session placed on the control loop beside session loops would
        // fail the comparison.
        for (std::size_t i = c.expected_loops == 1 ? 0 : 1; i < c.expected_loops; ++i)
            expected_used.insert(i);
        EXPECT_EQ(loops_used, expected_used) << c.session_loops;
        EXPECT_EQ(left, n) << c.session_loops;
        EXPECT_TRUE(engine.events_of("log").contains(QStringLiteral("[停止] 连接清理仍有 %1 个任务未及时退出，已强制跳过等待").arg(n)))
            << engine.events().join("\n").toStdString();
        EXPECT_EQ(stubborn_ended.load(), static_cast<int>(n)) << "the shutdown drain lets lingering tasks end";
        EXPECT_EQ(engine.events_of("stopped").size(), 1);
        EXPECT_EQ(engine.events().last(), QStringLiteral("stopped|代理已停止"));
        EXPECT_EQ(engine.task_count(), 0U);
        EXPECT_TRUE(wait_until([] { return thread_count() == 1; })) << thread_count();
    }
}

}  // namespace
}  // namespace brinova

namespace brinova {
namespace {

// A wait for a group without cancelling it (the stop's wait for the listeners'
// accepting tasks) counts the tasks of every loop and leaves them running.
TEST(EngineRuntime, GroupWaitsWithoutCancellingSpanEveryLoop)
{
    std::atomic<int> cancelled{0}, ended{0};
    std::size_t left_of_ending = 99, left_of_lingering = 99;
    std::atomic<int> lingering_cancelled_before_stop{-1};
    ScriptedEngine engine(
        [&](ScriptedEngine& self) -> asio::awaitable<void> {
            auto task = [](std::chrono::milliseconds lasts, std::atomic<int>& was_cancelled,
                           std::atomic<int>& done) -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, lasts);
                auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                // The wait reports an error only when it was cancelled, so `was_cancelled`
                // separates tasks that were cut short from those that ran their time, while `done`
                // counts both.
                if (ec)
                    ++was_cancelled;
                ++done;
            };
            // Starts at 1 to leave out the control loop. With three session loops this puts three
            // short tasks in group 5 and three hour-long ones in group 6.
            for (std::size_t loop = 1; loop < self.loop_count(); ++loop) {
                self.spawn_task_on(loop, task(50ms, cancelled, ended), 5);
                self.spawn_task_on(loop, task(1h, cancelled, ended), 6);
            }
            left_of_ending = co_await self.wait_group_ended(5, 5s);
            left_of_lingering = co_await self.wait_group_ended(6, 100ms);
            // Read before the body returns, because the shutdown that follows does cancel the long
            // tasks; a later reading could not tell the wait's effect from the shutdown's.
            lingering_cancelled_before_stop = cancelled.load();
        },
        3);
    engine.start();
    ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
    EXPECT_EQ(left_of_ending, 0U);
    EXPECT_EQ(left_of_lingering, 3U);
    EXPECT_EQ(lingering_cancelled_before_stop.load(), 0);
    EXPECT_EQ(ended.load(), 6) << "the shutdown still ends the lingering ones";
    // Unlike the cancelling wait, this one leaves it to the caller to act on the returned number
    // and logs nothing about the three tasks that outlasted it.
    EXPECT_TRUE(engine.events_of("log").isEmpty()) << engine.events().join("\n").toStdString();
}

}  // namespace
}  // namespace brinova
