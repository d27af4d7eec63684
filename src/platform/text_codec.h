#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brinova::platform {

// The character set of the user's locale (the counterpart of Windows' ANSI code
// page), for example "UTF-8" or "GBK"; "ANSI_X3.4-1968" in the plain C locale.
std::string locale_charset();

// `bytes` in `charset`, converted to UTF-8. nullopt when the charset is unknown or
// any byte sequence is invalid or cut off: nothing is guessed or replaced.
std::optional<std::string> decode_strict(std::string_view bytes, const std::string& charset);

}  // namespace brinova::platform
