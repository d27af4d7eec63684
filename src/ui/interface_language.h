#pragma once

#include <QString>

namespace brinova {

// Installs the translators that give the widget kit's own words and Qt's standard
// dialogs (file dialog, message-box buttons) in the interface language, and makes
// every widget take the words of `lang` ("zh" or "en") at once: the kit's widgets
// re-read them on the QEvent::LanguageChange this sends. Called at start-up and
// after every language switch; GUI thread, with the application object alive.
void apply_interface_language(const QString& lang);

// The file name (without ".qm") of Qt's own translation for `lang`, "" for none.
QString qt_translation_name(const QString& lang);

}  // namespace brinova
