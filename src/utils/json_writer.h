#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace brinova {

using ordered_json = nlohmann::ordered_json;

// How a JSON file is laid out. The defaults give compact text with ", " and ": "
// between items; set `indent` for one item per line (items then end in ",").
struct JsonStyle {
    int indent = -1;             // spaces per level; -1 keeps everything on one line
    std::string item_separator;  // empty: ", " on one line, "," when indented
    std::string key_separator = ": ";
    bool ensure_ascii = false;   // false: non-ASCII text stays raw UTF-8
    bool crlf = false;           // line ends CR LF instead of LF
    bool final_newline = false;  // end the text with one line end
};

// Writes `value` in the given style, keeping the key order of the object.
// Strings are escaped as JSON requires (control characters always escaped);
// invalid UTF-8 becomes U+FFFD. Never throws.
std::string dump_json(const ordered_json& value, const JsonStyle& style = {});

}  // namespace brinova
