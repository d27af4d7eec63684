/*
 * Checks the depth-limited JSON reader against the library's plain parser: equal results and key
 * order for ordinary documents, the same kinds of exception for broken ones, and a parse error
 * once nesting passes the limit. A large object then shows that order and values survive at size.
 */
#include "utils/json_reader.h"

#include <gtest/gtest.h>

#include <string>

using brinova::MAX_JSON_DEPTH;
using brinova::ordered_json;
using brinova::parse_json_bounded;

namespace {

// Wraps the number 1 in `depth` layers, so nested(2) gives "[[1]]" and nested(2, "{\"k\":", "}")
// gives two objects inside each other. The innermost scalar adds no level.
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]")
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

}  // namespace

TEST(BoundedJson, ReadsWhatThePlainParserReadsInTheSameOrder)
{
    const char* documents[] = {
        R"({"z": 1, "a": [true, false, null, -3, 18446744073709551615, 2.5e3, "\u00e9"], "m": {"y": {}, "b": []}})",
        R"([{"k": "v"}, [], {}, "x", 0])",
        R"({"dup": 1, "other": 2, "dup": {"deep": [3]}})",  // first place, last value
        R"("just text")",
        "  42  ",
        R"({"": {"": [""]}})",
    };
    for (const char* text : documents) {
        const auto expected = ordered_json::parse(text);
        const auto got = parse_json_bounded(text);
        EXPECT_EQ(got, expected) << text;
        EXPECT_EQ(got.dump(), expected.dump()) << text;  // key order included
    }
}

TEST(BoundedJson, FailsAsThePlainParserFails)
{
    for (const char* text : {"", "{", "{\"a\" 1}", "[1,]", "\xEF\xBB\xBF{}x", "{\"a\": \"\xFF\"}"})
        EXPECT_THROW(parse_json_bounded(text), ordered_json::parse_error) << text;
    // The text is well-formed JSON, but 1e400 lies beyond the range of a double, so it fails as
    // out_of_range and not as a parse error.
    EXPECT_THROW(parse_json_bounded("[1e400]"), ordered_json::out_of_range);
}

TEST(BoundedJson, NestingIsLimited)
{
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {nested(MAX_JSON_DEPTH), true},
        {nested(MAX_JSON_DEPTH + 1), false},
        {nested(MAX_JSON_DEPTH + 1, "{\"k\":", "}"), false},
        {"{\"lo\": " + nested(100'000) + "}", false},
        {"{\"routing_rules\": [" + nested(100'000, "{\"a\":[", "]}") + "]}", false},
        {"[" + nested(200'000) , false},  // unfinished as well as deep
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_EQ(parse_json_bounded(c.text), ordered_json::parse(c.text));
        } else {
            // The message shows only the first 40 characters, since the rejected texts can run to
            // hundreds of thousands.
            EXPECT_THROW(parse_json_bounded(c.text), ordered_json::parse_error) << c.text.substr(0, 40);
        }
    }
}

TEST(BoundedJson, LargeObjectsKeepEveryMemberInOrder)
{
    std::string text = "{";
    // Keys count down while values count up: the first member is "50000.test": 0 and the last
    // "1.test": 49999. A reader that sorted its keys would therefore break the order check below.
    for (int i = 0; i < 50'000; ++i)
        text += (i ? ",\"" : "\"") + std::to_string(50'000 - i) + ".test\":" + std::to_string(i);
    text += "}";
    const auto doc = parse_json_bounded(text);
    ASSERT_EQ(doc.size(), 50'000U);
    int i = 0;
    for (const auto& [key, value] : doc.items()) {
        ASSERT_EQ(key, std::to_string(50'000 - i) + ".test");
        ASSERT_EQ(value.get<int>(), i);
        ++i;
    }
    EXPECT_EQ(doc.at("1.test").get<int>(), 49'999);
}
