/*
 * Turns the command line into one probe report and prints that report as a line of JSON. run_probe
 * reads the flags, parses both addresses, opens the sender and runs the echo rounds, collecting
 * the round-trip times of those answered. fill_statistics then derives loss, latency, jitter and
 * status from those times, and format_result writes the record out. Every failure on the way ends
 * in a normal ProbeResult whose note gives the reason, so the caller always has a line to print.
 */
#include "probe.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <numeric>

namespace diagnostic {

// Accepts "--flag value" and "--flag=value"; the first match wins. The word after a flag is taken
// as it is, even if it looks like another flag. "--src-ip=" yields an empty string rather than
// nullopt, so run_probe calls it invalid, not missing.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag)
{
    const std::string with_eq = std::string(flag) + "=";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == flag) {
            if (i + 1 < args.size())
                return args[i + 1];
            return std::nullopt;
        }
        if (a.compare(0, with_eq.size(), with_eq) == 0)
            return a.substr(with_eq.size());
    }
    return std::nullopt;
}

namespace {

// Unicode white space as a UTF-8 prefix of `s` at `i`: its length, or 0.
size_t white_space_len(std::string_view s, size_t i)
{
    // Bytes are read as unsigned, since a plain char may be negative above 0x7F and would never
    // equal 0xC2 or 0xE1. The caller must pass an i inside s.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const size_t left = s.size() - i;
    const unsigned char c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F))
        return 1;
    if (left >= 2 && c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0))
        return 2;
    if (left >= 3) {
        const unsigned c1 = b(i + 1), c2 = b(i + 2);
        if (c == 0xE1 && c1 == 0x9A && c2 == 0x80)
            return 3;  // U+1680
        if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F)
            return 3;  // U+205F
        if (c == 0xE3 && c1 == 0x80 && c2 == 0x80)
            return 3;  // U+3000
    }
    return 0;
}

std::string_view strip_unicode(std::string_view s)
{
    size_t begin = 0;
    while (begin < s.size()) {
        const size_t n = white_space_len(s, begin);
        if (n == 0)
            break;
        begin += n;
    }
    s.remove_prefix(begin);
    // Trailing: walk back to the start of the last UTF-8 sequence each time.
    for (;;) {
        if (s.empty())
            break;
        size_t start = s.size() - 1;
        // Steps back over UTF-8 continuation bytes (10xxxxxx), at most to a four-byte sequence.
        // For text ending in C2 A0 it moves from A0 to C2, and both bytes go together.
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
            --start;
        const size_t n = white_space_len(s, start);
        // The white space must reach exactly to the end; otherwise stray bytes follow it and the
        // text stays as it is.
        if (n == 0 || start + n != s.size())
            break;
        s.remove_suffix(n);
    }
    return s;
}

}  // namespace

std::optional<uint32_t> parse_ipv4(std::string_view text)
{
    text = strip_unicode(text);
    uint8_t bytes[4];
    int part = 0;
    size_t pos = 0;
    for (;;) {
        const size_t dot = text.find('.', pos);
        const std::string_view piece = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (part >= 4)
            return std::nullopt;
        std::string_view digits = piece;
        if (!digits.empty() && digits.front() == '+')
            digits.remove_prefix(1);
        if (digits.empty())
            return std::nullopt;
        unsigned value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checked after each digit, so a long run of digits stops early and cannot overflow
            // value.
            if (value > 255)
                return std::nullopt;
        }
        bytes[part++] = static_cast<uint8_t>(value);
        if (dot == std::string_view::npos)
            break;
        pos = dot + 1;
    }
    if (part != 4)
        return std::nullopt;
    uint32_t out = 0;
    // The parts already lie in network order; copying them keeps that order on any host.
    std::memcpy(&out, bytes, 4);
    return out;
}

std::string json_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

