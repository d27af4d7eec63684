/*
 * Checks the kit's theme state: the light, dark or auto mode, the accent colour, and the labels
 * and windows that restyle themselves from them. The theme is one process-wide setting reached
 * through qconfig(), so init() puts a light palette and the light mode back before each test
 * function and each data row. The tests then switch the mode and look at what follows: signals,
 * style sheets, background colours and, in auto mode, the answer taken from the application
 * palette. Switching must not write to that palette, because auto mode reads it.
 */
#include "ui/kit/fluent_label.h"
#include "ui/kit/fluent_widget.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QSignalSpy>
#include <QTest>

using namespace brinova::kit;


namespace {

// Counts application palette changes, the event a system-theme follower reacts to.
class PaletteChangeCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A filter installed on qApp sees events for other objects too, so the watched test keeps
        // this to the application's own event. Returning false lets the event go on to its
        // receiver.
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) ++count;
        return false;
    }
};

QPalette palette_with(QColor window, QColor text) {
    // Starts from the palette in force, so roles other than these two keep their colours.
    QPalette pal = QGuiApplication::palette();
    pal.setColor(QPalette::Window, window);
    pal.setColor(QPalette::WindowText, text);
    return pal;
}

// Records every time the kit asks the window for its normal background.
class RecordingWindow : public FluentWidget {
public:
    // Mutable because the hook that counts is const.
    mutable int asked = 0;
    QColor _normalBackgroundColor() const override {
        ++asked;
        return FluentWidget::_normalBackgroundColor();
    }
};

}  // namespace

class ThemeTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        QApplication::setPalette(palette_with(QColor(240, 240, 240), QColor(0, 0, 0)));
        setTheme(Theme::LIGHT);
    }

    void themeChangedOnlyWhenTheModeChanges_data() {
        QTest::addColumn<Theme>("from");
        QTest::addColumn<Theme>("to");
        QTest::addColumn<int>("theme_changed");
        QTest::newRow("light to dark") << Theme::LIGHT << Theme::DARK << 1;
        QTest::newRow("dark to auto") << Theme::DARK << Theme::AUTO << 1;
        QTest::newRow("light again") << Theme::LIGHT << Theme::LIGHT << 0;
        QTest::newRow("auto again") << Theme::AUTO << Theme::AUTO << 0;
    }
    void themeChangedOnlyWhenTheModeChanges() {
        QFETCH(Theme, from);
        QFETCH(Theme, to);
        QFETCH(int, theme_changed);
        // Set before the spies exist, so the signals of this first switch are not counted.
        setTheme(from);
        QSignalSpy changed(&qconfig(), &QConfig::themeChanged);
        QSignalSpy restyled(&qconfig(), &QConfig::appearanceChanged);
        setTheme(to);
        QCOMPARE(changed.count(), theme_changed);
        // The signal carries the mode as it was set: for "dark to auto" it is AUTO, not the LIGHT
        // that AUTO resolves to here.
        if (theme_changed) QCOMPARE(changed.at(0).at(0).value<Theme>(), to);
        QCOMPARE(restyled.count(), 1);  // widgets restyle even for an unchanged mode
        QCOMPARE(qconfig().themeMode.value, to);
    }

    void autoFollowsThePlatformPalette() {
        QApplication::setPalette(palette_with(QColor(30, 30, 30), QColor(240, 240, 240)));
        setTheme(Theme::AUTO);
        QVERIFY(isDarkTheme());
        // With the mode already AUTO, re-assigning AUTO re-reads the desktop.
        QApplication::setPalette(palette_with(QColor(245, 245, 245), QColor(10, 10, 10)));
        // The new light palette alone changes nothing: the answer stays dark until the mode is
        // assigned again below.
        QVERIFY(isDarkTheme());
        qconfig().setThemeValue(Theme::AUTO);
        QVERIFY(!isDarkTheme());
        QCOMPARE(qconfig().theme(), Theme::LIGHT);
    }

    void switchingThemeNeverTouchesTheApplicationPalette() {
        PaletteChangeCounter counter;
        qApp->installEventFilter(&counter);
        const QPalette before = QApplication::palette();
        BodyLabel label(QStringLiteral("text"));
        FluentWidget window;
        for (Theme t : {Theme::DARK, Theme::LIGHT, Theme::AUTO, Theme::DARK}) setTheme(t);
        // Delivers queued events while the filter is still installed, so a palette change that was
        // only posted would be counted as well.
        QCoreApplication::processEvents();
        qApp->removeEventFilter(&counter);
        QCOMPARE(counter.count, 0);
        QCOMPARE(QApplication::palette(), before);
    }

    void labelsFollowTheThemeAndTheirOwnColours() {
        BodyLabel label(QStringLiteral("text"));
        setTheme(Theme::DARK);
        QVERIFY(label.styleSheet().contains(QStringLiteral("color: #ffffff")));
        // The first colour is for the light theme and the second for the dark one. DARK is in
        // force here, so #b3b3b3 must show at once and #737373 only after the switch.
        label.setTextColor(QColor("#737373"), QColor("#b3b3b3"));
        QVERIFY(label.styleSheet().contains(QStringLiteral("#b3b3b3")));
        setTheme(Theme::LIGHT);
        QVERIFY(label.styleSheet().contains(QStringLiteral("#737373")));
        label.setTextColor();  // back to the kit's default colours
        QVERIFY(!label.styleSheet().contains(QStringLiteral("#737373")));
    }

    void windowBackgroundIsRecomputedThroughTheHookOnThemeChange() {
        RecordingWindow window;
        // With mica on, the background is fully transparent, as checked at the end. It has to be
        // off for the solid light and dark colours to be visible here.
        window.setMicaEffectEnabled(false);
        setTheme(Theme::DARK);
        QCOMPARE(window.backgroundColor(), window._darkBackgroundColor);
        const int asked = window.asked;
        setTheme(Theme::LIGHT);
        // Proves that the switch went through the virtual hook again, so a subclass can supply its
        // own colour on each theme change.
        QVERIFY(window.asked > asked);
        QCOMPARE(window.backgroundColor(), window._lightBackgroundColor);
        window.setMicaEffectEnabled(true);
        QCOMPARE(window.backgroundColor(), QColor(0, 0, 0, 0));
        QVERIFY(window.isMicaEffectEnabled());
    }

    void windowsFontFamiliesFallBackToAnInstalledChineseFace() {
        qconfig();  // the kit registers its substitutes when it first starts
        bool have_cjk = false;
        for (const QString& family : QFontDatabase::families(QFontDatabase::SimplifiedChinese))
            have_cjk = have_cjk || family.contains(QStringLiteral("CJK"));
        if (!have_cjk) QSKIP("no CJK font installed (scripts/deps/kit.txt brings one)");
        for (const char* requested : {"Microsoft YaHei", "PingFang SC"}) {
            // QFont keeps the requested name, while QFontInfo reports the family that was really
            // matched, which is the one whose writing systems matter.
            const QString resolved = QFontInfo(QFont(QString::fromLatin1(requested), 12)).family();
            QVERIFY2(QFontDatabase::writingSystems(resolved).contains(QFontDatabase::SimplifiedChinese),
                     qPrintable(QStringLiteral("%1 resolved to %2").arg(QString::fromLatin1(requested), resolved)));
        }
    }

    void accentAndFallbackColours() {
        setThemeColor(QColor("#0078d4"));
        QCOMPARE(themeColor().name(), QStringLiteral("#0078d4"));
        setThemeColor(QColor());  // an invalid colour is ignored
        QCOMPARE(themeColor().name(), QStringLiteral("#0078d4"));

        const QColor light("#112233"), dark("#445566");
        setTheme(Theme::LIGHT);
        QCOMPARE(autoFallbackThemeColor(light, dark), light);
        // An invalid colour for the current theme falls back to the accent colour, not to the
        // colour given for the other theme.
        QCOMPARE(autoFallbackThemeColor(QColor(), dark), themeColor());
        setTheme(Theme::DARK);
        QCOMPARE(autoFallbackThemeColor(light, dark), dark);
        QCOMPARE(FluentSystemColor::CRITICAL_FOREGROUND.color(Theme::LIGHT).name(), QStringLiteral("#c42b1c"));
        QCOMPARE(FluentSystemColor::CRITICAL_FOREGROUND.color(Theme::DARK).name(), QStringLiteral("#ff99a4"));
        // Without an argument the current theme decides, and that is still DARK from the switch
        // above.
        QCOMPARE(FluentSystemColor::CRITICAL_FOREGROUND.color(), QColor("#ff99a4"));
    }
};

QTEST_MAIN(ThemeTest)
#include "theme_qtest.moc"
