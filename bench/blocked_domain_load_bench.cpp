// Loading time of a large blocked-domain list (the object form that saving
// writes): brinova_bench_blocked_domain_load [ENTRIES...], default 50000 100000 200000.
#include "utils/blocked_domain_tracker.h"
#include "platform/atomic_file.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::strtol(argv[i], nullptr, 10));
    if (sizes.empty())
        sizes = {50'000, 100'000, 200'000};
    const fs::path dir = fs::temp_directory_path() / ("brinova-load-bench-" + std::to_string(::getpid()));
    for (const long n : sizes) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            std::ofstream out(dir / "blocked_domains.json", std::ios::binary);
            out << "{\n  \"以太网\": {\n";
            for (long i = 0; i < n; ++i)
                out << "    \"host-" << i << ".example-domain.test\": 1999999999.5" << (i + 1 < n ? ",\n" : "\n");
            out << "  }\n}";
        }
        const auto bytes = fs::file_size(dir / "blocked_domains.json");
        // The text's parse on its own, then the whole load.
        const auto text = brinova::platform::read_whole_file(dir / "blocked_domains.json").value_or("");
        const auto parse_start = std::chrono::steady_clock::now();
        const auto doc = brinova::parse_json_bounded(text);
        const double parse =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - parse_start).count();
        brinova::BlockedDomainTracker::Options options;
        options.persist_dir = dir;
        const auto start = std::chrono::steady_clock::now();
        brinova::BlockedDomainTracker tracker(options);
        const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto listed = tracker.all_blocked();
        const std::size_t entries = listed.empty() ? 0 : listed.front().second.size();
        const auto save_start = std::chrono::steady_clock::now();
        tracker.save();
        const double save = std::chrono::duration<double>(std::chrono::steady_clock::now() - save_start).count();
        std::printf("entries=%ld file=%.1f MiB loaded=%zu parse=%.3f s load=%.3f s save=%.3f s\n", n,
                    static_cast<double>(bytes) / (1 << 20), entries, parse, load, save);
    }
    fs::remove_all(dir);
    return 0;
}
