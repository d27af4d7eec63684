/*
 * Runs an external probe program for a source and a target address and turns the JSON on its last
 * output line into a DiagnosticResult. run_diagnostic moves the blocking call to a small thread
 * pool; run_diagnostic_blocking finds the program, runs it with a time limit, picks the line,
 * parses it and has _normalize fill in missing or odd fields. The failures it checks for come back
 * as a fallback result whose note names the cause. build_configuration_checks then combines such a
 * result with the adapter's own settings into rows for display.
 */
#include "utils/diagnostic_runner.h"

#include "platform/process.h"
#include "platform/self_path.h"
#include "utils/log.h"
#include "utils/text_util.h"

#include <QString>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cctype>
#include <cmath>
#include <limits>

namespace brinova {

namespace {

const Logger& logger()
{
    static const Logger log("utils.diagnostic_runner");
    return log;
}

asio::thread_pool& probe_pool()
{
    // Two threads mean that at most two probes started through run_diagnostic run at once; further
    // ones wait in the pool's queue. The pool is created on first use, and its destructor joins
    // the threads, so a probe still running at exit is waited for.
    static asio::thread_pool pool(2);
    return pool;
}

std::string text_of(const ordered_json& v)
{
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Python-style list notation of paths: ['a', 'b\\c'].
std::string path_list(const std::vector<std::filesystem::path>& paths)
{
    std::string out = "[";
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i)
            out += ", ";
        std::string p = paths[i].string();
        std::string escaped;
        for (const char c : p) {
            if (c == '\\' || c == '\'')
                escaped += '\\';
            escaped += c;
        }
        out += "'" + escaped + "'";
    }
    return out + "]";
}

// These are the characters at which Python's str.splitlines breaks, so more than CR and LF end a
// line.
bool is_line_break(char16_t c)
{
    return c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
           c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

ordered_json to_json(const DiagnosticResult& r)
{
    ordered_json j;
    j["status"] = r.status;
    j["loss_rate"] = r.loss_rate;
    j["avg_latency_ms"] = r.avg_latency_ms;
    j["jitter_ms"] = r.jitter_ms;
    j["sent"] = r.sent;
    j["received"] = r.received;
    j["src_ip"] = r.src_ip;
    j["target_ip"] = r.target_ip;
    j["note"] = r.note;
    return j;
}

// When the executable's path is unknown, the working directory takes its place.
std::filesystem::path _base_dir()
{
    const auto exe = platform::current_executable_path();
    return exe.empty() ? std::filesystem::current_path() : exe.parent_path();
}

std::optional<std::filesystem::path> get_diagnostic_path()
{
    std::error_code ec;
    // Order is preference: a copy beside the executable wins over one in the working directory.
    // The error_code overloads keep a failed lookup here from throwing, so it counts as not found.
    const std::vector<std::filesystem::path> candidates{
        _base_dir() / DIAGNOSTIC_EXE_NAME,
        std::filesystem::current_path(ec) / DIAGNOSTIC_EXE_NAME,
    };
    for (const auto& c : candidates) {
        if (std::filesystem::is_regular_file(c, ec))
            return c;
    }
    logger().warning(std::string("未找到 ") + DIAGNOSTIC_EXE_NAME + "，尝试过: " + path_list(candidates));
    return std::nullopt;
}

// A result with sent 0 and the note "timeout" counts as not run, while sent 0 with a blank note
// counts as run.
bool probe_ran(const DiagnosticResult& result)
{
    return result.sent > 0 || strip_whitespace(result.note).empty();
}

// Sets just the addresses and the note; the other fields keep the defaults of DiagnosticResult.
// The note is what tells one failure from another.
DiagnosticResult _fallback_result(const std::string& src_ip, const std::string& target_ip,
                                  const std::string& note)
{
    DiagnosticResult r;
    r.src_ip = src_ip;
    r.target_ip = target_ip;
    r.note = note;
    return r;
}

// Takes a pointer so that an absent field, passed as null, is handled together with unusable
// values. The numbers 7.9 and -7.9 give 7 and -7, the text " +7 " gives 7, and the text "7.9"
// gives the fallback.
int64_t _int(const ordered_json* value, int64_t fallback)
{
    if (!value)
        return fallback;
    const ordered_json& v = *value;
    // Unsigned has to be tested first, because is_number_integer is also true for unsigned values
    // and would let one above the int64_t maximum through to a wrapping conversion.
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? fallback : static_cast<int64_t>(u);
    }
    if (v.is_number_integer())
        return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bound lies just under 2^63, about 9.223e18, since casting a larger double to int64_t
        // is undefined.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            return fallback;
        return static_cast<int64_t>(std::trunc(d));
    }
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        const std::string s = strip_whitespace(v.get<std::string>());
        size_t i = 0;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (i == s.size())
            return fallback;
        // stoll alone would read "12abc" as 12, so every character after the sign must be a digit.
        // Text with too many digits passes this loop, and stoll then throws, which gives the
        // fallback.
        for (size_t k = i; k < s.size(); ++k) {
            if (!std::isdigit(static_cast<unsigned char>(s[k])))
                return fallback;
        }
        try {
            return std::stoll(s);
        } catch (...) {
            return fallback;
        }
    }
    return fallback;
}

