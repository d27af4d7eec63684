#pragma once

#include <string>
#include <string_view>

namespace brinova {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` read as UTF-8, each ill-formed sequence (its longest valid-looking start,
// at least one byte) replaced by one U+FFFD. Used for the output of children that
// write UTF-8.
std::string decode_utf8_lossy(std::string_view bytes);

// The output of a system tool whose encoding is not known: strictly UTF-8, else
// strictly the locale's character set, else strictly GBK; when none fits, the
// lossy UTF-8 reading. Returned untrimmed.
std::string decode_process_output(std::string_view bytes);

}  // namespace brinova
