// Drives a libFuzzer-style entry point with seeded pseudo-random inputs, so the
// same target runs as a short, repeatable test with g++ (no libFuzzer runtime).
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional seed corpus: a target may define this to return interesting inputs to mutate.
extern "C" __attribute__((weak)) std::vector<std::vector<uint8_t>> brinova_fuzz_seeds();

int main(int argc, char** argv)
{
    const long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    std::mt19937 rng(12345);
    std::vector<std::vector<uint8_t>> seeds;
    if (brinova_fuzz_seeds)
        seeds = brinova_fuzz_seeds();
    std::vector<uint8_t> buf;
    for (long i = 0; i < iterations; ++i) {
        if (!seeds.empty() && (i % 2 == 0)) {
            buf = seeds[rng() % seeds.size()];
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int f = 0; f < flips && !buf.empty(); ++f) {
                const size_t at = rng() % buf.size();
                switch (rng() % 4) {
                case 0: buf[at] = static_cast<uint8_t>(rng()); break;
                case 1: buf.erase(buf.begin() + static_cast<long>(at), buf.end()); break;
                case 2: buf.insert(buf.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
                default: buf[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                }
            }
        } else {
            buf.resize(rng() % 600);
            for (auto& b : buf)
                b = static_cast<uint8_t>(rng());
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    return 0;
}
