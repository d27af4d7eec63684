/*
 * Keeps a text log divided into sessions and trims it whenever a new session starts. start() reads
 * the old file, cuts it into blocks at SESSION_MARKER, writes the newest ones back and appends a
 * header; record() then appends event lines until finish() appends the end line. The open state in
 * _active changes under _lock, so an event line lands between its header and its end line. Outside
 * text passes through escape_for_line() before it is appended, and line ends become CR LF at the
 * moment of writing.
 */
#include "utils/acceleration_log.h"

#include "platform/atomic_file.h"
#include "platform/user_home.h"
#include "utils/stored_file.h"
#include "utils/text_util.h"

#include <QString>

#include <cstdio>
#include <ctime>
#include <string_view>

namespace brinova {

namespace {

// "Session End |" differs from the "Session |" of SESSION_MARKER, so an end line does not begin a
// new block when the file is split.
constexpr const char* END_MARKER = "=== Brinova Acceleration Session End | ended=";


// CR LF and lone CR become LF.
std::string to_lf(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Expects LF line ends: a CR LF given here would come out as CR CR LF. That is why file text goes
// through to_lf() before it is written again.
std::string to_crlf(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Creates the log's folder with its parents; false when it cannot.
bool ensure_folder(const std::filesystem::path& file)
{
    // A bare file name has no parent, so there is no folder to create.
    if (file.parent_path().empty())
        return true;
    return platform::create_private_folder(file.parent_path());
}

// Compares exactly, so callers pass case-folded text and the words must be in lower case. They are
// decoded as UTF-8 because some are Chinese.
bool contains_any(const QString& text, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (text.contains(QString::fromUtf8(w)))
            return true;
    return false;
}

}  // namespace

std::filesystem::path default_acceleration_log_path()
{
    return platform::user_home_folder() / ".brinova" / "logs" / "app.log";
}

AccelerationLogStore::AccelerationLogStore(std::filesystem::path path, int max_sessions)
    : _path(path.empty() ? default_acceleration_log_path() : std::move(path))
    , _max_sessions(max_sessions < 1 ? 1 : max_sessions)
{
    _remove_legacy_rotations();
}

std::string AccelerationLogStore::escape_for_line(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // Works on bytes. UTF-8 sequences other than the ones tested below pass through unchanged, and
    // so does a tab.
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        char buf[8];
        if (b == '\r') {
            out += "\\r";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b < 0x20 && b != '\t') {
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
        } else if (b == 0x7F) {
            out += "\\x7f";
        } else if (b == 0xC2 && i + 1 < text.size()
                   && static_cast<unsigned char>(text[i + 1]) >= 0x80
                   && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls (U+0080-U+009F; U+0085 reads as a line break).
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            out += buf;
            ++i;
        } else if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
                   && (static_cast<unsigned char>(text[i + 2]) == 0xA8
                       || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // U+2028 and U+2029, the Unicode line and paragraph separators.
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(b);
        }
    }
    // A marker inside outside text must not start a session when the file is read back.
    const std::string_view marker = SESSION_MARKER;
    // The backslash goes before the marker's last character, giving "Session \|", which no longer
    // matches. This runs after the escaping, on the text that will really be written.
    for (size_t pos = out.find(marker); pos != std::string::npos; pos = out.find(marker, pos)) {
        out.insert(pos + marker.size() - 1, "\\");
        pos += marker.size() + 1;
    }
    return out;
}

std::string AccelerationLogStore::timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    // Seconds east of UTC, negative to the west.
    const long offset = tm.tm_gmtoff;
    // The sign is printed separately, so the amount is made positive first: -12600 gives 210
    // minutes and "-03:30". The remainder keeps the hours within two digits.
    const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (100 * 60));
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return std::string(date) + zone;
}

namespace {

bool holds_failure_word(const QString& folded)
{
    return contains_any(folded, {"失败", "错误", "异常", "超时", "无法", "回滚", "崩溃", "error", "fail", "exception",
                                 "timeout", "fatal", "panic"});
}

}  // namespace

bool AccelerationLogStore::reports_failure(const std::string& message)
{
    return holds_failure_word(QString::fromUtf8(message).toCaseFolded());
}

// The order of the tests decides. A failure word wins over everything, so a "[tcp]" line that
// mentions a timeout is kept. The two exclusions come next, because their lines could otherwise
// match broad words such as "route" or "sing-box" in the last list.
bool AccelerationLogStore::is_key_event(const std::string& message)
{
    const QString text = QString::fromUtf8(message).toCaseFolded();
    if (holds_failure_word(text))
        return true;
    if (text.startsWith(QStringLiteral("[sing-box:")))
        return false;
    if (contains_any(text, {"[tcp]", "[udp]", "[调度分配]"}))
        return false;
    return contains_any(text, {"[tun]", "[出站池]", "[brinova]", "启动", "停止", "验证", "预检", "配置", "启用",
                               "关闭", "dns", "bind", "listen", "route", "wintun", "sing-box"});
}

