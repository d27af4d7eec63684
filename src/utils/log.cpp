/*
 * Builds timestamped log lines and passes those that reach a fixed threshold to one process-wide
 * sink, or to standard error when none is set. Writing a line and swapping the sink take the same
 * mutex, so lines from several threads do not mix. The print functions go straight to standard
 * output, with no threshold, timestamp or lock.
 */
#include "utils/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

namespace brinova {

namespace {

constexpr int kDebug = 10;
constexpr int kInfo = 20;
constexpr int kWarning = 30;
constexpr int kError = 40;
constexpr int kThreshold = kInfo;

// Built on first use, so logging from another static's constructor still finds it ready.
std::mutex& sink_mutex()
{
    static std::mutex m;
    return m;
}

LogSink& sink()
{
    static LogSink s;
    return s;
}

// "2026-12-17 09:36:54,123", local time.
std::string asctime_now()
{
    const auto now = std::chrono::system_clock::now();
    const auto t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // Continues where strftime stopped; the padding turns 7 ms into ",007".
    std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(ms));
    return buf;
}

}  // namespace

Logger::Logger(std::string name) : _name(std::move(name)) {}

void Logger::debug(const std::string& message) const { write("DEBUG", kDebug, message); }
void Logger::info(const std::string& message) const { write("INFO", kInfo, message); }
void Logger::warning(const std::string& message) const { write("WARNING", kWarning, message); }
void Logger::error(const std::string& message) const { write("ERROR", kError, message); }

void Logger::write(const char* level, int rank, const std::string& message) const
{
    if (rank < kThreshold)
        return;
    const std::string line = asctime_now() + " - " + _name + " - " + level + " - " + message;
    // Held while the sink runs. The mutex is not recursive, so a sink must not log at INFO or
    // above, nor call set_log_sink.
    std::lock_guard lock(sink_mutex());
    if (sink())
        sink()(line);
    else
        std::cerr << line << '\n' << std::flush;
}

LogSink set_log_sink(LogSink s)
{
    std::lock_guard lock(sink_mutex());
    LogSink old = std::move(sink());
    sink() = std::move(s);
    return old;
}

void print_info(const std::string& message) { std::cout << "[INFO] " << message << std::endl; }
void print_warn(const std::string& message) { std::cout << "[WARN] " << message << std::endl; }
void print_error(const std::string& message) { std::cout << "[ERROR] " << message << std::endl; }

}  // namespace brinova
