/*
 * Runs real programs as children and checks their output pipes, the signals sent to their process
 * group, their exit codes and their reaping. A test usually spawns a child, takes its stdout onto
 * a local io_context, pumps that loop with run_for or poll, and then compares what arrived. A
 * normal end is expected as the exit status, a death by SIGKILL as -SIGKILL. Several tests also
 * call waitpid directly, where -1 shows that the child has already been collected.
 */
#include "platform/child_process.h"
#include "platform/process.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <fstream>
#include <thread>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using brinova::platform::ChildProcess;
using namespace std::chrono_literals;

namespace {

// Everything `pipe` gives until its end, read on `io`.
std::string read_to_end(asio::io_context& io, brinova::platform::ChildPipe& pipe)
{
    // A detached coroutine drops its exception, so a failed read shows only through `done` staying
    // false.
    std::string out;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        char buf[4096];
        for (;;) {
            const auto n = co_await pipe.read_some(asio::buffer(buf));
            if (n == 0)
                break;
            out.append(buf, n);
        }
        done = true;
    }, asio::detached);
    // Returns as soon as the coroutine ends and no work is left; the 10 s only bound a read that
    // never finishes.
    io.run_for(10s);
    EXPECT_TRUE(done);
    // A loop that ran out of work stays stopped, so without this the next read on the same `io`
    // would return at once with nothing.
    io.restart();
    return out;
}

// Running, as opposed to gone or a zombie waiting for its parent.
bool alive(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The program name in parentheses may itself hold spaces or a ')', so the last one is
    // searched. In "42 (sh) S 1" it is at index 6 and the state letter at 8.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls /proc every 10 ms without reaping, so a zombie counts as ended and its exit status stays
// available to a later wait. The state is read once more after the loop, so an end right at the
// deadline still counts.
bool ends_within(int pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (alive(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return !alive(pid);
}

}  // namespace

TEST(ChildProcess, PipesCarryBothStreamsAndTheExitCodeIsReaped)
{
    const auto sh = brinova::platform::find_system_tool("sh");
    std::string error;
    auto child = ChildProcess::spawn(sh, {"-c", "echo out; echo err >&2; pwd >&2; exit 7"}, {"/tmp", {}}, &error);
    ASSERT_TRUE(child) << error;
    asio::io_context io;
    auto out = child->take_stdout(io.get_executor());
    auto err = child->take_stderr(io.get_executor());
    ASSERT_TRUE(out && err);
    // The pipe is handed out once; a second take gives nothing.
    EXPECT_FALSE(child->take_stdout(io.get_executor()));
    // Stderr can wait unread meanwhile because its few bytes fit in the pipe's buffer.
    EXPECT_EQ(read_to_end(io, *out), "out\n");
    EXPECT_EQ(read_to_end(io, *err), "err\n/tmp\n");
    EXPECT_EQ(child->wait_for(5s), 7);
    EXPECT_EQ(child->exit_code(), 7);
    EXPECT_FALSE(child->terminate());  // gone: nothing is sent
    // waitpid would give 0 for a running child and the pid for a zombie; -1 means wait_for has
    // already collected it.
    EXPECT_EQ(::waitpid(child->pid(), nullptr, WNOHANG), -1);
}

// The order inside the script matters: an ignored signal is inherited by programs started later,
// so the background sleep must start before the trap to remain open to SIGTERM.
TEST(ChildProcess, TerminateEndsTheWholeGroupAndKillEndsOneThatIgnoresIt)
{
    const auto sh = brinova::platform::find_system_tool("sh");
    // The shell ignores SIGTERM; its background sleep is in the same group and does not.
    auto child = ChildProcess::spawn(sh, {"-c", "sleep 30 & s=$!; trap '' TERM; echo $s; while :; do sleep 1; done"});
    ASSERT_TRUE(child);
    asio::io_context io;
    auto out = child->take_stdout(io.get_executor());
    std::string line;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        char buf[64];
        // The shell loops for ever, so the end of the stream cannot mark the end of the answer;
        // the newline does, even if the pid arrives in pieces.
        while (line.find('\n') == std::string::npos) {
            const auto n = co_await out->read_some(asio::buffer(buf));
            if (n == 0)
                break;
            line.append(buf, n);
        }
    }, asio::detached);
    io.run_for(5s);
    const int sleeper = std::stoi(line);
    // Seen running first, or its absence after terminate() would prove nothing.
    ASSERT_TRUE(alive(sleeper));

    EXPECT_TRUE(child->terminate());
    EXPECT_TRUE(ends_within(sleeper, 5s));
    // An empty result means the time ran out: the shell outlived the SIGTERM that ended the
    // sleeper.
    EXPECT_FALSE(child->wait_for(300ms));
    EXPECT_TRUE(child->kill());
    EXPECT_EQ(child->wait_for(5s), -SIGKILL);
}

