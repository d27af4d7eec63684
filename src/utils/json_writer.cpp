/*
 * Turns an ordered JSON value into text laid out by a JsonStyle. dump_json settles the line end
 * and the item separator once, then a Writer walks the value recursively and appends everything to
 * one string. String contents are decoded from UTF-8 before they are escaped, so malformed bytes
 * come out as U+FFFD instead of being copied through. Numbers, booleans and null are left to the
 * library's own dump.
 */
#include "utils/json_writer.h"

#include <cstdint>
#include <cstdio>

namespace brinova {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns U+FFFD and skips one byte when the sequence is malformed.
char32_t next_code_point(const std::string& s, size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else { ++i; return 0xFFFD; }
    // Checked before any continuation byte is read, so a sequence cut short by the end of the
    // string never reads past it. Only the lead byte is skipped; the bytes after it are decoded
    // afresh.
    if (i + static_cast<size_t>(len) > s.size()) { ++i; return 0xFFFD; }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((b & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        cp = (cp << 6) | (b & 0x3F);
    }
    // The shortest form is required: C0 AF decodes to 0x2F with length 2, which is below 0x80, so
    // it is refused. AF is then read as a lead byte and gives a second U+FFFD.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
    i += static_cast<size_t>(len);
    return cp;
}

// Expects a valid code point, as next_code_point returns. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_u_escape(std::string& out, unsigned v)
{
    // Backslash, "u", four hex digits and the terminator need 7 bytes; the mask below keeps the
    // number at four digits.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFU);
    out += buf;
}

void write_string(std::string& out, const std::string& s, bool ensure_ascii)
{
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // Advances i by at least one byte even on malformed input, which is what ends the loop.
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
        }
        if (cp < 0x20 || (ensure_ascii && cp >= 0x7F)) {
            if (cp >= 0x10000) {
                const char32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
                append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
            } else {
                append_u_escape(out, static_cast<unsigned>(cp));
            }
        } else {
            append_utf8(out, cp);
        }
    }
    out += '"';
}

struct Writer {
    // Held by reference, so the style must outlive the Writer.
    const JsonStyle& style;
    std::string newline;
    std::string item_sep;
    std::string out;

    void indent_to(int level)
    {
        out += newline;
        // Callers check that indent is not negative first; a negative product would turn into a
        // huge count here.
        out.append(static_cast<size_t>(style.indent * level), ' ');
    }

    void write(const ordered_json& v, int level)
    {
        switch (v.type()) {
        case nlohmann::json::value_t::object: {
            if (v.empty()) { out += "{}"; return; }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += item_sep;
                first = false;
                // An indent of 0 still puts each item on its own line, just without leading
                // spaces.
                if (style.indent >= 0) indent_to(level + 1);
                write_string(out, it.key(), style.ensure_ascii);
                out += style.key_separator;
                write(it.value(), level + 1);
            }
            if (style.indent >= 0) indent_to(level);
            out += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            if (v.empty()) { out += "[]"; return; }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += item_sep;
                first = false;
                if (style.indent >= 0) indent_to(level + 1);
                write(item, level + 1);
            }
            if (style.indent >= 0) indent_to(level);
            out += ']';
            return;
        }
        case nlohmann::json::value_t::string:
            write_string(out, v.get_ref<const std::string&>(), style.ensure_ascii);
            return;
        // JSON has no form for raw bytes, so a binary value is replaced, not encoded.
        case nlohmann::json::value_t::binary:
            out += "null";
            return;
        default:
            // Numbers, booleans and null: nlohmann's own shortest round-trip form.
            out += v.dump();
            return;
        }
    }
};

}  // namespace

std::string dump_json(const ordered_json& value, const JsonStyle& style)
{
    Writer w{style, style.crlf ? "\r\n" : "\n", style.item_separator, {}};
    if (w.item_sep.empty())
        w.item_sep = style.indent >= 0 ? "," : ", ";
    w.write(value, 0);
    if (style.final_newline)
        w.out += w.newline;
    return w.out;
}

}  // namespace brinova
