// Benchmark: the cost of one adapter scan, the work the window's 5 s watch
// starts on its scan thread while acceleration is off.
//
//   adapter_scan_bench [--rounds N]   (default 50)
//
// Prints, per scan, the CPU time the process and the children it waited for
// used (user + system), and the wall time: median / 95th percentile / worst,
// in microseconds. The scan's log lines are dropped, not printed.
#include "bench_figures.h"
#include "platform/resource_usage.h"
#include "utils/log.h"
#include "utils/network_utils.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    int rounds = 50;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--rounds")
            rounds = std::max(5, std::atoi(argv[i + 1]));

    brinova::set_log_sink([](const std::string&) {});
    const auto cpu_now = [] { return brinova::platform::process_cpu_seconds() + brinova::platform::children_cpu_seconds(); };

    // One scan first, so that libraries and caches are warm for every measured one.
    const auto first = brinova::scan_network_adapters();
    std::printf("adapters found: %zu, success %d\n", first.adapters.size(), int(first.success));

    std::vector<double> cpu, wall;
    for (int r = 0; r < rounds; ++r) {
        const double cpu_before = cpu_now();
        const auto begin = std::chrono::steady_clock::now();
        const auto result = brinova::scan_network_adapters();
        wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
        cpu.push_back((cpu_now() - cpu_before) * 1e6);
        if (!result.success)
            std::fprintf(stderr, "scan %d failed: %s\n", r, result.message.c_str());
    }
    brinova::bench::print_figures("scan CPU", brinova::bench::figures(cpu));
    brinova::bench::print_figures("scan wall", brinova::bench::figures(wall));
    return 0;
}
