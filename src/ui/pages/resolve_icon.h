#pragma once

#include <QIcon>
#include <QStringList>

namespace brinova {

// The first of `names` (kit icon member names, e.g. "GLOBAL", "GLOBE") that the
// kit has; when none exists, or none is given, APPLICATION, else TILES, else no
// icon. Never throws.
QIcon resolve_icon(const QStringList& names = {});

}  // namespace brinova