void AccelerationLogStore::start(const std::string& mode, const std::vector<std::string>& adapters)
{
    std::lock_guard guard(_lock);
    if (_active)
        return;
    // Read with the rule of stored files: a FIFO here would hold the caller for ever.
    StoredFileRead read = read_stored_file(_path, MAX_LOG_FILE_BYTES);
    if (read.result == StoredFileRead::Result::damaged)
        (void)keep_damaged_file(_path);
    // An unreadable file is not rewritten; the trimming is skipped and the session still opens.
    if (read.result != StoredFileRead::Result::unreadable) {
        std::vector<std::string> kept;
        if (_max_sessions > 1) {
            auto sessions = _sessions_in(read.text);
            // One place is reserved for the session about to start. With a limit of 3 and five
            // blocks in the file, keep is 2 and from is 3, so the last two blocks stay. With a
            // limit of 1 nothing is kept.
            const size_t keep = static_cast<size_t>(_max_sessions - 1);
            const size_t from = sessions.size() > keep ? sessions.size() - keep : 0;
            kept.assign(std::make_move_iterator(sessions.begin() + static_cast<std::ptrdiff_t>(from)),
                        std::make_move_iterator(sessions.end()));
        }
        _rewrite_sessions(kept);
    }

    std::string names;
    for (const auto& a : adapters) {
        const std::string name = strip_whitespace(a);
        if (name.empty())
            continue;
        if (!names.empty())
            names += ", ";
        names += escape_for_line(name);
    }
    _append(std::string(SESSION_MARKER) + " started=" + timestamp() + " | mode=" + escape_for_line(mode) + " ===\n"
            + "selected_adapters=" + (names.empty() ? "none" : names));
    // Set after the header is appended and still under the lock, so no event line can come before
    // the header.
    _active = true;
    _remove_legacy_rotations();
}

void AccelerationLogStore::record(const std::string& message, bool force)
{
    // These first tests run without the lock, so messages that will be dropped do not wait for a
    // file write in another thread.
    const std::string text = strip_whitespace(message);
    if (text.empty() || !_active)
        return;
    if (!force && !is_key_event(text))
        return;
    std::lock_guard guard(_lock);
    // A finish may have closed the session since the test above; no line after the end line.
    if (_active)
        _append(timestamp() + " | " + escape_for_line(text));
}

void AccelerationLogStore::finish(const std::string& reason)
{
    std::lock_guard guard(_lock);
    if (!_active)
        return;
    _append(std::string(END_MARKER) + timestamp() + " | reason=" + escape_for_line(reason) + " ===");
    _active = false;
}

// A block runs from one marker to the next, or to the end of the text. Anything before the first
// marker belongs to no session and is lost at the rewrite.
std::vector<std::string> AccelerationLogStore::_sessions_in(const std::string& raw)
{
    const std::string text = to_lf(raw);
    const std::string_view marker = SESSION_MARKER;
    std::vector<size_t> hits;
    for (size_t pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + marker.size()))
        hits.push_back(pos);
    std::vector<std::string> blocks;
    for (size_t k = 0; k < hits.size(); ++k) {
        const size_t end = k + 1 < hits.size() ? hits[k + 1] : text.size();
        std::string block = strip_whitespace(std::string_view(text).substr(hits[k], end - hits[k]));
        if (!block.empty())
            blocks.push_back(std::move(block));
    }
    return blocks;
}

void AccelerationLogStore::_rewrite_sessions(const std::vector<std::string>& sessions)
{
    if (!ensure_folder(_path))
        return;
    std::string joined;
    for (const auto& s : sessions) {
        if (!joined.empty())
            joined += "\n\n";
        joined += s;
    }
    joined = strip_whitespace(joined);
    // With no sessions the text stays empty, and the old content is replaced by nothing.
    if (!joined.empty())
        joined += '\n';
    platform::write_file_atomically(_path, to_crlf(joined));
}

void AccelerationLogStore::_append(const std::string& item)
{
    if (!ensure_folder(_path))
        return;
    // Trailing white space is cut first, so an item ends in exactly one line end. The LF inside
    // the two-line session header becomes CR LF here too.
    platform::append_to_file(_path, to_crlf(strip_trailing_whitespace(item) + "\n"));
}

void AccelerationLogStore::_remove_legacy_rotations()
{
    // The suffix follows the whole name, as in "app.log.1". The error code overload keeps a
    // missing file or a refused removal from throwing.
    for (const char* suffix : {".1", ".2", ".3"}) {
        std::error_code ec;
        std::filesystem::remove(_path.string() + suffix, ec);
    }
}

}  // namespace brinova
