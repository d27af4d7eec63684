#pragma once

#include <functional>
#include <string>

namespace brinova {

// A module logger, named after its module (for example "utils.config_manager").
// Lines are "%(asctime)s - %(name)s - %(levelname)s - %(message)s", written to
// standard error at INFO level and above unless a sink is installed.
class Logger {
public:
    explicit Logger(std::string name);

    void debug(const std::string& message) const;
    void info(const std::string& message) const;
    void warning(const std::string& message) const;
    void error(const std::string& message) const;

    const std::string& name() const { return _name; }

private:
    void write(const char* level, int rank, const std::string& message) const;
    std::string _name;
};

// Where finished log lines go (no trailing newline). An empty sink restores
// standard error. Returns the previous sink; tests use it to capture lines.
using LogSink = std::function<void(const std::string& line)>;
LogSink set_log_sink(LogSink sink);

// Start-up prints on standard output: "[INFO] ", "[WARN] " and "[ERROR] ".
void print_info(const std::string& message);
void print_warn(const std::string& message);
void print_error(const std::string& message);

}  // namespace brinova