DiagnosticResult _normalize(const ordered_json& raw, const std::string& src_ip, const std::string& target_ip)
{
    if (!raw.is_object())
        return _fallback_result(src_ip, target_ip, "malformed kernel output");
    // The returned pointer refers into `raw` and is null for an absent key, which is the form _int
    // expects.
    const auto field = [&](const char* key) -> const ordered_json* {
        const auto it = raw.find(key);
        return it == raw.end() ? nullptr : &*it;
    };
    DiagnosticResult r;
    // Set first, so a status that is absent, not text or not one of the three known words reads as
    // unavailable. Case is ignored: "Available" is accepted.
    r.status = "unavailable";
    if (const auto* s = field("status"); s && s->is_string()) {
        const std::string lower = QString::fromStdString(s->get<std::string>()).toLower().toStdString();
        if (lower == "available" || lower == "unstable" || lower == "unavailable")
            r.status = lower;
    }
    // An absent or unusable loss rate counts as total loss, while the other numbers fall back to
    // 0.
    r.loss_rate = _int(field("loss_rate"), 100);
    r.avg_latency_ms = _int(field("avg_latency_ms"), 0);
    r.jitter_ms = _int(field("jitter_ms"), 0);
    r.sent = _int(field("sent"), 0);
    r.received = _int(field("received"), 0);
    r.src_ip = field("src_ip") ? text_of(*field("src_ip")) : src_ip;
    r.target_ip = field("target_ip") ? text_of(*field("target_ip")) : target_ip;
    r.note = field("note") ? text_of(*field("note")) : std::string();
    return r;
}

