#pragma once

#include "support/settings_home.h"

#include <QApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace brinova::test {

// A Qt Test program's main: offscreen, with stored settings in a temporary
// home that is gone at the end (the language is a stored setting too), and with
// `standard_paths_test_mode` Qt's own standard paths in its test folders.
template <typename Test>
int run_qtest_in_temporary_home(int argc, char** argv, bool standard_paths_test_mode = false)
{
    const QTemporaryDir home;
    if (!use_settings_home(home))
        return 1;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (standard_paths_test_mode)
        QStandardPaths::setTestModeEnabled(true);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace brinova::test
