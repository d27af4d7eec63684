// Loading and saving time of a large blocked-domain list (the object form that
// saving writes): blocked_domain_load_bench [ENTRIES...], by default the list's
// limit (BlockedDomainTracker::MAX_ENTRIES). Larger sizes load their newest
// MAX_ENTRIES entries. Each size runs twice: ordinary names with instants, and
// names of 150 characters in the older list form, whose save with an instant
// each would pass the read limit, so the save drops the oldest until it fits.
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
        sizes = {static_cast<long>(brinova::BlockedDomainTracker::MAX_ENTRIES)};
    const fs::path dir = fs::temp_directory_path() / ("brinova-load-bench-" + std::to_string(::getpid()));
    for (const long n : sizes) {
        for (const bool long_names : {false, true}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
            {
                std::ofstream out(dir / "blocked_domains.json", std::ios::binary);
                out << (long_names ? "{\n  \"以太网\": [\n" : "{\n  \"以太网\": {\n");
                for (long i = 0; i < n; ++i) {
                    const std::string name = "host-" + std::to_string(i) + ".example-domain.test";
                    if (long_names)
                        out << "    \"" << std::string(150 - name.size(), 'x') << name << "\"";
                    else
                        out << "    \"" << name << "\": 1999999999.5";
                    out << (i + 1 < n ? ",\n" : "\n");
                }
                out << (long_names ? "  ]\n}" : "  }\n}");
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
            std::size_t entries = 0;
            for (const auto& [nic, domains] : listed)
                entries += domains.size();
            const auto save_start = std::chrono::steady_clock::now();
            tracker.save();
            const double save = std::chrono::duration<double>(std::chrono::steady_clock::now() - save_start).count();
            const auto saved = fs::file_size(dir / "blocked_domains.json");
            std::printf("%-11s entries=%ld file=%.1f MiB loaded=%zu parse=%.3f s load=%.3f s save=%.3f s saved=%.1f MiB\n",
                        long_names ? "long names" : "ordinary", n, static_cast<double>(bytes) / (1 << 20), entries, parse,
                        load, save, static_cast<double>(saved) / (1 << 20));
        }
    }
    fs::remove_all(dir);
    return 0;
}
