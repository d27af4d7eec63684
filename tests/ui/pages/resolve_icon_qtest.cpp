/*
 * Checks that resolve_icon goes through a list of names in order and gives the icon of the first
 * one the kit has, with APPLICATION when the list is empty or holds no known name. The data rows
 * pair a list with the expected name, and the test looks that name up in the kit again to compare
 * the two icons.
 */
#include "ui/kit/fluent_icon.h"
#include "ui/pages/resolve_icon.h"

#include <QTest>

using brinova::resolve_icon;
using brinova::kit::FluentIcon;

class ResolveIconTest : public QObject {
    Q_OBJECT
private slots:
    void firstExistingNameWinsThenTheFallbacks_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no names") << QStringList() << FluentIcon::APPLICATION.name();
        QTest::newRow("missing then HOME") << QStringList{QStringLiteral("ROCKET"), QStringLiteral("HOME")}
                                           << FluentIcon::HOME.name();
        QTest::newRow("all missing") << QStringList{QStringLiteral("ROCKET"), QStringLiteral("CONTRAST")}
                                     << FluentIcon::APPLICATION.name();
        QTest::newRow("routing item") << QStringList{QStringLiteral("GLOBAL"), QStringLiteral("GLOBE"), QStringLiteral("IOT")}
                                      << FluentIcon::GLOBAL.name();
        QTest::newRow("kit spelling") << QStringList{QStringLiteral("PALETTE"), QStringLiteral("CONSTRACT")}
                                      << FluentIcon::PALETTE.name();
        // CONTRAST is no kit icon and CONSTRACT is one, so the search has to pass the first entry.
        QTest::newRow("second choice") << QStringList{QStringLiteral("CONTRAST"), QStringLiteral("CONSTRACT")}
                                       << FluentIcon::CONSTRACT.name();
    }
    void firstExistingNameWinsThenTheFallbacks() {
        QFETCH(QStringList, names);
        QFETCH(QString, expected);
        const QIcon icon = resolve_icon(names);
        QVERIFY(!icon.isNull());
        // QIcon has no equality operator, so the icons are compared by name.
        QCOMPARE(icon.name(), FluentIcon::fromName(expected)->icon().name());
    }
};

QTEST_MAIN(ResolveIconTest)
#include "resolve_icon_qtest.moc"
