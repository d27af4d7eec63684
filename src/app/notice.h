#pragma once

#include <QMetaType>
#include <QString>

namespace brinova {

// One message for the user, already in the interface language. The level
// chooses the look and how long it shows; a later kind with its fields can
// stand beside the text without changing who sends or shows it.
struct Notice {
    enum class Level { info, success, warning, error };
    Level level = Level::info;
    QString text;

    static Notice info(const QString& text) { return {Level::info, text}; }
    static Notice success(const QString& text) { return {Level::success, text}; }
    static Notice warning(const QString& text) { return {Level::warning, text}; }
    static Notice error(const QString& text) { return {Level::error, text}; }
};

}  // namespace brinova

Q_DECLARE_METATYPE(brinova::Notice)
