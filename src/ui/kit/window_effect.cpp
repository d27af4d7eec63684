/*
 * Paints a backdrop behind a window from an event filter that acts on its Paint events.
 * setMicaEffect and removeMicaEffect switch the filter and request a repaint; the accent is read
 * at each paint, so a new one shows the next time the window is painted.
 */
#include "ui/kit/window_effect.h"

#include "ui/kit/theme.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>

namespace brinova::kit {

WindowEffect::WindowEffect(QWidget* window) : QObject(window), window_(window) {}

void WindowEffect::setMicaEffect(WId winId, bool isDarkMode) {
    QWidget* target = QWidget::find(winId);
    if (target && target != window_) {
        if (window_) window_->removeEventFilter(this);
        window_ = target;
    }
    if (!window_) return;
    dark_ = isDarkMode;
    if (!applied_) window_->installEventFilter(this);
    applied_ = true;
    window_->update();
}

// Does nothing visible if the effect was not applied or the window is already gone.
void WindowEffect::removeMicaEffect() {
    if (window_ && applied_) {
        window_->removeEventFilter(this);
        window_->update();
    }
    applied_ = false;
}

bool WindowEffect::eventFilter(QObject* watched, QEvent* event) {
    if (applied_ && watched == window_ && event->type() == QEvent::Paint) {
        // Painted first; the window's own paintEvent draws on top of it.
        QPainter p(window_);
        const QRect r = window_->rect();
        p.fillRect(r, dark_ ? QColor(32, 32, 36, 236) : QColor(240, 243, 249, 236));
        QColor tint = themeColor();
        tint.setAlpha(dark_ ? 34 : 26);
        QLinearGradient wash(r.topLeft(), r.bottomRight());
        wash.setColorAt(0, tint);
        // The end colour keeps the tint's RGB at zero alpha, so the wash fades out without
        // shifting towards black.
        wash.setColorAt(1, QColor(tint.red(), tint.green(), tint.blue(), 0));
        p.fillRect(r, wash);
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace brinova::kit
