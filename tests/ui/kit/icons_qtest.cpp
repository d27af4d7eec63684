/*
 * Looks icons up by name, paints each one into an off-screen image and judges its colour by pixel
 * lightness, so no window is needed. The name tables feed the lookup tests row by row, and the
 * helper above the class turns a drawn icon into its darkest and lightest values. The theme is
 * global state, so it is set just before each rendering.
 */
#include "ui/kit/fluent_icon.h"
#include "ui/kit/theme.h"

#include <QImage>
#include <QPainter>
#include <QTest>

using namespace brinova::kit;

namespace {

// Renders an icon and returns the darkest and the lightest opaque pixel lightness.
std::pair<int, int> render_lightness(const QIcon& icon) {
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory; without this fill, stray opaque pixels could count
    // as part of the icon.
    image.fill(Qt::transparent);
    QPainter p(&image);
    drawIcon(icon, &p, QRectF(0, 0, 48, 48));
    p.end();
    // Both start outside the 0 to 255 lightness range, so a returned hi of -1 means that no pixel
    // was opaque enough to count.
    int lo = 256, hi = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Faint edge pixels are skipped because premultiplied storage rounds their colour,
            // which could shift the extremes.
            if (c.alpha() < 200) continue;
            lo = qMin(lo, c.lightness());
            hi = qMax(hi, c.lightness());
        }
    return {lo, hi};
}

}  // namespace

class IconsTest : public QObject {
    Q_OBJECT
private slots:
    void everyNameThePagesUseResolvesToADrawnIcon_data() {
        QTest::addColumn<QString>("name");
        for (const char* name : {"ADD", "APPLICATION", "BLOCK", "BRUSH", "CANCEL", "CERTIFICATE", "CLOSE", "CONNECT",
                                 "CONSTRACT", "DELETE", "DICTIONARY", "DOCUMENT", "EMBED", "FOLDER", "GITHUB",
                                 "GLOBAL", "GLOBE", "HISTORY", "HOME", "INFO", "IOT", "LANGUAGE", "LINK", "PALETTE",
                                 "POWER_BUTTON", "SETTING", "SPEED_HIGH", "SYNC", "TILES", "UPDATE", "WIFI"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    // Runs once per row of the _data slot. Setting LIGHT first matters because the previous row
    // ended in DARK.
    void everyNameThePagesUseResolvesToADrawnIcon() {
        QFETCH(QString, name);
        const std::optional<FluentIcon> icon = FluentIcon::fromName(name);
        QVERIFY(icon.has_value());
        QCOMPARE(icon->name(), name);
        setTheme(Theme::LIGHT);
        const auto [light_lo, light_hi] = render_lightness(icon->icon());
        QVERIFY2(light_hi >= 0, "nothing drawn");
        QVERIFY(light_hi < 60);  // dark strokes on a light theme
        setTheme(Theme::DARK);
        const auto [dark_lo, dark_hi] = render_lightness(icon->icon());
        QVERIFY(dark_lo > 200);  // light strokes on a dark theme
        Q_UNUSED(light_lo);
        Q_UNUSED(dark_hi);
    }

    void namesTheKitLacksAreReportedMissing_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("usual spelling") << QStringLiteral("CONTRAST");
        // HOME does resolve, so this row pins the lookup as case-sensitive.
        QTest::newRow("lower case") << QStringLiteral("home");
        QTest::newRow("empty") << QString();
        QTest::newRow("unknown") << QStringLiteral("ROCKET");
    }
    void namesTheKitLacksAreReportedMissing() {
        QFETCH(QString, name);
        QVERIFY(!FluentIcon::fromName(name).has_value());
    }

    void iconsConvertWhereverAQIconIsTaken() {
        const QIcon icon = FluentIcon::HOME;
        QVERIFY(!icon.isNull());
        QVERIFY(!icon.pixmap(20, 20).isNull());
        QVERIFY(FluentIcon::HOME == *FluentIcon::fromName(QStringLiteral("HOME")));
    }
};

QTEST_MAIN(IconsTest)
#include "icons_qtest.moc"