TEST(ChildProcess, ClosingAPipeEndsAPendingReadAndDestructionReapsARunningChild)
{
    const auto sleep = brinova::platform::find_system_tool("sleep");
    int pid = 0;
    {
        auto child = ChildProcess::spawn(sleep, {"30"});
        ASSERT_TRUE(child);
        pid = child->pid();
        asio::io_context io;
        // Declared after `io` and so destroyed before it, while the loop it was taken on still
        // exists.
        auto out = child->take_stdout(io.get_executor());
        std::optional<std::size_t> got;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            char buf[16];
            got = co_await out->read_some(asio::buffer(buf));
        }, asio::detached);
        // Runs the coroutine up to its suspension, so that close() meets a read that is really
        // pending.
        io.poll();
        out->close();
        io.run_for(2s);
        // The closed pipe ends the read with 0 bytes, like the end of a stream, rather than with
        // an exception.
        EXPECT_EQ(got, 0U);
        EXPECT_FALSE(out->is_open());
    }
    // The sleep had most of its 30 s left, so only a destructor that ended and reaped it leaves no
    // child here.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, MissingProgramIsReported)
{
    std::string error;
    EXPECT_FALSE(ChildProcess::spawn("/nonexistent/sing-box", {"run"}, {}, &error));
    EXPECT_NE(error.find("/nonexistent/sing-box"), std::string::npos);
}

namespace {

// Whether this kernel gives pidfds, which let an exit wake the loop itself.
bool kernel_has_pidfd()
{
#ifdef SYS_pidfd_open
    // Our own pid surely exists, so a failure means that pidfds are not available here.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
#else
    return false;
#endif
}

}  // namespace

TEST(ChildProcess, AnExitWakesTheLoopOnceAndIsReaped)
{
    const auto sh = brinova::platform::find_system_tool("sh");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {"exits with a code after a while", {"-c", "sleep 0.4; exit 5"}, 5},
        {"ended by a signal", {"-c", "kill -9 $$"}, -SIGKILL},
        {"already gone when the wait starts", {"-c", "exit 0"}, 0},
    };
    for (const auto& c : cases) {
        auto child = ChildProcess::spawn(sh, c.args);
        ASSERT_TRUE(child) << c.name;
        // Waits until the child is a zombie but leaves it uncollected, so wait_exit() starts on an
        // exit that has already happened.
        if (std::string(c.name).starts_with("already")) {
            ASSERT_TRUE(ends_within(child->pid(), 5s)) << c.name;
        }
        asio::io_context io;
        std::optional<int> code;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { code = co_await child->wait_exit(); }, asio::detached);
        // run() counts the handlers it ran: a loop that looked at intervals
        // would run one per look while the child sleeps.
        const std::size_t handlers = io.run_for(10s);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(child->exit_code(), c.code) << c.name;
        EXPECT_EQ(::waitpid(child->pid(), nullptr, WNOHANG), -1) << c.name << ": not reaped";
        // Looking every 20 ms through the 0.4 s sleep would run about 20 handlers, well above this
        // bound.
        if (kernel_has_pidfd()) {
            EXPECT_LE(handlers, 4U) << c.name;
        }
    }
    // Skipped only at the end, so the exit codes and the reaping have been checked on such kernels
    // too.
    if (!kernel_has_pidfd())
        GTEST_SKIP() << "no pidfd on this kernel: the wait looks every 20 ms, so its wake-ups were not counted";
}

TEST(ChildProcess, ACancelledWaitLeavesTheChildRunningAndALaterWaitSeesItsEnd)
{
    const auto sleep = brinova::platform::find_system_tool("sleep");
    auto child = ChildProcess::spawn(sleep, {"30"});
    ASSERT_TRUE(child);
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool ended = false;
    // The slot belongs to the completion handler; through it the signal reaches the spawned wait,
    // and the handler then receives the exception.
    asio::co_spawn(io, child->wait_exit(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int) {
                       failure = e;
                       ended = true;
                   }));
    // Brings the wait to its suspension, so the cancellation hits one in progress.
    io.poll();
    EXPECT_FALSE(ended);
    cancel.emit(asio::cancellation_type::terminal);
    io.run_for(5s);
    ASSERT_TRUE(ended);
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (...) {
        ADD_FAILURE() << "the cancelled wait ended another way";
    }
    // No code yet: cancelling gave up the wait, not the child.
    EXPECT_EQ(child->poll(), std::nullopt);

    io.restart();
    std::optional<int> code;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { code = co_await child->wait_exit(); }, asio::detached);
    // The second wait is pending before the kill, so it has to be woken by the exit.
    io.poll();
    EXPECT_TRUE(child->kill());
    io.run_for(10s);
    EXPECT_EQ(code, -SIGKILL);
    // The blocking wait agrees once the child is gone.
    EXPECT_EQ(child->wait_for(0ms), -SIGKILL);
}

// Children get the standard streams and nothing else, also descriptors that a
// library opened without close-on-exec (sockets, a file): both ways of starting
// a program, the long-running child and the tool run to its end.
TEST(ChildProcess, ChildrenStartWithOnlyTheStandardStreams)
{
    const int leaky_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    const int leaky_file = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 would pass for standard streams in the list and hide a leak.
    ASSERT_GE(leaky_socket, 3);
    ASSERT_GE(leaky_file, 3);
    const std::string list_fds = BRINOVA_TEST_BIN_DIR "/list_fds";

    const auto tool = brinova::platform::run_process(list_fds, {});
    EXPECT_EQ(tool.out, "0 1 2\n") << tool.error;

    std::string error;
    auto child = ChildProcess::spawn(list_fds, {}, {}, &error);
    ASSERT_TRUE(child) << error;
    asio::io_context io;
    auto out = child->take_stdout(io.get_executor());
    ASSERT_TRUE(out);
    EXPECT_EQ(read_to_end(io, *out), "0 1 2\n");
    EXPECT_EQ(child->wait_for(5s), 0);
    ::close(leaky_socket);
    ::close(leaky_file);
}
