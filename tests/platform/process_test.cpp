/*
 * Runs system tools through run_process and checks captured output, exit codes, input, time-outs
 * and failed starts. Each call blocks until the child has ended or its time is up, and the result
 * then holds everything. The scripts provoke the hard cases: full pipes, a grandchild holding a
 * pipe, and a child that closes its input.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

using brinova::platform::find_system_tool;
using brinova::platform::ProcessOptions;
using brinova::platform::run_process;

TEST(Process, CapturesBothStreamsAndExitCode)
{
    const auto sh = find_system_tool("sh");
    ASSERT_FALSE(sh.empty());
    const auto r = run_process(sh, {"-c", "printf out; printf err >&2; exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell)
{
    const auto echo = find_system_tool("echo");
    ASSERT_FALSE(echo.empty());
    const auto r = run_process(echo, {"a;b", "$(id)", "'q'"});
    EXPECT_EQ(r.out, "a;b $(id) 'q'\n");
}

TEST(Process, TimeOutKillsTheWholeGroupAndReaps)
{
    const auto sh = find_system_tool("sh");
    ProcessOptions opts;
    opts.timeout = std::chrono::milliseconds(300);
    // The grandchild keeps the pipe open; killing the group must end it too.
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_process(sh, {"-c", "sleep 30 & echo started; wait"}, opts);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    // A timed-out run reports -1 as its code but keeps the output that came before.
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(took, std::chrono::seconds(5));
    // No child of ours is left to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Process, LargeOutputOnBothPipesDoesNotDeadlock)
{
    const auto sh = find_system_tool("sh");
    // Each stream exceeds a usual 64 KiB pipe. Reading stdout to its end before touching stderr
    // would hang, as the shell would block on stderr with stdout still open.
    const auto r = run_process(sh, {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 300000U);
    EXPECT_EQ(r.err.size(), 300000U);
}

TEST(Process, StdinIsWrittenAndMissingProgramIsReported)
{
    const auto cat = find_system_tool("cat");
    ProcessOptions opts;
    opts.stdin_data = "hello";
    // cat ends only at the end of its input, so the pipe must also be closed after the data.
    EXPECT_EQ(run_process(cat, {}, opts).out, "hello");

    const auto missing = run_process("/nonexistent/tool", {});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.error.empty());
    // A name that climbs out of the tool folders finds nothing.
    EXPECT_TRUE(find_system_tool("../sh").empty());
}

TEST(Process, ChildThatIgnoresItsInputDoesNotKillTheCaller)
{
    const auto sh = find_system_tool("sh");
    ProcessOptions opts;
    opts.stdin_data.assign(1U << 20U, 'x');  // far more than a pipe holds
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the writer, here
    // the test program.
    const auto r = run_process(sh, {"-c", "exec 0<&-; echo done; exit 4"}, opts);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.out, "done\n");
}
