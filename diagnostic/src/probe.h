#pragma once

#include "diagnostic/probe_result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace diagnostic {

inline constexpr int kEchoCount = 10;
inline constexpr uint32_t kEchoTimeoutMs = 1000;
inline constexpr std::string_view kPayload = "Brinova-Diagnostic-Probe";
inline constexpr std::string_view kDefaultTarget = "223.5.5.5";

// What one echo round came to.
struct EchoOutcome {
    enum class Kind { Reply, Lost, BindFailed };
    Kind kind = Kind::Lost;
    uint32_t rtt_ms = 0;
};

// Sends ICMP echo requests from one source address. The real one lives in
// icmp_echo.*; tests use a scripted fake.
class EchoSender {
public:
    virtual ~EchoSender() = default;
    // Prepares the sender; false when no ICMP socket can be had at all.
    virtual bool open() = 0;
    // One echo from `src` to `dst` (network byte order), waiting at most
    // `timeout_ms` for its own reply. `round` numbers the rounds from 0.
    virtual EchoOutcome send_echo(uint32_t src, uint32_t dst, int round, std::string_view payload,
                                  uint32_t timeout_ms) = 0;
};

// The value of `flag` ("--src-ip"), given either as the next argument or after
// "flag="; only the first match counts; nullopt when absent.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag);

// A dotted-quad IPv4 address in network byte order; nullopt when malformed.
std::optional<uint32_t> parse_ipv4(std::string_view text);

// Escapes text for a JSON string: backslash, double quote and every control character.
std::string json_escape(std::string_view text);

// The statistics and status over the answered round-trip times.
void fill_statistics(ProbeResult& result, const std::vector<uint32_t>& rtts, bool bind_failed);

// The whole run over the arguments (without the program name).
ProbeResult run_probe(const std::vector<std::string>& args, EchoSender& sender);

// The one output line, ending in a single LF.
std::string format_result(const ProbeResult& result);

}  // namespace diagnostic
