#pragma once

#include "diagnostic/probe_result.h"
#include "utils/json_writer.h"
#include "utils/shared_types.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brinova {

// File name of the probe program beside Brinova.
inline constexpr const char* DIAGNOSTIC_EXE_NAME = "diagnostic";
// Target pinged by default (a public DNS resolver).
inline constexpr const char* DEFAULT_TARGET_IP = "223.5.5.5";
// Overall time limit of one probe run.
inline constexpr double PROBE_TIMEOUT_SEC = 20.0;

// One of the checks derived from an adapter's own scan record.
struct ConfigurationCheck {
    std::string key;    // "source_binding", "gateway", "dns" or "metric"
    std::string level;  // "pass", "warn" or "fail"
    std::string detail;
    std::optional<std::string> mode;  // "auto" or "fixed"; the metric check only

    bool operator==(const ConfigurationCheck&) const = default;
};

// The outcome of one probe run (its line's fields; `status` is a HealthStatus
// word), with what the diagnostics worker adds for the pages.
struct DiagnosticResult : diagnostic::ProbeResult {
    std::string name;
    std::string ip;
    std::vector<ConfigurationCheck> checks;
};

// Whether the probe measured: it sent echoes, or the result gives no reason
// why it sent none. A check that could not run (no probe program, a probe that
// failed to start or gave no answer) carries the reason in `note` and no echo.
bool probe_ran(const DiagnosticResult& result);

// The nine probe keys of a result, in their order.
ordered_json to_json(const DiagnosticResult& result);

// Runs the probe for one source address on a worker thread and resumes the
// caller's coroutine with the result; every failure becomes an "unavailable"
// result with a note, never an error.
asio::awaitable<DiagnosticResult> run_diagnostic(std::string src_ip,
                                                 std::string target_ip = DEFAULT_TARGET_IP,
                                                 double timeout = PROBE_TIMEOUT_SEC);

// The same run, blocking the calling thread.
DiagnosticResult run_diagnostic_blocking(const std::string& src_ip,
                                         const std::string& target_ip = DEFAULT_TARGET_IP,
                                         double timeout = PROBE_TIMEOUT_SEC);

// The four checks, in the order source_binding, gateway, dns, metric.
std::vector<ConfigurationCheck> build_configuration_checks(const SelectedNic& adapter,
                                                           const DiagnosticResult& result);

// The probe beside the program, else in the working folder; nullopt if neither.
std::optional<std::filesystem::path> get_diagnostic_path();

// The folder where the probe is expected: that of the running executable.
std::filesystem::path _base_dir();

DiagnosticResult _fallback_result(const std::string& src_ip, const std::string& target_ip,
                                  const std::string& note);

// Turns the probe's parsed JSON value into a well-typed result.
DiagnosticResult _normalize(const ordered_json& raw, const std::string& src_ip,
                            const std::string& target_ip);

// The probe's integer fields as they are read: integers as they are, fractions
// truncated, booleans as 1/0, whole numbers written as text; else `fallback`.
int64_t _int(const ordered_json* value, int64_t fallback);

// The last non-blank line of the probe's output (decoded as UTF-8 with
// replacement, stripped); empty when there is none.
std::string _last_output_line(const std::string& raw_output);

}  // namespace brinova
