/*
 * Paints an icon or a divider from the current theme at each repaint, so a change of appearance
 * needs only an update().
 */
#include "ui/kit/icon_widget.h"

#include "ui/kit/fluent_icon.h"
#include "ui/kit/style.h"

#include <QPainter>

namespace brinova::kit {

IconWidget::IconWidget(const QIcon& icon, QWidget* parent) : QWidget(parent), icon_(icon) {
    follow_appearance(this, [this] { update(); });
}

void IconWidget::setIcon(const QIcon& icon) {
    icon_ = icon;
    update();
}

void IconWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    // While enabled, an invalid QColor is passed, which names no colour.
    drawIcon(icon_, &p, QRectF(rect()), isEnabled() ? QColor() : kit_colors().text_disabled);
}

HorizontalSeparator::HorizontalSeparator(QWidget* parent) : QWidget(parent) {
    setFixedHeight(3);
    follow_appearance(this, [this] { update(); });
}

void HorizontalSeparator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(QPen(kit_colors().divider, 1));
    // Row 1 is the middle of the fixed height of 3, leaving one empty row on each side.
    p.drawLine(0, 1, width(), 1);
}

}  // namespace brinova::kit
