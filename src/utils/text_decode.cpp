/*
 * Turns bytes of known or unknown encoding into UTF-8 text. sequence_at judges one sequence at a
 * time; the validity check stops at its first failure, while the lossy decoder replaces the bad
 * bytes and goes on behind them.
 */
#include "utils/text_decode.h"

#include "platform/text_codec.h"

namespace brinova {

namespace {

// Length of the well-formed UTF-8 sequence at bytes[i]; otherwise 0, with
// `*bad` set to the number of bytes that form one ill-formed subpart.
size_t sequence_at(std::string_view bytes, size_t i, size_t* bad)
{
    const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char b0 = at(i);
    if (b0 < 0x80)
        return 1;
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // The narrowed second byte shuts out overlong forms (after E0 and F0), surrogates (after ED)
    // and values past U+10FFFF (after F4).
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 == 0xE0) { len = 3; lo = 0xA0; }
    else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
    else if (b0 == 0xED) { len = 3; hi = 0x9F; }
    else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
    else if (b0 == 0xF0) { len = 4; lo = 0x90; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
    else if (b0 == 0xF4) { len = 4; hi = 0x8F; }
    else { *bad = 1; return 0; }
    for (size_t k = 1; k < len; ++k) {
        const bool in_range = i + k < bytes.size()
            && (k == 1 ? at(i + k) >= lo && at(i + k) <= hi : at(i + k) >= 0x80 && at(i + k) <= 0xBF);
        // At least the lead byte is counted, so the decoder always advances. For E2 82 41, k is 2
        // when 41 fails: two bytes become one U+FFFD and "A" is read next.
        if (!in_range) {
            *bad = k;
            return 0;
        }
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes)
{
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        const size_t n = sequence_at(bytes, i, &bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        const size_t n = sequence_at(bytes, i, &bad);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

std::string decode_process_output(std::string_view bytes)
{
    // UTF-8 must come first: many UTF-8 byte pairs are also valid GBK and would decode without
    // error to wrong characters.
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    if (auto text = platform::decode_strict(bytes, platform::locale_charset()))
        return *text;
    if (auto text = platform::decode_strict(bytes, "GBK"))
        return *text;
    return decode_utf8_lossy(bytes);
}

}  // namespace brinova
