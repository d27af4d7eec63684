/*
 * Turns the raw bytes of a client's request head into a destination and the head to send upstream.
 * The scan works on a growing buffer and gives the head's length once it is complete; exactly
 * those bytes then go to the parser. The parser splits the lines, checks the fields, derives host,
 * port and connection behavior from the target or the Host field, and builds the outbound text
 * last. The functions share no state, and a refused head comes back as a problem code, not as an
 * exception.
 */
#include "proxy_worker/http_request_head.h"

#include "utils/text_util.h"

#include <asio/ip/address_v6.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace brinova {
namespace {

constexpr std::string_view TERMINATOR = "\r\n\r\n";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Empty text is refused, so "host:" does not count as having a usable port.
bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits as a number that saturates instead of overflowing.
std::int64_t saturated_decimal(std::string_view digits)
{
    // The check runs after each digit, so v is at most 99999999 before a step and the
    // multiplication stays far below the 64-bit limit. "4294967376" stops at 429496737 and gives
    // 99999999, where a 32-bit wrap would have given port 80.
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
    // One sign at most is taken off: "+80" gives 80 and "-1" gives -1, while "+" and "+-5" fail
    // because the rest is not all digits. `out` is left untouched on failure.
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
    // The cast matters: isalnum is undefined for the negative values that bytes above 0x7F have
    // where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

struct AbsoluteTarget {
    bool has_host = false;  // a scheme and an authority with a host
    bool error = false;
    std::string error_text;
    std::string host;       // lower case, without brackets
    std::string host_text;  // as written, brackets included
    bool bracketed = false;
    int port = 0;
    bool port_given = false;
    std::string path_and_query;
};

// The generic URI syntax: scheme ":" "//" authority path ["?" query] ["#" fragment].
AbsoluteTarget parse_absolute_target(std::string_view uri)
{
    AbsoluteTarget out;
    std::string scheme;
    const auto colon = uri.find(':');
    // Dots are scheme characters, so "example.com:80" reads as scheme "example.com" followed by
    // "80". With no "//" after it there is no authority, and the result has no host.
    if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(uri[0])) != 0
        && std::all_of(uri.begin(), uri.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
        scheme = ascii_lower(uri.substr(0, colon));
        uri.remove_prefix(colon + 1);
    }
    // "//host/path" without a scheme is a path to whoever Host names, not a target.
    if (scheme.empty())
        return out;
    std::string_view authority;
    bool has_authority = false;
    if (uri.substr(0, 2) == "//") {
        uri.remove_prefix(2);
        const auto end = std::min(uri.find_first_of("/?#"), uri.size());
        authority = uri.substr(0, end);
        uri.remove_prefix(end);
        has_authority = true;
    }
    // The fragment is cut before the query is looked for, so a '?' inside a fragment does not
    // start a query.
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
    // Taking the last '@' keeps user information out of both host and host_text, so it reaches
    // neither the destination nor the Host field: "a@b@c" gives host "c".
    if (const auto at = hostinfo.rfind('@'); at != std::string_view::npos)
        hostinfo.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port;
    if (const auto br = hostinfo.find('['); br != std::string_view::npos) {
        auto bracketed = hostinfo.substr(br + 1);
        const auto close = bracketed.find(']');
        host = bracketed.substr(0, close);
        auto rest = close == std::string_view::npos ? std::string_view{} : bracketed.substr(close + 1);
        // Nothing but ":port" may follow the brackets, nothing precede them.
        if (br != 0 || (!rest.empty() && rest.front() != ':')) {
            out.error = true;
            out.error_text = "invalid IPv6 URL";
            return out;
        }
        // "[::1]:443" leaves ":443" and so port "443"; "[::1]" and "[::1]:" both leave the port
        // empty, which keeps the scheme's default.
        port = rest.empty() ? std::string_view{} : rest.substr(1);
        std::error_code ec;
        (void)asio::ip::make_address_v6(std::string(host), ec);
        if (ec) {
            out.error = true;
            out.error_text = "invalid IPv6 literal";
            return out;
        }
        out.bracketed = true;
        out.host_text = "[" + std::string(host) + "]";
    } else {
        // The first colon splits here, so "a:b:80" gives the port text "b:80" and is refused below
        // as not a number.
        const auto c = hostinfo.find(':');
        host = hostinfo.substr(0, c);
        port = c == std::string_view::npos ? std::string_view{} : hostinfo.substr(c + 1);
        out.host_text = std::string(host);
    }
    if (host.empty())
        return out;
    out.has_host = true;
    out.host = ascii_lower(host);

    int default_port = scheme == "https" ? 443 : 80;
    out.port = default_port;
    if (!port.empty()) {
        if (!all_digits(port)) {
            out.error = true;
            out.error_text = "port is not a number: " + std::string(port);
            return out;
        }
        // The saturated value is itself above 65535, so a port of any length is refused here and
        // never wraps into range.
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
        out.port_given = true;
    }
    out.path_and_query = path.empty() ? std::string("/") : std::string(path);
    // A '?' with nothing after it is not carried over: "/a?" goes on as "/a".
    if (!query.empty()) {
        out.path_and_query += '?';
        out.path_and_query += query;
    }
    return out;
}

// Characters of a host name or IPv4 address as a URI writes it (reg-name).
bool is_host_char(char c)
{
    if (std::isalnum(static_cast<unsigned char>(c)) != 0)
        return true;
    // Colon, '@', '/' and brackets are absent on purpose of the callers: a host that still holds
    // one after splitting is refused, such as the "a:b" left from "a:b:80".
    constexpr std::string_view extra = "-._~!$&'()*+,;=%";
    return c != '\0' && extra.find(c) != std::string_view::npos;
}

bool valid_host(std::string_view host)
{
    return !host.empty() && std::all_of(host.begin(), host.end(), is_host_char);
}

// "HTTP/1.x": the only major version spoken here.
bool valid_version(std::string_view v)
{
    return v.size() == 8 && v.substr(0, 7) == "HTTP/1." && v[7] >= '0' && v[7] <= '9';
}

// Bytes a request target never holds: blanks, control bytes, DEL.
bool bad_target_byte(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
}

bool has_option(const std::vector<std::string>& options, std::string_view name)
{
    // The comparison is exact, so it finds "close" or "upgrade" only when the options are already
    // in lower case.
    return std::find(options.begin(), options.end(), name) != options.end();
}

// A Host value one way only: no blank anywhere, and a port (when there is
// one) of digits alone, so "a:+80" or "a :80" never reach a peer that reads
// them another way.
bool plain_host_value(std::string_view value)
{
    // This looks at blanks and the port alone. "a:b:80" passes here because the last colon leaves
    // "80"; for an origin-form request valid_host then refuses "a:b".
    if (value.find_first_of(" \t") != std::string_view::npos)
        return false;
    std::string_view port;
    if (!value.empty() && value.front() == '[') {
        const auto close = value.find(']');
        if (close == std::string_view::npos)
            return false;
        const auto rest = value.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
        port = value.substr(colon + 1);
    }
    // An empty port passes, both for "a" and for "a:". The second is refused later for origin-form
    // requests, when split_host_port finds no integer after the colon.
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The head for the origin: the request line, for an absolute-form target a
// Host made from it, then the fields that may travel on, unchanged and in
// order, and the proxy's own Connection options.
std::string build_origin_http_header(const ParsedRequestHead& req, std::string_view path,
                                     const std::string* host_from_target, const std::vector<HeaderField>& fields,
                                     const std::vector<std::string>& options, bool upgrade)
{
    std::string out;
    out.append(req.method).append(" ").append(path).append(" ").append(req.version).append("\r\n");
    // The derived Host stands first, and the client's own Host is skipped in the loop, so the
    // origin sees exactly one.
    if (host_from_target != nullptr)
        out.append("Host: ").append(*host_from_target).append("\r\n");
    // These two flags let a field that came several times leave at most once in its rewritten
    // form.
    bool length_written = false;
    bool coding_written = false;
    for (const auto& field : fields) {
        const auto& name = field.lower_name;
        if (name == "host" && host_from_target != nullptr)
            continue;
        // Upgrade is named in Connection whenever an upgrade is valid, so without the exception
        // this test would strip the field that carries the requested protocols.
        if (is_hop_by_hop(name) || (has_option(options, name) && !(upgrade && name == "upgrade")))
            continue;
        if (resembles_framing_or_host(name))
            continue;
        if (name == "transfer-encoding") {
            // The codings were checked to come to chunked alone.
            if (!coding_written)
                out.append("Transfer-Encoding: chunked\r\n");
            coding_written = true;
            continue;
        }
        if (name == "content-length") {
            // A length that the framing result discards must not travel beside a chunked coding,
            // or the two ends could disagree about where the body stops. A rewritten length is
            // printed from the parsed number; otherwise the client's line goes on below as it
            // came.
            if (req.body.drops_content_length || length_written)
                continue;
            if (req.body.rewrites_content_length) {
                out.append("Content-Length: ").append(std::to_string(req.body.length)).append("\r\n");
                length_written = true;
                continue;
            }
        }
        out.append(field.line).append("\r\n");
    }
    // The client's Connection field does not travel on, so this line tells the origin about the
    // upgrade and the close. Without either, no Connection field is written.
    if (upgrade && req.close_after)
        out.append("Connection: upgrade, close\r\n");
    else if (upgrade)
        out.append("Connection: upgrade\r\n");
    else if (req.close_after)
        out.append("Connection: close\r\n");
    out.append("\r\n");
    return out;
}

}  // namespace

HeadScanResult scan_request_head(std::string_view buffered, std::size_t searched)
{
    // Three of the terminator's four bytes may have been at the end of the earlier buffer, so the
    // search steps back by three: with `searched` at 100 it starts at 97.
    const std::size_t from = searched >= 3 ? searched - 3 : 0;
    const auto at = buffered.find(TERMINATOR, from);
    // Bytes after the terminator belong to the body or a later request and may hold any CR or LF,
    // so the line-end check stops at the head's end. The cap also bounds the work on an overlong
    // head.
    const std::size_t end = std::min(at == std::string_view::npos ? buffered.size() : at + TERMINATOR.size(),
                                     HTTP_HEAD_LIMIT + TERMINATOR.size());
    // A CR is judged once the byte after it is there.
    for (std::size_t i = searched > 0 ? searched - 1 : 0; i < end; ++i) {
        // The loop restarts one byte before `searched`. If "GET\r" was seen earlier (`searched` is
        // 4), index 3 is judged again now that its next byte may be there. An LF as the very first
        // byte has no CR before it and is malformed.
        if (buffered[i] == '\n' && (i == 0 || buffered[i - 1] != '\r'))
            return {HeadScan::malformed, 0};
        if (buffered[i] == '\r' && i + 1 < buffered.size() && buffered[i + 1] != '\n')
            return {HeadScan::malformed, 0};
    }
    if (at != std::string_view::npos) {
        // A terminator at offset 65536 is still accepted and gives a length of 65540; one byte
        // later is too large. Malformed line ends were tested first and take precedence over the
        // size.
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
    // "GET / HTTP/1.1\r\nHost: a\r\n\r\n" gives four items: the request line, "Host: a" and two
    // empty ones. Even empty input gives one item, so front() on the result is valid.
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
    // The colon is part of the prefix, so "host" does not match "Hostname: x". A missing field and
    // an empty one both give "".
    const std::string prefix = ascii_lower(name) + ":";
    for (std::size_t i = 1; i < header_lines.size(); ++i) {
        const auto& line = header_lines[i];
        if (line.size() >= prefix.size() && ascii_lower(std::string_view(line).substr(0, prefix.size())) == prefix)
            return std::string(strip(std::string_view(line).substr(prefix.size())));
    }
    return {};
}

HostPort split_host_port(std::string_view value, int default_port)
{
    const auto host = strip(value);
    // A bracketed IPv6 literal gives an empty host, so a CONNECT or an origin-form request naming
    // one is refused by the parser.
    if (host.empty() || host.front() == '[')
        return {};
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos)
        return {std::string(host), default_port};
    std::int64_t port = 0;
    if (!parse_integer(strip(host.substr(colon + 1)), port))
        return {};
    // The port keeps its sign and size: "a:-1" gives -1 and "a:99999" gives 99999. A caller has to
    // test the range before narrowing the value.
    return {std::string(strip(host.substr(0, colon))), port};
}

ParsedRequestHead parse_request_head(std::string_view head)
{
    // Checks run from the general to the particular: request line, fields, connection options,
    // CONNECT, framing, target. The outbound head is built only after all of them have passed.
    ParsedRequestHead out;
    out.header_lines = split_head_lines(head);
    const auto bad = [&out]() -> ParsedRequestHead {
        out.problem = HeadProblem::bad_request;
        out.outbound_header.clear();
        return std::move(out);
    };
    // method SP target SP version, one blank each.
    const std::string_view request_line = out.header_lines.front();
    // request_line is a view into header_lines, which must not change while it is in use. A
    // doubled blank, as in "GET  / HTTP/1.1", shows up as a third one and is refused.
    const auto first = request_line.find(' ');
    const auto second = first == std::string_view::npos ? first : request_line.find(' ', first + 1);
    if (second == std::string_view::npos || request_line.find(' ', second + 1) != std::string_view::npos)
        return bad();
    out.method = request_line.substr(0, first);
    out.target = request_line.substr(first + 1, second - first - 1);
    out.version = request_line.substr(second + 1);
    if (!is_token(out.method) || out.target.empty()
        || std::any_of(out.target.begin(), out.target.end(), bad_target_byte) || !valid_version(out.version))
        return bad();
    const bool http10 = out.version == "HTTP/1.0";

    std::vector<HeaderField> fields;
    // The last two items are the empty ends of the terminator.
    for (std::size_t i = 1; i + 2 < out.header_lines.size(); ++i) {
        HeaderField field;
        if (!parse_header_field(out.header_lines[i], field))
            return bad();
        fields.push_back(std::move(field));
    }
    const auto count = [&fields](std::string_view name) {
        return std::count_if(fields.begin(), fields.end(), [name](const HeaderField& f) { return f.lower_name == name; });
    };
    // A head without Host passes here. Only the origin form needs it, and there the empty lookup
    // result is refused.
    if (count("host") > 1)
        return bad();
    std::vector<std::string> options;
    if (!connection_options(fields, true, options))
        return bad();
    // Naming a framing or routing field as hop-by-hop would strip it on the way.
    for (const char* kept : {"content-length", "transfer-encoding", "host"})
        if (has_option(options, kept))
            return bad();
    // "close" wins over "keep-alive" when both are given. HTTP/1.0 closes by default and other 1.x
    // versions stay open, so http10_keep_alive is set only for a 1.0 client that asked to be kept.
    out.close_after = has_option(options, "close") || (http10 && !has_option(options, "keep-alive"));
    out.http10_keep_alive = http10 && !out.close_after;
    const bool upgrade = has_option(options, "upgrade") && count("upgrade") > 0;
    if (upgrade)
        for (const auto& field : fields)
            if (field.lower_name == "upgrade")
                for (const auto element : list_elements(field.value))
                    out.upgrade_protocols.push_back(ascii_lower(element));

    // CONNECT is matched without case and returns before the framing checks, with outbound_header
    // empty because nothing of this head goes upstream. Port 0 is refused here, but other ports
    // outside the range stay in dst_port for the caller.
    if (ascii_lower(out.method) == "connect") {
        out.form = RequestTargetForm::authority;
        const auto hp = split_host_port(out.target, 443);
        if (hp.host.empty() || hp.port == 0 || !valid_host(hp.host))
            return bad();
        out.dst_host = hp.host;
        out.dst_port = hp.port;
        return out;
    }

    for (const auto& field : fields)
        if (field.lower_name == "host" && !plain_host_value(field.value))
            return bad();
    // An HTTP/1.0 peer may not know the transfer coding: its framing cannot be trusted.
    if (http10 && count("transfer-encoding") > 0)
        return bad();
    out.body = message_framing(fields, true);
    // The unknown coding is tested before `valid`, so such a request is reported as not
    // implemented and not as a bad request.
    if (out.body.unknown_coding) {
        out.problem = HeadProblem::not_implemented;
        out.outbound_header.clear();
        return out;
    }
    if (!out.body.valid)
        return bad();
    if (out.body.drops_content_length)
        out.close_after = true;

    std::string path = out.target;
    std::optional<std::string> host_from_target;
    // "*" passes only with the exact method OPTIONS. With another method it goes to the
    // absolute-form parser, finds no scheme and is refused.
    if (out.target.front() == '/' || (out.target == "*" && out.method == "OPTIONS")) {
        out.form = RequestTargetForm::origin;
        const auto hp = split_host_port(find_header(out.header_lines, "host"), 80);
        if (hp.host.empty() || hp.port == 0 || !valid_host(hp.host))
            return bad();
        out.dst_host = hp.host;
        out.dst_port = hp.port;
    } else {
        auto abs = parse_absolute_target(out.target);
        out.form = RequestTargetForm::absolute;
        if (abs.error) {
            out.problem = HeadProblem::bad_target;
            out.problem_text = abs.error_text;
            return out;
        }
        // valid_host is skipped for a bracketed host because its colons are not host characters;
        // the address parser has already checked it.
        if (!abs.has_host || (!abs.bracketed && !valid_host(abs.host)))
            return bad();
        out.dst_host = abs.host;
        out.dst_port = abs.port;
        path = abs.path_and_query;
        // The origin learns the host from the target, never from the client's own Host.
        host_from_target = abs.host_text + (abs.port_given ? ":" + std::to_string(abs.port) : std::string());
    }
    // The builder reads `out` by reference and returns a separate string, so assigning the result
    // into the same object is fine. The Host pointer is needed only during the call.
    out.outbound_header = build_origin_http_header(out, path, host_from_target ? &*host_from_target : nullptr, fields,
                                                   options, upgrade);
    return out;
}

}  // namespace brinova
