#pragma once

#include "utils/engine_notice.h"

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

// Whether the acceleration log keeps the window text of `key`, in either
// language: the key decides, not the words of its text.
bool window_text_kept_in_log(const QString& key);

// An engine's notice in the window's language (main_language()): its kind's
// English text when that is "en", the Chinese one otherwise.
QString engine_notice_text(const EngineNotice& notice);

}  // namespace brinova
