/*
 * Trims Unicode white space and lowers ASCII letters, independent of the locale. The strip
 * functions test one character at a time with space_at, from the front and, through
 * trailing_space_start, from the back. Malformed bytes count as text, so they end the trimming.
 */
#include "utils/text_util.h"

#include <cstdint>

namespace brinova {

namespace {

bool is_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0
        || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029
        || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character that starts at text[i], or 0.
size_t space_at(std::string_view text, size_t i)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80)
        return is_space(b0) ? 1 : 0;
    // Four-byte characters give 0, since the white-space set ends at U+3000.
    size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
    if (len == 0 || i + len > text.size())
        return 0;
    char32_t cp = b0 & (len == 2 ? 0x1F : 0x0F);
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // E3 80 80 grows from 0x3 to 0xC0 to 0x3000.
        cp = (cp << 6) | (b & 0x3F);
    }
    return is_space(cp) ? len : 0;
}

// Start of the white-space run that ends `text`.
size_t trailing_space_start(std::string_view text, size_t from)
{
    size_t end = text.size();
    while (end > from) {
        // Step back over one UTF-8 character.
        size_t start = end - 1;
        while (start > from && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 3)
            --start;
        // Both lengths must agree. In a space followed by a stray 0x80, the step back covers two
        // bytes but space_at finds one, so nothing is cut.
        if (space_at(text, start) != end - start)
            break;
        end = start;
    }
    return end;
}

}  // namespace

std::string strip_whitespace(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t n = space_at(text, begin);
        if (n == 0)
            break;
        begin += n;
    }
    // Searching back only as far as begin keeps the length at 0 for all-blank text.
    return std::string(text.substr(begin, trailing_space_start(text, begin) - begin));
}

std::string strip_trailing_whitespace(std::string_view text)
{
    return std::string(text.substr(0, trailing_space_start(text, 0)));
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace brinova
