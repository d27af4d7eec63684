#include "proxy_worker/http_request_head.h"

#include <asio/ip/address_v6.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace brinova {
namespace {

constexpr std::string_view TERMINATOR = "\r\n\r\n";
constexpr std::array<std::string_view, 2> HOP_BY_HOP = {"proxy-connection", "proxy-authorization"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits as a number that saturates instead of overflowing.
std::int64_t saturated_decimal(std::string_view digits)
{
    std::int64_t v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        if (v > 99999999)
            return 99999999;
    }
    return v;
}

// A decimal integer with an optional sign, as a client may write a port.
bool parse_integer(std::string_view s, std::int64_t& out)
{
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s))
        return false;
    out = saturated_decimal(s);
    if (negative)
        out = -out;
    return true;
}

bool is_scheme_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

struct AbsoluteTarget {
    bool has_host = false;
    bool error = false;
    std::string error_text;
    std::string host;
    int port = 0;
    std::string path_and_query;
};

// The generic URI syntax: scheme ":" "//" authority path ["?" query] ["#" fragment].
AbsoluteTarget parse_absolute_target(std::string_view uri)
{
    AbsoluteTarget out;
    std::string scheme;
    const auto colon = uri.find(':');
    if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(uri[0])) != 0
        && std::all_of(uri.begin(), uri.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
        scheme = lower(uri.substr(0, colon));
        uri.remove_prefix(colon + 1);
    }
    std::string_view authority;
    bool has_authority = false;
    if (uri.substr(0, 2) == "//") {
        uri.remove_prefix(2);
        const auto end = std::min(uri.find_first_of("/?#"), uri.size());
        authority = uri.substr(0, end);
        uri.remove_prefix(end);
        has_authority = true;
    }
    if (const auto hash = uri.find('#'); hash != std::string_view::npos)
        uri = uri.substr(0, hash);
    std::string_view path = uri;
    std::string_view query;
    if (const auto q = uri.find('?'); q != std::string_view::npos) {
        path = uri.substr(0, q);
        query = uri.substr(q + 1);
    }
    if (!has_authority)
        return out;

    const bool open_br = authority.find('[') != std::string_view::npos;
    const bool close_br = authority.find(']') != std::string_view::npos;
    if (open_br != close_br) {
        out.error = true;
        out.error_text = "invalid IPv6 URL";
        return out;
    }
    std::string_view hostinfo = authority;
    if (const auto at = hostinfo.rfind('@'); at != std::string_view::npos)
        hostinfo.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port;
    if (const auto br = hostinfo.find('['); br != std::string_view::npos) {
        auto bracketed = hostinfo.substr(br + 1);
        const auto close = bracketed.find(']');
        host = bracketed.substr(0, close);
        auto rest = close == std::string_view::npos ? std::string_view{} : bracketed.substr(close + 1);
        if (const auto c = rest.find(':'); c != std::string_view::npos)
            port = rest.substr(c + 1);
        else
            port = {};
        std::error_code ec;
        (void)asio::ip::make_address_v6(std::string(host), ec);
        if (ec && !(host.size() > 1 && (host[0] == 'v' || host[0] == 'V'))) {
            out.error = true;
            out.error_text = "invalid IPv6 literal";
            return out;
        }
    } else {
        const auto c = hostinfo.find(':');
        host = hostinfo.substr(0, c);
        port = c == std::string_view::npos ? std::string_view{} : hostinfo.substr(c + 1);
    }
    if (host.empty())
        return out;
    out.has_host = true;
    out.host = lower(host);

    int default_port = scheme == "https" ? 443 : 80;
    out.port = default_port;
    if (!port.empty()) {
        if (!all_digits(port)) {
            out.error = true;
            out.error_text = "port is not a number: " + std::string(port);
            return out;
        }
        const auto value = saturated_decimal(port);
        if (value > 65535) {
            out.error = true;
            out.error_text = "port out of range 0-65535: " + std::string(port);
            return out;
        }
        // Port 0 would reach nothing (or be taken for the default): refused.
        if (value == 0) {
            out.error = true;
            out.error_text = "port out of range 1-65535: 0";
            return out;
        }
        out.port = static_cast<int>(value);
    }
    out.path_and_query = path.empty() ? std::string("/") : std::string(path);
    if (!query.empty()) {
        out.path_and_query += '?';
        out.path_and_query += query;
    }
    return out;
}

// The lower-case name of a header line ("" when it has no colon).
std::string header_name(std::string_view line)
{
    const auto colon = line.find(':');
    return colon == std::string_view::npos ? std::string() : lower(strip(line.substr(0, colon)));
}

// White space between a field name and its colon, or a line folded onto the one
// before it, lets two readers of one head disagree on which headers it has
// (request smuggling): such a head is refused.
bool has_ambiguous_header_line(const std::vector<std::string>& header_lines)
{
    for (std::size_t i = 1; i < header_lines.size(); ++i) {
        const std::string_view line = header_lines[i];
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            return true;
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0 && (line[colon - 1] == ' ' || line[colon - 1] == '\t'))
            return true;
    }
    return false;
}