// Lets the probe print other lines before its result. For "log", CR LF and then a JSON line, the
// first pass ends at CR and skips LF, and the JSON becomes `last`. Blank output gives an empty
// string.
std::string _last_output_line(const std::string& raw_output)
{
    const QString text = QString::fromUtf8(raw_output.data(), static_cast<qsizetype>(raw_output.size())).trimmed();
    QString last;
    qsizetype start = 0;
    // The loop runs one step past the last character so that a final line without a break is also
    // taken.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !is_line_break(text[i].unicode()))
            continue;
        const QString line = text.mid(start, i - start);
        if (!line.trimmed().isEmpty())
            last = line;
        // CR LF counts as one break.
        if (i + 1 < text.size() && text[i] == u'\r' && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    return last.toStdString();
}

// Blocks the calling thread until the probe ends or the time is up, so code on an event loop
// should go through run_diagnostic.
DiagnosticResult run_diagnostic_blocking(const std::string& src_ip, const std::string& target_ip, double timeout)
{
    if (src_ip.empty())
        return _fallback_result(src_ip, target_ip, "empty src_ip");
    const auto exe = get_diagnostic_path();
    if (!exe)
        return _fallback_result(src_ip, target_ip, "diagnostic not found");

    platform::ProcessOptions opts;
    // Seconds become whole milliseconds, 2.5 giving 2500, and a negative timeout is treated as 0.
    opts.timeout = std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, timeout) * 1000.0));
    const auto proc = platform::run_process(exe->string(), {"--src-ip", src_ip, "--target-ip", target_ip}, opts);
    if (!proc.started) {
        logger().warning("启动 diagnostic 失败: " + proc.error);
        return _fallback_result(src_ip, target_ip, "spawn failed: " + proc.error);
    }
    if (proc.timed_out) {
        // run_process has already killed and reaped the probe.
        logger().warning("diagnostic 执行超时");
        return _fallback_result(src_ip, target_ip, "timeout");
    }

    // The start and timeout checks come first, so output is interpreted only from a probe that
    // started and finished in time.
    const std::string line = _last_output_line(proc.out);
    if (line.empty())
        return _fallback_result(src_ip, target_ip, "empty kernel output");
    ordered_json value;
    try {
        value = ordered_json::parse(line);
    } catch (const std::exception& e) {
        // The cut is made on UTF-16 units instead of bytes, so a Chinese character is kept or
        // dropped whole in the log.
        const std::string head = QString::fromStdString(line).left(200).toStdString();
        logger().warning(std::string("解析 diagnostic JSON 失败: ") + e.what() + " | 原始: " + head);
        return _fallback_result(src_ip, target_ip, "bad json");
    }
    DiagnosticResult r = _normalize(value, src_ip, target_ip);
    logger().info("诊断完成 src=" + src_ip + " -> " + target_ip + ": " + r.status +
                  " loss=" + std::to_string(r.loss_rate) + "% jitter=" + std::to_string(r.jitter_ms) + "ms");
    return r;
}

namespace {

// Wraps the blocking call as a coroutine so that co_spawn can run it on the pool. The strings are
// taken by value because the coroutine's frame must own them while it waits for a thread.
asio::awaitable<DiagnosticResult> run_on_pool(std::string src_ip, std::string target_ip, double timeout)
{
    co_return run_diagnostic_blocking(src_ip, target_ip, timeout);
}

}  // namespace

asio::awaitable<DiagnosticResult> run_diagnostic(std::string src_ip, std::string target_ip, double timeout)
{
    // The probe blocks for up to ten seconds: it runs on a worker thread while
    // the caller's loop goes on; the result resumes the caller on its own loop.
    // Awaited into a named value first: g++ 12 mishandles `co_return co_await`
    // of a class value.
    DiagnosticResult result = co_await asio::co_spawn(probe_pool().get_executor(),
                                                      run_on_pool(src_ip, target_ip, timeout), asio::use_awaitable);
    co_return result;
}

// Returns four rows in a fixed order. Only source_binding can be "fail"; a missing gateway, DNS
// server or metric is just a "warn".
std::vector<ConfigurationCheck> build_configuration_checks(const SelectedNic& adapter, const DiagnosticResult& result)
{
    const std::string note = strip_whitespace(result.note);
    const std::string lower = QString::fromStdString(note).toLower().toStdString();
    // The decision rests on the note's text alone: "bind failed" in any case, or the digits 1231
    // anywhere. The note then replaces the source address as the row's detail.
    const bool bind_failed = lower.find("bind failed") != std::string::npos || note.find("1231") != std::string::npos;
    const std::string source = !result.src_ip.empty() ? result.src_ip : adapter.ip;
    const std::string gateway = strip_whitespace(adapter.gateway);
    std::string dns;
    for (const auto& server : adapter.dns_servers) {
        const std::string s = strip_whitespace(server);
        if (s.empty())
            continue;
        if (!dns.empty())
            dns += ", ";
        dns += s;
    }
    // An absent metric becomes -1 and is handled like a negative one: "warn" with empty text. A
    // metric of 0 is valid and passes.
    const int metric = adapter.metric.value_or(-1);

    return {
        {"source_binding", bind_failed ? "fail" : "pass", bind_failed ? note : source, std::nullopt},
        {"gateway", gateway.empty() ? "warn" : "pass", gateway, std::nullopt},
        {"dns", dns.empty() ? "warn" : "pass", dns, std::nullopt},
        {"metric", metric >= 0 ? "pass" : "warn", metric >= 0 ? std::to_string(metric) : std::string(),
         adapter.is_auto ? "auto" : "fixed"},
    };
}

}  // namespace brinova
