/*
 * Shows a widget's tooltip text in a bubble drawn by the kit. The filter starts a single-shot
 * timer when the pointer enters; when it fires, show_tip creates the bubble if needed, sets its
 * text, places it and shows it. Leaving, pressing, hiding or an enabled change stops the timer and
 * hides the bubble, which is kept for the next time.
 */
#include "ui/kit/tool_tip.h"

#include "ui/kit/style.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScreen>

namespace brinova::kit {

ToolTip::ToolTip(const QString& text, QWidget* parent) : QFrame(parent), label_(new QLabel(text, this)) {
    setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 7);
    layout->addWidget(label_);
    label_->setFont(kit_font(12));
    follow_appearance(this, [this] {
        label_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(kit_colors().text)));
        update();
    });
}

void ToolTip::setText(const QString& text) {
    label_->setText(text);
    // Resizes at once, because show_tip computes the position from the bubble's width and height
    // before showing it.
    adjustSize();
}

QString ToolTip::text() const { return label_->text(); }

void ToolTip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkTheme();
    p.setPen(QPen(dark ? QColor(255, 255, 255, 30) : QColor(0, 0, 0, 28), 1));
    p.setBrush(dark ? QColor(43, 43, 43) : QColor(249, 249, 249));
    // The half-pixel inset centres the 1-pixel outline on whole pixels.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

ToolTipFilter::ToolTipFilter(QWidget* parent, int showDelay) : QObject(parent), widget_(parent) {
    timer_.setSingleShot(true);
    timer_.setInterval(showDelay);
    connect(&timer_, &QTimer::timeout, this, &ToolTipFilter::show_tip);
}

// The bubble is created without a parent, so it has to be deleted here.
ToolTipFilter::~ToolTipFilter() { delete tip_.data(); }

bool ToolTipFilter::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ToolTip:
        return true;  // the bubble replaces Qt's own tooltip
    case QEvent::Enter:
        timer_.start();
        break;
    case QEvent::Leave:
    case QEvent::MouseButtonPress:
    case QEvent::Hide:
    case QEvent::EnabledChange:
        timer_.stop();
        hide_tip();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void ToolTipFilter::show_tip() {
    // The widget may have gone, been hidden or lost its text during the delay.
    if (!widget_ || !widget_->isVisible() || widget_->toolTip().isEmpty()) return;
    if (!tip_) tip_ = new ToolTip();
    tip_->setText(widget_->toolTip());
    const QPoint top_centre = widget_->mapToGlobal(QPoint(widget_->width() / 2, 0));
    // Centred above with a gap of 4: for a top centre at (550, 200) and a bubble of 80 by 30 this
    // gives (510, 166).
    QPoint pos(top_centre.x() - tip_->width() / 2, top_centre.y() - tip_->height() - 4);
    if (QScreen* screen = widget_->screen()) {
        const QRect area = screen->availableGeometry();
        pos.setX(qBound(area.left(), pos.x(), area.right() - tip_->width()));
        // Without room above, the bubble goes 4 pixels below the widget.
        if (pos.y() < area.top()) pos.setY(widget_->mapToGlobal(QPoint(0, widget_->height() + 4)).y());
    }
    tip_->move(pos);
    tip_->show();
}

void ToolTipFilter::hide_tip() {
    if (tip_) tip_->hide();
}

}  // namespace brinova::kit
