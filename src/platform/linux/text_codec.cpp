/*
 * Names the character set of the environment's locale and converts bytes from a named set to
 * UTF-8, giving nothing at all when part of the input does not decode.
 */
#include "platform/text_codec.h"

#include <cerrno>
#include <clocale>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

namespace brinova::platform {

std::string locale_charset()
{
    // The environment's locale, whether or not the program called setlocale.
    const locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr))
        return "ANSI_X3.4-1968";
    // Copied before the locale is freed, since the returned text may belong to it.
    std::string name = ::nl_langinfo_l(CODESET, loc);
    ::freelocale(loc);
    return name.empty() ? "ANSI_X3.4-1968" : name;
}

std::optional<std::string> decode_strict(std::string_view bytes, const std::string& charset)
{
    const iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string out;
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char buf[4096];
    bool ok = true;
    while (in_left > 0) {
        char* dst = buf;
        size_t dst_left = sizeof buf;
        const size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buf, sizeof buf - dst_left);
        // E2BIG only means that `buf` is full: its bytes are already in `out` and iconv has moved
        // `in` forward, so the loop goes on. 10000 ASCII bytes take three rounds of 4096, 4096 and
        // 1808.
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            ok = false;  // EILSEQ: invalid sequence; EINVAL: cut off at the end
            break;
        }
    }
    if (ok) {
        char* dst = buf;
        size_t dst_left = sizeof buf;
        // A null input flushes the converter: a stateful charset may hold back its last character
        // until this call.
        ok = ::iconv(cd, nullptr, nullptr, &dst, &dst_left) != static_cast<size_t>(-1);
        out.append(buf, sizeof buf - dst_left);
    }
    ::iconv_close(cd);
    if (!ok)
        return std::nullopt;
    return out;
}

}  // namespace brinova::platform
