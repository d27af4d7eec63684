/*
 * Reads this process's CPU time, resident memory and open-file limit, and can raise the soft
 * limit. No state is kept between calls, and a value that cannot be read comes back as 0. After an
 * attempted change the limit is read again, so the caller learns what is in force and not what was
 * asked for.
 */
#include "platform/resource_usage.h"

#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace brinova::platform {

namespace {

double clock_seconds(clockid_t clock)
{
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0)
        return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

double thread_cpu_seconds()
{
    return clock_seconds(CLOCK_THREAD_CPUTIME_ID);
}

double process_cpu_seconds()
{
    return clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
}

std::uint64_t resident_memory_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident))
        return 0;
    // statm counts in pages, so 2560 resident pages of 4096 bytes give 10485760 bytes.
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t raise_open_file_limit(std::uint64_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur >= wanted)
        return limit.rlim_cur;
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    // Raising the hard limit needs privilege. With 65536 wanted and a hard limit of 4096, an
    // unprivileged process fails here and the second attempt settles for 4096.
    if (raised.rlim_max < wanted)
        raised.rlim_max = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        // Not allowed above the hard limit: go as far as it lets us.
        raised = limit;
        raised.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

std::uint64_t raise_open_file_limit_to_hard()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            // "Unlimited" is capped by the kernel's per-process maximum.
            std::ifstream nr_open("/proc/sys/fs/nr_open");
            std::uint64_t most = 0;
            // Requiring a value above the current soft limit keeps this step from lowering it.
            if (nr_open >> most && most > limit.rlim_cur) {
                raised.rlim_cur = static_cast<rlim_t>(most);
                ::setrlimit(RLIMIT_NOFILE, &raised);
            }
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // "Unlimited" becomes the largest 64-bit value, so callers can compare the result as a plain
    // number.
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t open_file_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace brinova::platform
