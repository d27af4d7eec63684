/*
 * Paints a text on a pill 18 pixels high, filled by level and theme. The colours are looked up at
 * each paint, so a theme change needs only a repaint.
 */
#include "ui/kit/info_badge.h"

#include "ui/kit/style.h"

#include <QPainter>

namespace brinova::kit {

InfoBadge::InfoBadge(const QString& text, QWidget* parent, InfoLevel level) : QLabel(text, parent), level_(level) {
    setFont(kit_font(11, QFont::DemiBold));
    setAlignment(Qt::AlignCenter);
    follow_appearance(this, [this] { update(); });
}

InfoBadge* InfoBadge::make(const QString& text, QWidget* parent, InfoLevel level) {
    return new InfoBadge(text, parent, level);
}
InfoBadge* InfoBadge::info(const QString& text, QWidget* parent) { return make(text, parent, InfoLevel::INFOAMTION); }

QColor InfoBadge::levelColor(InfoLevel level) {
    const bool dark = isDarkTheme();
    switch (level) {
    case InfoLevel::SUCCESS: return dark ? QColor(108, 203, 95) : QColor(15, 123, 15);
    case InfoLevel::WARNING: return dark ? QColor(252, 225, 0) : QColor(157, 93, 0);
    case InfoLevel::ERROR: return dark ? QColor(255, 153, 164) : QColor(196, 43, 28);
    case InfoLevel::INFOAMTION: break;
    }
    return dark ? QColor(157, 157, 157) : QColor(138, 138, 138);
}

QSize InfoBadge::sizeHint() const {
    // Adds 7 pixels on each side but stays at least as wide as high: a text 3 pixels wide gives
    // 17, raised to 18, and the pill becomes a circle.
    return QSize(qMax(fontMetrics().horizontalAdvance(text()) + 14, 18), 18);
}

void InfoBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const QColor fill = levelColor(level_);
    // Centres the pill in a taller widget: at height 30, 6 pixels come off the top and the bottom.
    const QRectF r = QRectF(rect()).adjusted(0, (height() - 18) / 2.0, 0, -(height() - 18) / 2.0);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, 9, 9);
    // The dark theme uses light fills, so the text on them is black.
    p.setPen(isDarkTheme() ? QColor(0, 0, 0) : QColor(255, 255, 255));
    p.setFont(font());
    p.drawText(r, Qt::AlignCenter, text());
}

}  // namespace brinova::kit
