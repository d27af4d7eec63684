#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>

namespace brinova {

// Every text of the interface in Chinese ("zh") and English ("en"): language code
// to key to text. Texts may hold placeholders {name} or {name:.2f}. Built once, never changed.
using I18nTable = QMap<QString, QMap<QString, QString>>;
const I18nTable& I18N_MAP();

// The stored interface language (settings "Tevrandel"/"Brinova", key `language`):
// "zh" or "en"; anything else, or nothing stored, gives "zh". Read on every call.
QString get_language();

// Stores `lang_code` under `language` and `ui/language` (what the settings page and
// the main window do on a language change). Codes other than "zh"/"en" are stored too,
// and read back as "zh".
void set_language(const QString& lang_code);

// The text of `key` in the current language with its placeholders filled from
// `values` (by name; unused values are ignored). A key the table lacks comes back as
// itself; no values give the text with its placeholders; when a placeholder has no
// value or its value cannot be shown in its format (text for ".2f"), the unfilled text.
// Each placeholder is replaced once: a value that itself holds braces is not re-read.
// Never throws; any thread may call it.
//
// Inside a QObject subclass write brinova::tr(...): an unqualified tr there names
// QObject::tr, which would silently return the key.
QString tr(const QString& key, const QVariantMap& values = {});

// The same lookup in a given language (a language the table lacks gives "zh").
QString tr_in(const QString& lang_code, const QString& key, const QVariantMap& values = {});

// Fills the placeholders of `text`; false (and `out` untouched) when it cannot.
bool fill_placeholders(const QString& text, const QVariantMap& values, QString& out);

}  // namespace brinova
