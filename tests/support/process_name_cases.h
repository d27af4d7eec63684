#pragma once

// Process names a routing rule may or may not carry. The backup import's tests
// and the routing page's tests both walk this one table, so the page refuses
// exactly what an import of its own export would refuse.

#include <QString>

#include <vector>

namespace brinova::test {

struct ProcessNameCase {
    QString name;   // as typed or as it stands in a backup file
    bool allowed;   // whether a rule may carry it
};

inline std::vector<ProcessNameCase> process_name_cases()
{
    const QString emoji = QString::fromUcs4(U"\U0001F3AE");
    return {
        {QStringLiteral("game.exe"), true},
        {QStringLiteral("  padded.exe  "), true},
        {QStringLiteral("Steam Helper.exe"), true},
        {QString::fromUtf8("\xe5\x8e\x9f\xe7\xa5\x9e.exe"), true},  // non-ASCII letters
        {QStringLiteral("nic_wifi"), true},
        {QString(260, u'n'), true},
        {emoji.repeated(260), true},  // 260 characters, 520 UTF-16 units
        {QString(261, u'n'), false},
        {emoji.repeated(261), false},
        {QString(), false},
        {QStringLiteral("   "), false},
        {QStringLiteral("C:\\Games\\game.exe"), false},
        {QStringLiteral("games\\game.exe"), false},
        {QStringLiteral("/usr/bin/game"), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("game:x"), false},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b.exe"), false},
    };
}

}  // namespace brinova::test
