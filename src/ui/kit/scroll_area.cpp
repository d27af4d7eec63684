/*
 * Gives scroll areas thin themed bars, a keyboard focus ring and their own wheel handling. Both
 * area classes call the same two helpers from their constructors. One scrolls along a single axis
 * at once; the other moves its vertical bar by an animation towards a target that later wheel
 * events push further.
 */
#include "ui/kit/scroll_area.h"

#include "ui/kit/style.h"

#include <QEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

namespace brinova::kit {

void style_scroll_bars(QAbstractScrollArea* area) {
    // The colours are written into the sheet as text, so it has to be built again for a new
    // appearance.
    follow_appearance(area, [area] {
        const KitColors c = kit_colors();
        const QString sheet = QStringLiteral(
                                  "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }"
                                  "QScrollBar:horizontal { background: transparent; height: 8px; margin: 2px; }"
                                  "QScrollBar::handle { background: %1; border-radius: 2px; min-height: 24px; min-width: 24px; }"
                                  "QScrollBar::handle:hover { background: %2; }"
                                  "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
                                  "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
                                  .arg(css(c.text_disabled), css(c.text_secondary));
        area->verticalScrollBar()->setStyleSheet(sheet);
        area->horizontalScrollBar()->setStyleSheet(sheet);
    });
}

namespace {

// Draws the kit's focus ring over a scroll area while the keyboard has put the
// focus on the area itself (its arrow and page keys scroll it then).
class FocusRingOverlay : public QWidget {
public:
    // The area owns the overlay as its child and the overlay filters the area's events, so nobody
    // else needs to keep a pointer to it.
    explicit FocusRingOverlay(QAbstractScrollArea* area) : QWidget(area), area_(area) {
        setObjectName(QStringLiteral("kitFocusRing"));
        // The overlay covers the whole area, so clicks and wheel turns must pass through it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        hide();
        area->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            setGeometry(area_->rect());
            setVisible(shows_focus_ring(area_));
            raise();
            break;
        case QEvent::Resize:
            setGeometry(area_->rect());
            break;
        default:
            break;
        }
        // The overlay only watches; the area still gets its event.
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        draw_focus_ring(p, QRectF(rect()).adjusted(1, 1, -1, -1), 6);
    }

private:
    QAbstractScrollArea* area_;
};

}  // namespace

void show_focus_ring(QAbstractScrollArea* area) { new FocusRingOverlay(area); }

SingleDirectionScrollArea::SingleDirectionScrollArea(QWidget* parent, Qt::Orientation orient)
    : QScrollArea(parent), orient_(orient) {
    if (orient_ == Qt::Vertical)
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    else
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    style_scroll_bars(this);
    show_focus_ring(this);
}

void SingleDirectionScrollArea::wheelEvent(QWheelEvent* event) {
    QScrollBar* bar = orient_ == Qt::Vertical ? verticalScrollBar() : horizontalScrollBar();
    const QPoint delta = event->angleDelta();
    // A horizontal area thus scrolls with an ordinary vertical wheel too. A usual notch is 120,
    // which moves the bar by 60; turning up lowers the value.
    const int steps = delta.y() != 0 ? delta.y() : delta.x();
    bar->setValue(bar->value() - steps / 2);
    event->accept();
}

SmoothScrollArea::SmoothScrollArea(QWidget* parent)
    : QScrollArea(parent), animation_(new QPropertyAnimation(verticalScrollBar(), "value", this)) {
    animation_->setDuration(400);
    animation_->setEasingCurve(QEasingCurve::OutQuad);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    style_scroll_bars(this);
    show_focus_ring(this);
}

void SmoothScrollArea::wheelEvent(QWheelEvent* event) {
    QScrollBar* bar = verticalScrollBar();
    // Asked before stop(), after which the state would no longer tell. Three quick notches down
    // from 0 aim at 120, 240 and 360, range permitting, although the bar lags behind. Once at
    // rest, counting restarts from the bar, which may have been dragged.
    if (animation_->state() != QAbstractAnimation::Running) target_ = bar->value();
    // The bound stops turns beyond the end from piling up, which would delay the way back.
    target_ = qBound(bar->minimum(), target_ - event->angleDelta().y(), bar->maximum());
    animation_->stop();
    animation_->setStartValue(bar->value());
    animation_->setEndValue(target_);
    animation_->start();
    event->accept();
}

}  // namespace brinova::kit
