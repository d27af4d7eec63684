#pragma once

#include <cstdint>
#include <string>

namespace diagnostic {

// What one probe run reports: the fields of its one JSON line, in line order.
// The probe fills it; the main program reads the line back into the same
// record, keeping whatever integer the line holds.
struct ProbeResult {
    std::string status = "unavailable";  // "available", "unstable" or "unavailable"
    int64_t loss_rate = 100;             // per cent of lost echoes
    int64_t avg_latency_ms = 0;
    int64_t jitter_ms = 0;
    int64_t sent = 0;
    int64_t received = 0;
    std::string src_ip;
    std::string target_ip;
    std::string note;
};

}  // namespace diagnostic
