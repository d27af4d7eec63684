#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>

namespace brinova::test {

// The session loops the engine tests run with unless a test is about one loop's
// details. Several, so sessions really cross threads; the environment variable
// BRINOVA_TEST_SESSION_LOOPS (1 .. 8) runs the whole suite with another count,
// BRINOVA_TEST_SESSION_LOOPS=1 for the single-loop run.
inline constexpr std::size_t SUITE_SESSION_LOOPS = 4;

inline std::size_t suite_session_loops()
{
    if (const char* text = std::getenv("BRINOVA_TEST_SESSION_LOOPS")) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 10);
        if (end != text && *end == '\0' && value >= 1 && value <= 8)
            return static_cast<std::size_t>(value);
    }
    return SUITE_SESSION_LOOPS;
}

}  // namespace brinova::test
