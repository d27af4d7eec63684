/*
 * Renders navigation buttons offscreen onto a transparent image and judges them by the alpha of
 * the painted pixels. The fixture sets the light theme and installs the icon paint routine once,
 * before the first button is drawn. Each table row then builds its own button, and the paint
 * helper reduces the picture to two ink rectangles and one background alpha. Icon positions are
 * compared with the same icon drawn alone into the expected rectangle, while the background rows
 * look at the alpha only.
 */
#include "ui/kit/fluent_icon.h"
#include "ui/kit/navigation_push_button.h"
#include "ui/kit/theme.h"
#include "ui/main_window.h"

#include <QImage>
#include <QPainter>
#include <QTest>

using namespace brinova;

namespace {

// Both rectangles start empty and grow by union, so an area that stays empty means no ink was
// found there.
struct Ink {
    QRect icon_area;   // painted pixels left of x = 40
    QRect label_area;  // painted pixels from x = 40 on, below the top rows
    int background_alpha = 0;  // alpha at a spot no icon or text reaches
};

// Expects a button well over 40 pixels wide, since the split between icon and label is a fixed
// column.
Ink paint(kit::NavigationPushButton& button)
{
    QImage image(button.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // Passing only DrawChildren leaves out the window background, so places the button does not
    // paint keep alpha 0.
    button.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    Ink ink;
    // For the 220 pixel wide buttons used here this is the pixel at x = 200, y = 1.
    ink.background_alpha = qAlpha(image.pixel(button.width() - 20, 1));
    for (int y = 0; y < image.height(); ++y) {
        // The last 30 columns are not scanned, so ink there is in neither area.
        for (int x = 0; x < image.width() - 30; ++x) {
            // Ink must stand out from the background by more than 8: over a selected background of
            // alpha 10, only pixels above 18 count. Fainter antialiased edges are dropped.
            if (qAlpha(image.pixel(x, y)) <= ink.background_alpha + 8)
                continue;
            (x < 40 ? ink.icon_area : ink.label_area) |= QRect(x, y, 1, 1);
        }
    }
    return ink;
}

// Where the icon's ink lands when drawn alone into `rect` of an image of `size`.
QRect reference_icon_ink(const QIcon& icon, QSize size, const QRectF& rect)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is read.
        QPainter painter(&image);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        kit::drawIcon(icon, &painter, rect);
    }
    QRect ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < 40; ++x)
            if (qAlpha(image.pixel(x, y)) > 8)
                ink |= QRect(x, y, 1, 1);
    return ink;
}

}  // namespace

class NavigationPaintTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        kit::setTheme(kit::Theme::LIGHT);
        _patch_navigation_icon_paint();
        _patch_navigation_icon_paint();  // a second call changes nothing
    }

    void iconAndLabelSitWhereTheRoutinePutsThem_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("with_icon");
        QTest::addColumn<bool>("compacted");
        QTest::addColumn<int>("icon_top");     // -1: no icon
        QTest::addColumn<int>("label_left");   // -1: no label; else the earliest x
        // At height 36 the icon starts at (36 - 20) / 2 = 8; at 37 it starts at 8.5, so its first
        // possible ink row is still 8.
        QTest::newRow("36 high") << 36 << true << false << 8 << 44;
        QTest::newRow("37 high") << 37 << true << false << 8 << 44;
        QTest::newRow("no icon") << 36 << false << false << -1 << 16;
        QTest::newRow("compacted") << 36 << true << true << 8 << -1;
    }
    void iconAndLabelSitWhereTheRoutinePutsThem()
    {
        QFETCH(int, height);
        QFETCH(bool, with_icon);
        QFETCH(bool, compacted);
        QFETCH(int, icon_top);
        QFETCH(int, label_left);
        kit::NavigationPushButton button(with_icon ? QIcon(kit::FluentIcon::HOME) : QIcon(), QStringLiteral("WWWW"), true);
        button.setFixedSize(220, height);
        button.isCompacted = compacted;
        const Ink ink = paint(button);
        if (icon_top < 0) {
            // Without an icon the text starts at x = 16, so its first letters fall into the icon
            // area; nothing may be painted left of them.
            QVERIFY(ink.icon_area.isEmpty() || ink.icon_area.left() >= 16);
        } else {
            // A 20 x 20 icon at x = 10 and y = (height - 20) / 2, unrounded.
            const QRect expected = reference_icon_ink(QIcon(kit::FluentIcon::HOME), button.size(),
                                                      QRectF(10, (height - 20) / 2.0, 20, 20));
            QCOMPARE(ink.icon_area, expected);
            QVERIFY(ink.icon_area.top() >= icon_top);
        }
        if (label_left < 0) {
            QVERIFY(ink.label_area.isEmpty());
        } else {
            // Text that starts at 16 crosses the split at x = 40, so both areas are joined to get
            // its true left edge.
            const QRect label = ink.icon_area.isEmpty() || with_icon ? ink.label_area : ink.icon_area | ink.label_area;
            QVERIFY(!label.isEmpty());
            // A glyph's ink may begin a little after its origin, hence the 4 pixels of slack: 44
            // to 48 beside an icon.
            QVERIFY2(label.left() >= label_left && label.left() <= label_left + 4, qPrintable(QString::number(label.left())));
        }
    }

    void backgroundFollowsSelectionHoverAndState_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<bool>("enter");
        QTest::addColumn<bool>("about_selected");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("alpha");
        QTest::newRow("selected") << true << false << false << true << 10;
        // Hover lowers a selected button from 10 to 6, and here the flag is enough; on an
        // unselected button the flag alone gives 0.
        QTest::newRow("selected, hovered") << true << true << false << true << 6;
        QTest::newRow("about to be selected") << false << false << true << true << 6;
        QTest::newRow("hover flag, cursor elsewhere") << false << true << false << true << 0;
        QTest::newRow("disabled, about to be selected") << false << false << true << false << 0;
        QTest::newRow("idle") << false << false << false << true << 0;
    }
    void backgroundFollowsSelectionHoverAndState()
    {
        QFETCH(bool, selected);
        QFETCH(bool, enter);
        QFETCH(bool, about_selected);
        QFETCH(bool, enabled);
        QFETCH(int, alpha);
        kit::NavigationPushButton button(QIcon(kit::FluentIcon::HOME), QStringLiteral("Home"), true);
        button.setFixedSize(220, 36);
        button.move(5000, 5000);  // the cursor is never over it
        button.isSelected = selected;
        button.isEnter = enter;
        button.isAboutSelected = about_selected;
        button.setEnabled(enabled);
        // One step of slack absorbs rounding when the translucent colour is stored as 8-bit alpha.
        QVERIFY2(qAbs(paint(button).background_alpha - alpha) <= 1,
                 qPrintable(QString::number(paint(button).background_alpha)));
    }
};

QTEST_MAIN(NavigationPaintTest)
#include "navigation_paint_qtest.moc"
