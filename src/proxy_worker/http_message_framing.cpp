#include "proxy_worker/http_message_framing.h"

#include "proxy_worker/http_request_head.h"

#include <algorithm>
#include <cctype>

namespace brinova {
namespace {

constexpr std::size_t MAX_CHUNK_LINE = 8192;

std::string lower_trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// All values of one header (comma lists are kept as they stand).
std::vector<std::string> header_values(const std::vector<std::string>& lines, std::string_view name)
{
    std::vector<std::string> values;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string::npos)
            continue;
        if (lower_trimmed(std::string_view(lines[i]).substr(0, colon)) == name)
            values.push_back(lower_trimmed(std::string_view(lines[i]).substr(colon + 1)));
    }
    return values;
}

bool has_token(const std::vector<std::string>& values, std::string_view token)
{
    for (const auto& v : values) {
        std::size_t start = 0;
        while (start <= v.size()) {
            const auto comma = std::min(v.find(',', start), v.size());
            if (lower_trimmed(std::string_view(v).substr(start, comma - start)) == token)
                return true;
            start = comma + 1;
        }
    }
    return false;
}

// Content-Length / Transfer-Encoding of a message. `chunked_or_invalid` tells
// what a transfer coding other than a final "chunked" means.
MessageFraming length_framing(const std::vector<std::string>& lines, bool& has_framing, bool& bad_coding)
{
    MessageFraming f;
    has_framing = false;
    bad_coding = false;
    const auto codings = header_values(lines, "transfer-encoding");
    if (!codings.empty()) {
        has_framing = true;
        const auto& last = codings.back();
        const auto comma = last.rfind(',');
        const auto final_coding = lower_trimmed(comma == std::string::npos ? last : last.substr(comma + 1));
        if (final_coding == "chunked")
            f.kind = BodyFraming::chunked;
        else
            bad_coding = true;
        return f;
    }
    const auto lengths = header_values(lines, "content-length");
    if (lengths.empty())
        return f;
    has_framing = true;
    std::uint64_t value = 0;
    bool first = true;
    for (const auto& raw : lengths) {
        // "5, 5" repeats one value; anything else that differs is refused.
        std::size_t start = 0;
        while (start <= raw.size()) {
            const auto comma = std::min(raw.find(',', start), raw.size());
            const auto item = lower_trimmed(std::string_view(raw).substr(start, comma - start));
            if (item.empty() || item.size() > 18
                || !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                f.valid = false;
                return f;
            }
            const auto n = std::stoull(item);
            if (!first && n != value) {
                f.valid = false;
                return f;
            }
            value = n;
            first = false;
            start = comma + 1;
        }
    }
    f.kind = value == 0 ? BodyFraming::none : BodyFraming::content_length;
    f.length = value;
    return f;
}

}  // namespace

MessageFraming request_body_framing(const std::vector<std::string>& header_lines)
{
    bool has = false;
    bool bad_coding = false;
    auto f = length_framing(header_lines, has, bad_coding);
    if (bad_coding)
        f.valid = false;  // a request body without a length cannot be delimited
    return f;
}

ResponseHead parse_response_head(std::string_view head, std::string_view request_method)
{
    ResponseHead r;
    const auto lines = split_head_lines(head);
    const std::string_view status_line = lines.front();
    if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/")
        return r;
    const auto sp = status_line.find(' ');
    if (sp == std::string_view::npos || sp + 4 > status_line.size())
        return r;
    const auto code = status_line.substr(sp + 1, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return r;
    r.valid = true;
    r.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    const auto version = status_line.substr(0, sp);
    const auto connection = header_values(lines, "connection");
    if (version == "HTTP/1.0")
        r.keep_alive = has_token(connection, "keep-alive");
    else
        r.keep_alive = !has_token(connection, "close");

    if (r.status == 101) {
        r.switching = true;
        return r;
    }
    if (r.status >= 100 && r.status < 200) {
        r.interim = true;
        return r;
    }
    std::string method(request_method);
    for (auto& c : method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (method == "HEAD" || r.status == 204 || r.status == 304)
        return r;  // no body whatever the headers say
    bool has = false;
    bool bad_coding = false;
    r.framing = length_framing(lines, has, bad_coding);
    if (!has || bad_coding || !r.framing.valid) {
        r.framing = {true, BodyFraming::until_close, 0};
        r.keep_alive = false;
    }
    return r;
}

bool ChunkedBodyScanner::finish_size_line()
{
    std::string_view line = _line;
    if (const auto semi = line.find(';'); semi != std::string_view::npos)
        line = line.substr(0, semi);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    if (line.empty() || line.size() > 15)
        return false;
    std::uint64_t size = 0;
    for (char c : line) {
        const int d = std::isxdigit(static_cast<unsigned char>(c)) == 0 ? -1
            : (c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
        if (d < 0)
            return false;
        size = size * 16 + static_cast<std::uint64_t>(d);
    }
    _remaining = size;
    _state = size == 0 ? State::trailer_line : State::data;
    return true;
}

std::size_t ChunkedBodyScanner::feed(std::string_view data)
{
    std::size_t used = 0;
    while (used < data.size() && _state != State::done && _state != State::failed) {
        const char c = data[used];
        switch (_state) {
        case State::data: {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(_remaining, data.size() - used));
            used += take;
            _remaining -= take;
            if (_remaining == 0)
                _state = State::data_cr;
            continue;
        }
        case State::data_cr:
            ++used;
            _state = c == '\r' ? State::data_lf : State::failed;
            continue;
        case State::data_lf:
            ++used;
            _state = c == '\n' ? State::size_line : State::failed;
            continue;
        case State::size_line:
        case State::trailer_line:
            ++used;
            if (_line_cr) {
                _line_cr = false;
                if (c != '\n') {
                    _state = State::failed;
                    continue;
                }
                if (_state == State::size_line) {
                    if (!finish_size_line())
                        _state = State::failed;
                } else if (_line.empty()) {
                    _state = State::done;
                }
                _line.clear();
                continue;
            }
            if (c == '\r') {
                _line_cr = true;
                continue;
            }
            _line.push_back(c);
            if (_line.size() > MAX_CHUNK_LINE)
                _state = State::failed;
            continue;
        default:
            break;
        }
    }
    return used;
}

}  // namespace brinova
