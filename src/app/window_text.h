#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>

namespace brinova {

// The window's own message table (log lines and notices of acceleration
// control and the window): language code -> key -> text.
using MainWindowTextTable = QMap<QString, QMap<QString, QString>>;
const MainWindowTextTable& MAIN_WINDOW_TEXT();

// The language of the window's own texts: `ui/language` when stored, else
// `language`; anything but "zh" or "en" gives "zh". Read on every call.
QString main_language();

// The window text of `key` in main_language(), falling back to the common table
// (tr) for keys the window table lacks. With values, named placeholders are
// filled; a missing value or bad format gives the unfilled text. Any thread.
QString mw_tr(const QString& key, const QVariantMap& values = {});

// An engine's Chinese runtime message in English when the window language is
// English (whole-text or prefix match); otherwise, or when unknown, unchanged.
QString localize_runtime_message(const QString& message);

}  // namespace brinova
