#pragma once

#include <string>
#include <string_view>

namespace brinova {

// `text` (UTF-8) without the Unicode white space at both ends: ASCII blanks and
// controls 0x09-0x0D and 0x1C-0x1F, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
std::string strip_whitespace(std::string_view text);

// Only the trailing white space removed (same set as above).
std::string strip_trailing_whitespace(std::string_view text);

// A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace brinova
