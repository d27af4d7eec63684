/*
 * Strips trailing dots first, then lower-cases pure ASCII bytewise and sends other names through
 * Qt's Unicode folding, where malformed UTF-8 becomes replacement characters; "." ends up empty.
 */
#include "proxy_worker/domain_key.h"

#include "utils/text_util.h"

#include <QString>

#include <algorithm>

namespace brinova {

std::string normalise_domain(std::string_view domain)
{
    while (!domain.empty() && domain.back() == '.')
        domain.remove_suffix(1);
    if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return ascii_lower(domain);
    return QString::fromUtf8(domain.data(), static_cast<qsizetype>(domain.size())).toLower().toStdString();
}

}  // namespace brinova
