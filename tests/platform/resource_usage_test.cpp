/*
 * Checks that the soft limit on open files can be raised to the hard one. The work happens in a
 * forked child, whose exit code carries the verdict back, so the test runner's own limits stay as
 * they were.
 */
#include "platform/resource_usage.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs `body` in a child process (limits are per process) and returns its exit code.
template <typename F>
int in_child(F body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 100 stands for a child that did not exit normally, apart from the body's codes 2 to 4, which
    // name the failed step.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(ResourceUsage, SoftDescriptorLimitIsRaisedToTheHardOne)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Keeps the hard limit well above the 256 set below, so that raising has a visible effect.
    if (limit.rlim_max < 512)
        GTEST_SKIP() << "the hard descriptor limit here is only " << limit.rlim_max;
    const int rc = in_child([] {
        rlimit low{};
        ::getrlimit(RLIMIT_NOFILE, &low);
        const rlim_t hard = low.rlim_max;
        low.rlim_cur = 256;  // a desktop session's soft limit, only lower
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            return 2;
        if (brinova::platform::open_file_limit() != 256)
            return 3;
        const std::uint64_t now = brinova::platform::raise_open_file_limit_to_hard();
        rlimit after{};
        ::getrlimit(RLIMIT_NOFILE, &after);
        if (after.rlim_cur != hard || now != brinova::platform::open_file_limit())
            return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
