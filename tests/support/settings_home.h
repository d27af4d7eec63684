#pragma once

#include "platform/user_home.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace brinova::test {

// Points $HOME, the program's home folder and $XDG_CONFIG_HOME into `home`, so stored settings and data
// stay out of the user's own files. False when the folder could not be made.
inline bool use_settings_home(const QTemporaryDir& home)
{
    if (!home.isValid())
        return false;
    qputenv("HOME", home.path().toUtf8());
    brinova::platform::override_home_folder(home.path().toStdString());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    return true;
}

}  // namespace brinova::test