bool has_header(const std::vector<std::string>& header_lines, std::string_view name)
{
    for (std::size_t i = 1; i < header_lines.size(); ++i)
        if (header_name(header_lines[i]) == name)
            return true;
    return false;
}

// `head` with every line of header `name` left out.
std::string without_header(std::string_view head, std::string_view name)
{
    const auto lines = split_head_lines(head);
    std::string out;
    out.reserve(head.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0 && header_name(lines[i]) == name)
            continue;
        out.append(lines[i]);
        if (i + 1 < lines.size())
            out.append("\r\n");
    }
    return out;
}

}  // namespace

HeadScanResult scan_request_head(std::string_view buffered, std::size_t searched)
{
    const std::size_t from = searched >= 3 ? searched - 3 : 0;
    const auto at = buffered.find(TERMINATOR, from);
    if (at != std::string_view::npos) {
        if (at > HTTP_HEAD_LIMIT)
            return {HeadScan::too_large, 0};
        return {HeadScan::complete, at + TERMINATOR.size()};
    }
    // No terminator can begin at or below the limit any more.
    if (buffered.size() > HTTP_HEAD_LIMIT + TERMINATOR.size() - 1)
        return {HeadScan::too_large, 0};
    return {HeadScan::incomplete, 0};
}

std::vector<std::string> split_head_lines(std::string_view head)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const auto at = head.find("\r\n", start);
        if (at == std::string_view::npos) {
            lines.emplace_back(head.substr(start));
            return lines;
        }
        lines.emplace_back(head.substr(start, at - start));
        start = at + 2;
    }
}

std::string find_header(const std::vector<std::string>& header_lines, std::string_view name)
{
    const std::string prefix = lower(name) + ":";
    for (std::size_t i = 1; i < header_lines.size(); ++i) {
        const auto& line = header_lines[i];
        if (line.size() >= prefix.size() && lower(std::string_view(line).substr(0, prefix.size())) == prefix)
            return std::string(strip(std::string_view(line).substr(prefix.size())));
    }
    return {};
}

std::string build_origin_http_header(std::string_view method, std::string_view path, std::string_view version,
                                     const std::vector<std::string>& header_lines)
{
    std::string out;
    out.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
    for (std::size_t i = 1; i < header_lines.size(); ++i) {
        const std::string_view line = header_lines[i];
        if (line.empty())
            continue;
        const auto name = lower(strip(line.substr(0, line.find(':'))));
        if (std::find(HOP_BY_HOP.begin(), HOP_BY_HOP.end(), name) != HOP_BY_HOP.end())
            continue;
        out.append(line).append("\r\n");
    }
    out.append("\r\n");
    return out;
}

HostPort split_host_port(std::string_view value, int default_port)
{
    const auto host = strip(value);
    if (host.empty() || host.front() == '[')
        return {};
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos)
        return {std::string(host), default_port};
    std::int64_t port = 0;
    if (!parse_integer(strip(host.substr(colon + 1)), port))
        return {};
    return {std::string(strip(host.substr(0, colon))), port};
}

ParsedRequestHead parse_request_head(std::string_view head)
{
    ParsedRequestHead out;
    out.header_lines = split_head_lines(head);
    const std::string_view request_line = out.header_lines.front();
    const auto first = request_line.find(' ');
    const auto second = first == std::string_view::npos ? first : request_line.find(' ', first + 1);
    if (second == std::string_view::npos) {
        out.problem = HeadProblem::bad_request;
        return out;
    }
    if (has_ambiguous_header_line(out.header_lines)) {
        out.problem = HeadProblem::bad_request;
        return out;
    }
    out.method = request_line.substr(0, first);
    out.target = request_line.substr(first + 1, second - first - 1);
    out.version = request_line.substr(second + 1);

    if (lower(out.method) == "connect") {
        out.form = RequestTargetForm::authority;
        const auto hp = split_host_port(out.target, 443);
        out.dst_host = hp.host;
        out.dst_port = hp.port;
    } else if (auto abs = parse_absolute_target(out.target); abs.error || abs.has_host) {
        out.form = RequestTargetForm::absolute;
        if (abs.error) {
            out.problem = HeadProblem::bad_target;
            out.problem_text = abs.error_text;
            return out;
        }
        out.dst_host = abs.host;
        out.dst_port = abs.port;
        out.outbound_header = build_origin_http_header(out.method, abs.path_and_query, out.version, out.header_lines);
    } else {
        out.form = RequestTargetForm::origin;
        const auto host_value = find_header(out.header_lines, "host");
        if (host_value.empty()) {
            out.problem = HeadProblem::bad_request;
            return out;
        }
        const auto hp = split_host_port(host_value, 80);
        out.dst_host = hp.host;
        out.dst_port = hp.port;
        out.outbound_header = std::string(head);
    }
    if (out.dst_host.empty() || out.dst_port == 0)
        out.problem = HeadProblem::bad_request;
    // The body is framed by Transfer-Encoding then; an origin that went by a
    // Content-Length sent along would read a different request boundary.
    if (!out.outbound_header.empty() && has_header(out.header_lines, "transfer-encoding")
        && has_header(out.header_lines, "content-length"))
        out.outbound_header = without_header(out.outbound_header, "content-length");
    return out;
}

}  // namespace brinova
