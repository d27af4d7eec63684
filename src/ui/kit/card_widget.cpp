/*
 * Paints rounded cards that react to hover and turns a left click into a signal. Both card types
 * share one paint routine, which asks the virtual elevated() whether to add a shadow, so the
 * elevated type needs no drawing of its own.
 */
#include "ui/kit/card_widget.h"

#include "ui/kit/style.h"

#include <QMouseEvent>
#include <QPainter>

namespace brinova::kit {

CardWidget::CardWidget(QWidget* parent) : QFrame(parent) {
    setAttribute(Qt::WA_Hover);
    follow_appearance(this, [this] { update(); });
}

void CardWidget::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    // Releasing outside the card emits nothing, so a user can drag off it to cancel a click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

void CardWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const KitColors c = kit_colors();
    const bool hover = underMouse() && isEnabled();
    QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (elevated()) {
        r.adjust(0, 0, 0, -2);
        // Soft shadow: a few stacked translucent outlines below the card.
        const int layers = hover ? 4 : 2;
        // At i = 4 the shape sits 2 px lower and grows 1 px at the sides and bottom, which just
        // uses up the 3 px free below r and the 1 px beside it.
        for (int i = layers; i >= 1; --i) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, isDarkTheme() ? 26 : 10));
            p.drawRoundedRect(r.translated(0, i * 0.5).adjusted(-i * 0.25, 0, i * 0.25, i * 0.25), 8, 8);
        }
        if (hover) r.translate(0, -1);
    }
    p.setPen(QPen(c.card_border, 1));
    QColor fill = hover ? c.card_hover : c.card;
    if (!isDarkTheme()) fill = hover ? QColor(255, 255, 255, 230) : QColor(255, 255, 255, 200);
    p.setBrush(fill);
    p.drawRoundedRect(r, 8, 8);
}

ElevatedCardWidget::ElevatedCardWidget(QWidget* parent) : CardWidget(parent) {}

}  // namespace brinova::kit
