#pragma once

#include "utils/json_writer.h"

#include <cstddef>
#include <string_view>

namespace brinova {

// Deeper than this, a settings file is taken as damaged: the values that use
// JSON text (dumps, comparisons, destruction) recurse once per level.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Parses JSON text into an ordered document in time linear in its size, with
// nesting of arrays and objects limited to `max_depth` levels. A repeated key
// keeps its first place and takes its last value. Throws ordered_json::parse_error
// for text that is not JSON or nests too deep.
ordered_json parse_json_bounded(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

}  // namespace brinova
