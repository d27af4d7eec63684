#pragma once

// Summary figures shared by the GUI-thread benchmarks.

#include <QElapsedTimer>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

namespace brinova::bench {

struct Figures {
    double median_us, p95_us, max_us;
};

// Median, 95th percentile and worst of `samples` (microseconds; not empty).
inline Figures figures(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))]; };
    return {at(0.5), at(0.95), samples.back()};
}

// One line: the label, then median / p95 / max in microseconds.
inline void print_figures(const char* label, const Figures& f)
{
    std::printf("%-10s median %9.1f us   p95 %9.1f us   max %9.1f us\n", label, f.median_us, f.p95_us, f.max_us);
}

// Seconds since `timer` was started.
inline double seconds(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// The process's peak resident memory so far, in MiB.
inline long peak_rss_mib()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

}  // namespace brinova::bench
