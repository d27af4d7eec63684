/*
 * Restyles QComboBox with a style sheet and paints over it what the sheet leaves out. The base
 * class still draws the frame, text and list; paintEvent() then adds the chevron and the focus
 * ring on top.
 */
#include "ui/kit/combo_box.h"

#include "ui/kit/fluent_icon.h"
#include "ui/kit/style.h"

#include <QAbstractItemView>
#include <QPainter>

namespace brinova::kit {

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
    setAttribute(Qt::WA_Hover);
    setFont(kit_font(14));
    setMinimumHeight(32);
    // Its width follows its items, also when they are re-texted in another language.
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The sheet holds fixed colour values, so a repaint alone would keep the old theme; the whole
    // sheet is built again from the current palette. Its down-arrow is switched off because
    // paintEvent() draws one in a palette colour.
    follow_appearance(this, [this] {
        const KitColors c = kit_colors();
        setStyleSheet(QStringLiteral(
                          "QComboBox { background: %1; border: 1px solid %2; border-radius: 5px;"
                          " padding: 4px 32px 4px 11px; color: %3; }"
                          "QComboBox:hover { background: %4; }"
                          "QComboBox:disabled { background: %5; color: %6; }"
                          "QComboBox::drop-down { border: none; width: 30px; }"
                          "QComboBox::down-arrow { image: none; }"
                          "QComboBox QAbstractItemView { background: %7; color: %3; border: 1px solid %2;"
                          " selection-background-color: %8; selection-color: %3; outline: 0; padding: 4px; }"
                          // A plain drop-down list: the style's list over the box
                          // drew light scroll strips above and below it, also in dark.
                          "QComboBox { combobox-popup: 0; }"
                          "QComboBox QAbstractItemView::item { min-height: 28px; padding: 0px 6px; }")
                          .arg(css(c.control), css(c.control_border), css(c.text), css(c.control_hover),
                               css(c.control_disabled), css(c.text_disabled), css(c.window), css(c.subtle_hover)));
    });
}

void ComboBox::paintEvent(QPaintEvent* event) {
    // The base class has to paint first, or its background would cover the chevron and the ring.
    QComboBox::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const KitColors c = kit_colors();
    // The chevron spans width - 26 to width - 14, inside the 32 px right padding of the sheet, so
    // the text does not run under it. Change the two together.
    drawIcon(kit_svg_icon(QStringLiteral("chevron_down")), &p, QRectF(width() - 26, (height() - 12) / 2.0, 12, 12),
             isEnabled() ? c.text_secondary : c.text_disabled);
    if (shows_focus_ring(this)) draw_focus_ring(p, QRectF(rect()).adjusted(1, 1, -1, -1), 5);
}

}  // namespace brinova::kit
