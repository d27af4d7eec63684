/*
 * Works out where an HTTP/1.x message ends and which of its lines travel on. Head lines are parsed
 * into fields, message_framing turns the fields into one body kind and length, and
 * parse_response_head joins that with the Connection options to build the head for the client. A
 * chunked body then runs through ChunkedBodyScanner, which keeps its state between calls, so its
 * input may be cut at any byte. Where peers could read the same bytes differently, the code tends
 * to refuse, drop or rewrite them.
 */
#include "proxy_worker/http_message_framing.h"

#include "proxy_worker/http_request_head.h"
#include "utils/text_util.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace brinova {
namespace {

// Bounds what the scanner gathers for one chunk size line or trailer line; a further byte before
// the CR fails the scan.
constexpr std::size_t MAX_CHUNK_LINE = 8192;
// Lengths past this many digits are no length a peer can mean.
constexpr std::size_t MAX_LENGTH_DIGITS = 18;

// Fields that concern one connection only, whatever Connection lists.
constexpr std::array<std::string_view, 4> ALWAYS_HOP_BY_HOP = {"connection", "proxy-connection", "keep-alive",
                                                                 "proxy-authorization"};

// Fields that frame or route a message: never in a trailer that travels on,
// never a connection option.
bool frames_or_routes(std::string_view lower_name)
{
    // Compares exactly, so the name must already be in lower case.
    return lower_name == "content-length" || lower_name == "transfer-encoding" || lower_name == "host";
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view strip_ows(std::string_view s)
{
    while (!s.empty() && is_ows(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back()))
        s.remove_suffix(1);
    return s;
}

// A byte no line of a head may hold: a control byte other than a tab.
bool is_forbidden_control(char c)
{
    // The cast keeps bytes from 0x80 up from looking negative where char is signed; they are
    // allowed.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
}

bool is_digits(std::string_view s)
{
    // The empty check is needed because all_of is true for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_option(const std::vector<std::string>& options, std::string_view name)
{
    return std::find(options.begin(), options.end(), name) != options.end();
}

// Whether `ext` (what follows the size on a chunk size line) is nothing, or
// extensions exactly as the chunk grammar has them:
// *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
bool plain_chunk_extensions(std::string_view ext)
{
    // One index walks the text and both lambdas move it. For `;a=1 ;b` a round takes ";", "a",
    // "=", "1", and the next skips the blank and takes ";b". Blanks are accepted only when
    // something follows them, so `;a=1 ` fails at the end of the text.
    std::size_t i = 0;
    const auto skip_blanks = [&] {
        while (i < ext.size() && is_ows(ext[i]))
            ++i;
    };
    const auto token = [&] {
        const auto start = i;
        while (i < ext.size() && is_tchar(ext[i]))
            ++i;
        return i > start;
    };
    while (i < ext.size()) {
        skip_blanks();
        if (i >= ext.size() || ext[i] != ';')
            return false;
        ++i;
        skip_blanks();
        if (!token())
            return false;
        const auto after_name = i;
        skip_blanks();
        if (i >= ext.size() || ext[i] != '=') {
            // No value: the blanks just skipped would end the line.
            i = after_name;
            // Blanks after a bare name are legal only before another ';': `;a ;b` goes on, while
            // `;a ` and `;a b` are refused.
            if (i < ext.size() && is_ows(ext[i])) {
                skip_blanks();
                if (i >= ext.size() || ext[i] != ';')
                    return false;
            }
            continue;
        }
        ++i;
        skip_blanks();
        if (i < ext.size() && ext[i] == '"') {
            ++i;
            bool closed = false;
            while (i < ext.size() && !closed) {
                const char c = ext[i++];
                // A backslash takes the next byte with it, so an escaped quote does not close the
                // string, and a backslash as the last byte is refused.
                if (c == '\\') {
                    if (i >= ext.size())
                        return false;
                    ++i;
                } else {
                    closed = c == '"';
                }
            }
            if (!closed)
                return false;
        } else if (!token()) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool resembles_framing_or_host(std::string_view lower_name)
{
    // Names without an underscore are left to the exact comparisons elsewhere. Some servers treat
    // '_' and '-' alike, so "content_length" is reduced to "contentlength" and matches, while
    // "content-length" returns false here.
    if (lower_name.find('_') == std::string_view::npos)
        return false;
    std::string bare;
    for (const char c : lower_name)
        if (c != '_' && c != '-')
            bare.push_back(c);
    return bare == "contentlength" || bare == "transferencoding" || bare == "host";
}

bool is_tchar(char c)
{
    if (std::isalnum(static_cast<unsigned char>(c)) != 0)
        return true;
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return c != '\0' && extra.find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

bool parse_header_field(std::string_view line, HeaderField& out)
{
    // The first colon splits the line, so a value may hold more of them. As the name must be a
    // token, "Host : x" and a folded line that begins with a blank are both refused.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    const auto name = line.substr(0, colon);
    if (!is_token(name))
        return false;
    const auto value = line.substr(colon + 1);
    if (std::any_of(value.begin(), value.end(), is_forbidden_control))
        return false;
    // `out` is written only after every check has passed, so a refused line leaves it untouched.
    out.line = line;
    out.name = name;
    out.lower_name = ascii_lower(name);
    out.value = strip_ows(value);
    return true;
}

std::vector<std::string_view> list_elements(std::string_view value)
{
    // The elements are views into `value`, whose text must outlive them. Empty elements are
    // dropped: "a, ,b" gives "a" and "b". Callers that must notice an empty element walk the value
    // themselves.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= value.size()) {
        const auto comma = std::min(value.find(',', start), value.size());
        const auto element = strip_ows(value.substr(start, comma - start));
        if (!element.empty())
            out.push_back(element);
        // When no comma is left, `comma` is the size, so `start` becomes size + 1 and ends the
        // loop.
        start = comma + 1;
    }
    return out;
}

bool is_hop_by_hop(std::string_view lower_name)
{
    // Transfer-Encoding is not in this list, so the field travels on with a body that stays
    // chunked.
    return std::find(ALWAYS_HOP_BY_HOP.begin(), ALWAYS_HOP_BY_HOP.end(), lower_name) != ALWAYS_HOP_BY_HOP.end();
}

bool connection_options(const std::vector<HeaderField>& fields, bool with_proxy_connection,
                        std::vector<std::string>& options)
{
    // Options are appended in lower case to what the caller passed in. After a false return the
    // list may be partly filled, so it must not be used.
    for (const auto& field : fields) {
        if (field.lower_name != "connection" && !(with_proxy_connection && field.lower_name == "proxy-connection"))
            continue;
        for (const auto element : list_elements(field.value)) {
            if (!is_token(element))
                return false;
            options.push_back(ascii_lower(element));
        }
    }
    return true;
}

MessageFraming message_framing(const std::vector<HeaderField>& fields, bool is_request)
{
    MessageFraming f;
    // These are views into the field values, valid as long as `fields` is unchanged.
    std::vector<std::string_view> codings;
    bool has_coding_field = false;
    std::size_t length_fields = 0;
    std::size_t length_items = 0;
    bool length_plain = true;
    bool length_bad = false;
    std::string length_text;
    for (const auto& field : fields) {
        if (field.lower_name == "transfer-encoding") {
            has_coding_field = true;
            for (const auto element : list_elements(field.value))
                codings.push_back(element);
        } else if (field.lower_name == "content-length") {
            ++length_fields;
            // Every item must be a number, and all of them the same one: "5, 5"
            // but neither "5," nor "5, 6".
            std::size_t start = 0;
            while (start <= field.value.size()) {
                const auto comma = std::min(field.value.find(',', start), field.value.size());
                auto item = strip_ows(field.value.substr(start, comma - start));
                start = comma + 1;
                ++length_items;
                if (!is_digits(item)) {
                    length_bad = true;
                    continue;
                }
                // Leading zeros are stripped before comparing, so "007, 7" is one length, 7. It is
                // remembered as not plain, which makes the forwarded field be rewritten.
                if (item.size() > 1 && item.front() == '0')
                    length_plain = false;
                while (item.size() > 1 && item.front() == '0')
                    item.remove_prefix(1);
                // The digit limit also guarantees that stoull below cannot overflow: 18 digits
                // always fit in 64 bits.
                if (item.size() > MAX_LENGTH_DIGITS || (!length_text.empty() && item != length_text))
                    length_bad = true;
                length_text = std::string(item);
            }
        }
    }

    // Transfer-Encoding alone decides the framing once it is present. A Content-Length beside it
    // is not consulted, only marked to be dropped, since a next hop that obeyed it would end the
    // body elsewhere.
    if (has_coding_field) {
        f.drops_content_length = length_fields > 0;
        // A request's list may hold no empty member: ",chunked" is read as
        // chunked by some peers and as nothing by others.
        if (is_request) {
            for (const auto& field : fields) {
                if (field.lower_name != "transfer-encoding")
                    continue;
                // list_elements has already discarded empty members, so the raw value is walked
                // again to find them.
                for (std::size_t start = 0; start <= field.value.size();) {
                    const auto comma = std::min(field.value.find(',', start), field.value.size());
                    if (strip_ows(field.value.substr(start, comma - start)).empty()) {
                        f.valid = false;
                        return f;
                    }
                    start = comma + 1;
                }
            }
        }
        int chunked = 0;
        bool unknown = false;
        for (const auto coding : codings) {
            // The part before ';' is compared in size with the whole element, which shows whether
            // parameters, or blanks before them, were present.
            const auto name = strip_ows(coding.substr(0, coding.find(';')));
            if (!is_token(name)) {
                f.valid = false;
                return f;
            }
            const auto lower = ascii_lower(name);
            if (lower == "chunked") {
                // Parameters on chunked leave peers guessing whether it applies.
                if (name.size() != coding.size()) {
                    f.valid = false;
                    return f;
                }
                ++chunked;
            } else if (lower != "identity" || name.size() != coding.size()) {
                // A plain "identity" changes nothing about the body and is not counted as unknown.
                unknown = true;
            }
        }
        // A response whose field is blank or holds only commas ends here, as does chunked named
        // twice.
        if (codings.empty() || chunked > 1) {
            f.valid = false;
            return f;
        }
        // Only a final chunked marks the end of the body: "gzip, chunked" is chunked, while a
        // response with just "gzip" runs until the server closes.
        if (ascii_lower(codings.back()) == "chunked")
            f.kind = BodyFraming::chunked;
        else if (is_request)
            f.valid = false;  // a request body without a length cannot be delimited
        else
            f.kind = BodyFraming::until_close;
        // A coding the proxy would have to spell upstream as the client did.
        if (is_request && f.valid && unknown) {
            // A request with "gzip, chunked" gets this mark. One with "gzip" alone became invalid
            // just above, so it is refused without it.
            f.valid = false;
            f.unknown_coding = true;
        }
        return f;
    }
    if (length_fields == 0) {
        // With neither field a request has no body, while a response lasts until the connection
        // closes.
        f.kind = is_request ? BodyFraming::none : BodyFraming::until_close;
        return f;
    }
    if (length_bad) {
        f.valid = false;
        return f;
    }
    f.length = std::stoull(length_text);
    // A length of zero becomes `none`, so `content_length` framing implies at least one byte to
    // read.
    f.kind = f.length == 0 ? BodyFraming::none : BodyFraming::content_length;
    // Repeated fields, lists and leading zeros are reduced to one number, so the next hop has a
    // single reading.
    f.rewrites_content_length = length_fields > 1 || length_items > 1 || !length_plain;
    return f;
}

std::string ResponseHead::head_for_client(bool close_client, bool http10_keep_alive) const
{
    // `forwarded` ends after its last field line without the blank line, which leaves room for a
    // Connection field. Closing wins when both flags are set.
    std::string out = forwarded;
    if (close_client)
        out += "Connection: close\r\n";
    else if (http10_keep_alive)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

ResponseHead parse_response_head(std::string_view head, std::string_view request_method)
{
    ResponseHead r;
    const auto lines = split_head_lines(head);
    // "HTTP/1.x 200 reason": the version, the code, then a reason (or nothing).
    const std::string_view status_line = lines.front();
    // The shortest accepted line is "HTTP/1.1 200", 12 characters: minor version at index 7, blank
    // at 8, code at 9 to 11. Checking the size first keeps the fixed indices in range.
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || !is_digits(status_line.substr(7, 1))
        || status_line[8] != ' ' || !is_digits(status_line.substr(9, 3))
        || (status_line.size() > 12 && status_line[12] != ' ')
        || std::any_of(status_line.begin(), status_line.end(), is_forbidden_control))
        return r;
    r.http10 = status_line[7] == '0';
    r.status = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');

    std::vector<HeaderField> fields;
    // The last two items are the empty ends of the terminator.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        HeaderField field;
        if (!parse_header_field(lines[i], field))
            return r;
        fields.push_back(std::move(field));
    }
    std::vector<std::string> options;
    if (!connection_options(fields, false, options))
        return r;
    // Fields named as options are removed further down. If Connection could name Content-Length,
    // the client would lose the field that delimits the body read here.
    if (std::any_of(options.begin(), options.end(), [](const std::string& o) { return frames_or_routes(o); }))
        return r;
    // HTTP/1.0 closes unless keep-alive is named, and later versions persist unless close is
    // named. The framing is not weighed here: an until_close body still ends with the connection.
    r.server_keeps_alive = r.http10 ? has_option(options, "keep-alive") : !has_option(options, "close");

    r.forwarded.append(status_line).append("\r\n");
    // This must come before the hop-by-hop filter, which would remove the Connection field, and
    // before `interim`, so a 101 is marked as switching and not as interim.
    if (r.status == 101) {
        // The Connection and Upgrade fields are what the client switches on.
        r.switching = true;
        for (const auto& field : fields) {
            r.forwarded.append(field.line).append("\r\n");
            if (field.lower_name == "upgrade")
                for (const auto element : list_elements(field.value))
                    r.upgrade.push_back(ascii_lower(element));
        }
        r.valid = true;
        return r;
    }
    r.interim = r.status >= 100 && r.status < 200;
    // These responses end at their head whatever their fields say, so message_framing is skipped.
    // Their Content-Length is forwarded as it came, because for HEAD it describes the body a GET
    // would have had.
    const bool bodiless = r.interim || r.status == 204 || r.status == 304 || ascii_lower(request_method) == "head";
    if (!bodiless) {
        r.framing = message_framing(fields, false);
        // An HTTP/1.0 peer that names a transfer coding frames the body as no one can tell.
        if (!r.framing.valid
            || (r.http10 && std::any_of(fields.begin(), fields.end(),
                                        [](const HeaderField& f) { return f.lower_name == "transfer-encoding"; })))
            return r;
    }
    bool length_written = false;
    for (const auto& field : fields) {
        if (is_hop_by_hop(field.lower_name) || has_option(options, field.lower_name))
            continue;
        if (field.lower_name == "content-length" && !bodiless) {
            if (r.framing.drops_content_length || length_written)
                continue;
            // The first Content-Length is replaced by the normalised number and later ones are
            // dropped: two fields "05" and "5" leave as one "Content-Length: 5".
            if (r.framing.rewrites_content_length) {
                r.forwarded.append("Content-Length: ").append(std::to_string(r.framing.length)).append("\r\n");
                length_written = true;
                continue;
            }
        }
        r.forwarded.append(field.line).append("\r\n");
    }
    r.valid = true;
    return r;
}

bool ChunkedBodyScanner::finish_size_line(std::string& out)
{
    const std::string_view line = _line;
    std::size_t digits = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])) != 0)
        ++digits;
    auto significant = line.substr(0, digits);
    // Leading zeros are dropped only in plain mode; otherwise they count towards the 15 digit
    // limit below.
    while (_plain && significant.size() > 1 && significant.front() == '0')
        significant.remove_prefix(1);
    // Fifteen hex digits are 60 bits, so the sum below cannot overflow 64 bits.
    if (digits == 0 || significant.size() > 15)
        return false;
    if (_plain) {
        if (!plain_chunk_extensions(line.substr(digits)))
            return false;
    } else {
        // After the size only white space, or extensions that begin with ';'.
        const auto rest = strip_ows(line.substr(digits));
        if (!rest.empty() && rest.front() != ';')
            return false;
    }
    std::uint64_t size = 0;
    // Each digit shifts the sum by four bits: "1A" gives 1, then 1 * 16 + 10 = 26.
    for (const char digit : significant) {
        const auto c = static_cast<unsigned char>(digit);
        size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    if (_plain) {
        // The size alone: extensions are for the next hop to ignore anyway.
        constexpr std::string_view hex = "0123456789abcdef";
        std::string plain;
        // Digits are put in front from the lowest up. The empty test forces one round for size 0,
        // which writes "0"; "001A;x=1" leaves as "1a".
        for (auto v = size; plain.empty() || v != 0; v /= 16)
            plain.insert(plain.begin(), hex[v % 16]);
        out.append(plain).append("\r\n");
    } else {
        out.append(_line).append("\r\n");
    }
    _remaining = size;
    // Size 0 is the last chunk and has no data, so the trailer follows directly. The data state
    // therefore starts with at least one byte to copy.
    _state = size == 0 ? State::trailer_line : State::data;
    return true;
}

bool ChunkedBodyScanner::finish_trailer_line(std::string& out)
{
    // An empty line ends the trailer and with it the body; it is written even when no trailer
    // field was kept.
    if (_line.empty()) {
        out.append("\r\n");
        _state = State::done;
        return true;
    }
    HeaderField field;
    if (!parse_header_field(_line, field))
        return false;
    // A framing or routing field is left out of the output but does not fail the scan. Plain mode
    // also leaves out underscore look-alikes such as "content_length".
    if (!frames_or_routes(field.lower_name) && !(_plain && resembles_framing_or_host(field.lower_name)))
        out.append(_line).append("\r\n");
    return true;
}

std::size_t ChunkedBodyScanner::feed(std::string_view data, std::string& out)
{
    // For "5\r\nhello\r\n0\r\n\r\n" the size line sets 5 bytes remaining, "hello" is copied, its
    // CR and LF are checked, "0" opens the trailer and the empty line ends it. The return value
    // counts the bytes consumed, so what follows a finished body stays with the caller. After a
    // failure `out` may already hold earlier output.
    std::size_t used = 0;
    while (used < data.size() && _state != State::done && _state != State::failed) {
        const char c = data[used];
        switch (_state) {
        case State::data: {
            // Takes what the chunk still needs or what the input has left, whichever is less, so a
            // chunk may span several calls.
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(_remaining, data.size() - used));
            out.append(data.substr(used, take));
            used += take;
            _remaining -= take;
            if (_remaining == 0)
                _state = State::data_cr;
            continue;
        }
        case State::data_cr:
            ++used;
            out.push_back(c);
            _state = c == '\r' ? State::data_lf : State::failed;
            continue;
        case State::data_lf:
            ++used;
            out.push_back(c);
            _state = c == '\n' ? State::size_line : State::failed;
            continue;
        case State::size_line:
        case State::trailer_line: {
            ++used;
            // The CR is remembered in a member because its LF may arrive in the next call.
            // Anything but LF after it fails the scan.
            if (_line_cr) {
                _line_cr = false;
                const bool ok = c == '\n'
                    && (_state == State::size_line ? finish_size_line(out) : finish_trailer_line(out));
                if (!ok)
                    _state = State::failed;
                // The finish functions read `_line`, so it is emptied only after they return,
                // ready for the next line.
                _line.clear();
                continue;
            }
            if (c == '\r') {
                _line_cr = true;
                continue;
            }
            // A bare LF, NUL or other control byte: peers would split this line differently.
            if (is_forbidden_control(c) || _line.size() >= MAX_CHUNK_LINE) {
                _state = State::failed;
                continue;
            }
            _line.push_back(c);
            continue;
        }
        default:
            break;
        }
    }
    return used;
}

}  // namespace brinova
