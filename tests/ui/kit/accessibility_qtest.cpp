// Every kit widget on the gallery's pages is named and operable by assistive
// technology and by the keyboard.
#include "kit_gallery_pages.h"
#include "support/accessibility_check.h"
#include "ui/kit/fluent_window.h"

#include <QApplication>
#include <QStackedWidget>
#include <QtTest>

using namespace brinova::kit;
using brinova::test::accessibility_problems;

class AccessibilityTest : public QObject {
    Q_OBJECT
private slots:
    void galleryPagesHaveNoProblems() {
        std::unique_ptr<FluentWindow> window(brinova::kit_gallery::build_window());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QStringList all;
        for (int i = 0; i < window->stackedWidget->count(); ++i) {
            window->switchTo(window->stackedWidget->widget(i));
            QCoreApplication::processEvents();
            all << accessibility_problems(window.get());
        }
        all.removeDuplicates();
        for (const QString& p : all) qWarning().noquote() << p;
        QVERIFY2(all.isEmpty(), qPrintable(QStringLiteral("%1 accessibility problems (listed above)").arg(all.size())));
    }
};

QTEST_MAIN(AccessibilityTest)
#include "accessibility_qtest.moc"
