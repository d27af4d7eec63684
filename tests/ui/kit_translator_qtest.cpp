/*
 * Checks that an installed KitTranslator supplies the kit's own button and switch texts in the
 * language chosen with set_language(). Widgets are built after each language change and their
 * texts read back, so what is tested is the lookup at construction. The translator has to be
 * installed before the first widget is made.
 */
#include "ui/kit_translator.h"

#include "support/temp_home.h"
#include "ui/i18n.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/push_button.h"
#include "ui/kit/switch_button.h"

#include <QApplication>
#include <QtTest>

using namespace brinova;

class KitTranslatorTest : public QObject {
    Q_OBJECT

private slots:
    // The kit's words follow the interface language; other contexts are left alone.
    void kitWordsFollowTheLanguage()
    {
        test::TempHome home;
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home.path() / ".config").string()));
        KitTranslator translator;
        QApplication::installTranslator(&translator);

        set_language(QStringLiteral("zh"));
        {
            kit::MessageBox box(QStringLiteral("t"), QStringLiteral("c"));
            QCOMPARE(box.yesButton->text(), QStringLiteral("确定"));
            QCOMPARE(box.cancelButton->text(), QStringLiteral("取消"));
            kit::SwitchButton sw;
            QCOMPARE(sw.onText(), QStringLiteral("开"));
            QCOMPARE(sw.offText(), QStringLiteral("关"));
        }
        // Same word, but in Qt's own context: it stays "OK" although the language is still
        // Chinese.
        QCOMPARE(QCoreApplication::translate("QDialogButtonBox", "OK"), QStringLiteral("OK"));

        set_language(QStringLiteral("en"));
        kit::MessageBox box(QStringLiteral("t"), QStringLiteral("c"));
        QCOMPARE(box.yesButton->text(), QStringLiteral("OK"));
        QApplication::removeTranslator(&translator);
    }
};

QTEST_MAIN(KitTranslatorTest)
#include "kit_translator_qtest.moc"
