/*
 * Compares the writer's output byte for byte with expected text, first for its layout styles and
 * then for string escaping.
 */
#include "utils/json_writer.h"

#include <gtest/gtest.h>

#include <array>

using brinova::dump_json;
using brinova::JsonStyle;
using brinova::ordered_json;

TEST(JsonWriter, StylesTable)
{
    const auto doc = ordered_json::parse(R"({"b":1,"a":[],"c":{},"d":[true,null,"x"],"e":1.5})");
    JsonStyle indented;
    indented.indent = 2;
    JsonStyle crlf = indented;
    crlf.crlf = true;
    crlf.final_newline = true;
    struct Case { JsonStyle style; const char* expected; };
    const std::array cases{
        Case{JsonStyle{}, R"({"b": 1, "a": [], "c": {}, "d": [true, null, "x"], "e": 1.5})"},
        Case{indented, "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {},\n  \"d\": [\n    true,\n    null,\n    \"x\"\n  ],\n  \"e\": 1.5\n}"},
        Case{crlf, "{\r\n  \"b\": 1,\r\n  \"a\": [],\r\n  \"c\": {},\r\n  \"d\": [\r\n    true,\r\n    null,\r\n    \"x\"\r\n  ],\r\n  \"e\": 1.5\r\n}\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump_json(doc, c.style), c.expected);
}

TEST(JsonWriter, StringsEscapeControlsAndKeepOrChangeUnicode)
{
    // The input ends in a lone 0xff byte, which is not valid UTF-8 and comes out as U+FFFD. The
    // 0x7f before it stays raw by default and is escaped only in ASCII mode.
    const ordered_json s = std::string("\xe4\xb8\xad\"\\\n\x01\x7f") + "\xff";
    EXPECT_EQ(dump_json(s), "\"\xe4\xb8\xad\\\"\\\\\\n\\u0001\x7f\xef\xbf\xbd\"");
    JsonStyle ascii;
    ascii.ensure_ascii = true;
    EXPECT_EQ(dump_json(s, ascii), R"("\u4e2d\"\\\n\u0001\u007f\ufffd")");
    EXPECT_EQ(dump_json(ordered_json("\xf0\x9f\x98\x80"), ascii), R"("\ud83d\ude00")");
}
