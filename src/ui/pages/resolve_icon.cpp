/*
 * Tries the wanted names in the order given, then two general ones, so a caller lists its
 * preferred icon first.
 */
#include "ui/pages/resolve_icon.h"

#include "ui/kit/fluent_icon.h"

namespace brinova {

QIcon resolve_icon(const QStringList& names) {
    for (const QString& name : names)
        if (const auto icon = kit::FluentIcon::fromName(name)) return icon->icon();
    for (const char* fallback : {"APPLICATION", "TILES"})
        if (const auto icon = kit::FluentIcon::fromName(QString::fromLatin1(fallback))) return icon->icon();
    return QIcon();
}

}  // namespace brinova
