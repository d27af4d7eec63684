/*
 * Turns an arc by a timer that runs only between show and hide events; each tick advances one
 * phase value, from which the paint routine derives both the arc's angle and its length.
 */
#include "ui/kit/progress_ring.h"

#include "ui/kit/accessibility.h"

#include "ui/kit/style.h"

#include <QPainter>
#include <cmath>

namespace brinova::kit {

IndeterminateProgressRing::IndeterminateProgressRing(QWidget* parent) : QWidget(parent) {
    installKitAccessibility();
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // 60 ticks of 16 ms make a cycle of about a second. Painting uses twice the phase, so 360
        // ends two whole turns and wraps without a jump.
        phase_ = (phase_ + 6) % 360;
        update();
    });
    follow_appearance(this, [this] { update(); });
}

void IndeterminateProgressRing::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void IndeterminateProgressRing::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

void IndeterminateProgressRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int side = qMin(width(), height());
    const qreal stroke = qMax(2.0, side / 9.0);
    const QRectF r((width() - side) / 2.0 + stroke / 2, (height() - side) / 2.0 + stroke / 2, side - stroke,
                   side - stroke);
    // The arc grows and shrinks while it turns.
    const qreal span = 60 + 120 * (0.5 + 0.5 * std::sin(phase_ * 2 * M_PI / 180.0));
    QPen pen(isEnabled() ? kit_colors().accent : kit_colors().text_disabled, stroke, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    // Qt counts sixteenths of a degree counterclockwise from three o'clock: phase 0 starts at the
    // top and sweeps 120 degrees clockwise, which is -1920.
    p.drawArc(r, int((90 - phase_ * 2) * 16), int(-span * 16));
}

}  // namespace brinova::kit
