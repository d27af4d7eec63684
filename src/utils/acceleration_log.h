#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace brinova {

// Begins every session header; the file is split into sessions at this text only.
inline constexpr const char* SESSION_MARKER = "=== Brinova Acceleration Session |";
// Sessions kept by default (the new one included).
inline constexpr int MAX_SESSIONS = 3;
// A log file larger than this is not read back: it is kept aside and a new one begins.
inline constexpr std::size_t MAX_LOG_FILE_BYTES = 16U << 20U;

// The troubleshooting record of the latest acceleration sessions in one UTF-8 text
// file with CR LF line ends (default ~/.brinova/logs/app.log). A session is a header
// and adapters line, the key events, and an end line. Each start trims the file to the
// last `max_sessions` sessions. No operation throws or reports file-system errors.
// Something other than a regular file at the path (a FIFO, a device) or a file past
// MAX_LOG_FILE_BYTES is moved aside as "app.log.damaged-<time>" first; a link or a
// file that cannot be read is neither trimmed nor followed.
//
// Text from outside (messages, mode, adapter names, reason) is written on one line:
// CR, LF and other control characters are escaped (\r, \n, \xNN, \uNNNN) and a
// session marker inside it is broken up, so it can forge neither a line nor a session.
// The log file a store built without a path writes: in the program's own home.
std::filesystem::path default_acceleration_log_path();

class AccelerationLogStore {
public:
    // An empty `path` selects the default; `max_sessions` below 1 counts as 1.
    explicit AccelerationLogStore(std::filesystem::path path = {}, int max_sessions = MAX_SESSIONS);
    virtual ~AccelerationLogStore() = default;

    const std::filesystem::path& path() const { return _path; }
    int max_sessions() const { return _max_sessions; }
    // True while a session is open.
    bool active() const { return _active.load(); }

    // Opens a session: trims the file, then writes the header and adapters line.
    // Does nothing while a session is open.
    void start(const std::string& mode, const std::vector<std::string>& adapters = {});
    // Writes one event line while a session is open, when the message is a key event
    // or `force` is set. Empty (or blank) messages are never written. Any thread.
    void record(const std::string& message, bool force = false);
    // Writes the end line and closes the session; does nothing when none is open.
    // (Virtual for tests that make it fail.)
    virtual void finish(const std::string& reason = "stopped");

    // Whether a message is worth keeping (failures, lifecycle and configuration
    // events), as opposed to per-connection and per-flow chatter.
    static bool is_key_event(const std::string& message);
    // Whether a message reports a failure (the first test of is_key_event).
    static bool reports_failure(const std::string& message);
    // The current local time, e.g. 2025-06-01T20:15:03+08:00.
    static std::string timestamp();
    // `text` on one line, safe to put into the file (see the class comment).
    static std::string escape_for_line(const std::string& text);

private:
    static std::vector<std::string> _sessions_in(const std::string& text);
    void _rewrite_sessions(const std::vector<std::string>& sessions);
    void _append(const std::string& item);
    void _remove_legacy_rotations();

    std::filesystem::path _path;
    int _max_sessions;
    std::atomic<bool> _active{false};
    mutable std::recursive_mutex _lock;
};

}  // namespace brinova