// rtts holds one entry per answered round, so the missing ones are the loss. Times of 10, 12 and
// 31 ms give an average of 53 / 3 = 17 and a jitter of 31 - 10 = 21.
void fill_statistics(ProbeResult& r, const std::vector<uint32_t>& rtts, bool bind_failed)
{
    const auto n = static_cast<uint32_t>(rtts.size());
    r.sent = kEchoCount;
    r.received = n;
    r.avg_latency_ms = 0;
    r.jitter_ms = 0;
    // With no replies there is nothing to divide by and no smallest or largest time to read, so
    // both figures stay 0.
    if (n > 0) {
        const uint64_t sum = std::accumulate(rtts.begin(), rtts.end(), uint64_t{0});
        r.avg_latency_ms = static_cast<uint32_t>(sum / n);
        const auto [lo, hi] = std::minmax_element(rtts.begin(), rtts.end());
        r.jitter_ms = *hi - *lo;
    }
    r.loss_rate = (kEchoCount - n) * 100 / kEchoCount;
    // A bind failure outranks the figures, even when other rounds were answered. A jitter of
    // exactly 100 ms still counts as available, but a loss of exactly 5 per cent is already
    // unstable.
    if (r.loss_rate >= 100 || bind_failed)
        r.status = "unavailable";
    else if (r.loss_rate >= 5 || r.jitter_ms > 100)
        r.status = "unstable";
    else
        r.status = "available";
    r.note = bind_failed ? "source bind failed (ENETUNREACH)" : "";
}

ProbeResult run_probe(const std::vector<std::string>& args, EchoSender& sender)
{
    // The defaults already describe a failed probe (unavailable, full loss, nothing sent), so the
    // early returns below only add a note.
    ProbeResult r;
    const auto src_text = flag_value(args, "--src-ip");
    if (!src_text) {
        r.note = "missing --src-ip";
        return r;
    }
    // Kept as typed, before parsing, so the report shows an invalid address too.
    r.src_ip = *src_text;
    r.target_ip = flag_value(args, "--target-ip").value_or(std::string(kDefaultTarget));

    const auto src = parse_ipv4(r.src_ip);
    if (!src) {
        r.note = "invalid --src-ip";
        return r;
    }
    const auto dst = parse_ipv4(r.target_ip);
    if (!dst) {
        r.note = "invalid --target-ip";
        return r;
    }
    if (!sender.open()) {
        r.note = "ICMP socket failed";
        return r;
    }
    std::vector<uint32_t> rtts;
    rtts.reserve(kEchoCount);
    bool bind_failed = false;
    for (int round = 0; round < kEchoCount; ++round) {
        const EchoOutcome o = sender.send_echo(*src, *dst, round, kPayload, kEchoTimeoutMs);
        // A lost round adds nothing here; fill_statistics sees it as a missing entry. A bind
        // failure is remembered, but the remaining rounds still run.
        if (o.kind == EchoOutcome::Kind::Reply)
            rtts.push_back(o.rtt_ms);
        else if (o.kind == EchoOutcome::Kind::BindFailed)
            bind_failed = true;
    }
    fill_statistics(r, rtts, bind_failed);
    return r;
}

std::string format_result(const ProbeResult& r)
{
    // The status goes in unescaped because it is one of three fixed words; the texts that can come
    // from the command line pass through json_escape.
    std::string line = "{\"status\":\"" + r.status + "\"";
    line += ",\"loss_rate\":" + std::to_string(r.loss_rate);
    line += ",\"avg_latency_ms\":" + std::to_string(r.avg_latency_ms);
    line += ",\"jitter_ms\":" + std::to_string(r.jitter_ms);
    line += ",\"sent\":" + std::to_string(r.sent);
    line += ",\"received\":" + std::to_string(r.received);
    line += ",\"src_ip\":\"" + json_escape(r.src_ip) + "\"";
    line += ",\"target_ip\":\"" + json_escape(r.target_ip) + "\"";
    line += ",\"note\":\"" + json_escape(r.note) + "\"}\n";
    return line;
}

}  // namespace diagnostic
