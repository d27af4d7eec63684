/*
 * Feeds fixed byte strings to the two decoders and compares the exact UTF-8 that comes back. The
 * lossy decoder puts replacement marks where bytes are ill-formed, while the tool-output decoder
 * tries several character sets first. The second test sets LC_ALL for the whole process and
 * restores it at its end.
 */
#include "utils/text_decode.h"

#include "platform/text_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// "以太网" as UTF-8 and as GBK.
const std::string kUtf8Name = "\xE4\xBB\xA5\xE5\xA4\xAA\xE7\xBD\x91";
const std::string kGbkName = "\xD2\xD4\xCC\xAB\xCD\xF8";
const std::string kReplacement = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, int n)
{
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

}  // namespace

TEST(TextDecode, LossyUtf8ReplacesEachIllFormedPartOnce)
{
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // The GBK row, traced: D2 and D4 each start a two-byte sequence but no continuation byte
    // follows, so each gives one mark. CC AB happens to be well-formed and is kept, then CD and F8
    // give two more marks.
    const Case cases[] = {
        {"plain ascii\r\n", "plain ascii\r\n"},
        {kUtf8Name, kUtf8Name},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + kReplacement + "b"},
        {"\xE6\xB5", kReplacement},                      // cut-off three-byte sequence: one mark
        {"\xF0\x9F\x98" "x", kReplacement + "x"},        // cut-off four-byte sequence: one mark
        {"\xC0\xAF", repeat(kReplacement, 2)},           // overlong form
        {"\xED\xA0\x80", repeat(kReplacement, 3)},       // surrogate
        {"\xF4\x90\x80\x80", repeat(kReplacement, 4)},   // past U+10FFFF
        {kGbkName, repeat(kReplacement, 2) + "\xCC\xAB" + repeat(kReplacement, 2)},  // GBK read as UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brinova::decode_utf8_lossy(c.bytes), c.expected) << c.bytes;
        // No input here contains U+FFFD itself, so a text is valid exactly when lossy decoding
        // leaves it unchanged.
        EXPECT_EQ(brinova::is_valid_utf8(c.bytes), c.bytes == c.expected) << c.bytes;
    }
}

TEST(TextDecode, ToolOutputTriesUtf8ThenLocaleThenGbk)
{
    // The plain C locale's character set (ASCII) takes no byte above 0x7F.
    const char* old = std::getenv("LC_ALL");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("LC_ALL", "C", 1);
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // UTF-8 must come before GBK, since many UTF-8 byte pairs also form GBK characters and would
    // decode to wrong text. The last row ends in D2 alone, a GBK lead byte without its second
    // byte, and gets one mark.
    const Case cases[] = {
        {"", ""},
        {"Image Name\r\n" + kUtf8Name + ".exe\r\n", "Image Name\r\n" + kUtf8Name + ".exe\r\n"},
        {"\"" + kGbkName + ".exe\",\"1234\"\r\n", "\"" + kUtf8Name + ".exe\",\"1234\"\r\n"},
        {"ok " + kGbkName.substr(0, 1), "ok " + kReplacement},  // fits none: cut off in every reading
    };
    for (const auto& c : cases)
        EXPECT_EQ(brinova::decode_process_output(c.bytes), c.expected) << c.bytes;
    // Shows that the locale step really refuses the GBK bytes, so the result above came from the
    // GBK step.
    EXPECT_FALSE(brinova::platform::decode_strict(kGbkName, brinova::platform::locale_charset()).has_value());
    // An unknown character set gives an empty result too, not an exception.
    EXPECT_FALSE(brinova::platform::decode_strict("abc", "NO-SUCH-CHARSET").has_value());
    if (old)
        ::setenv("LC_ALL", saved.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}
