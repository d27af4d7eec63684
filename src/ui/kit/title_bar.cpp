/*
 * Draws a window's title bar and keeps it in step with that window. An event filter on the window
 * brings title, icon and state changes to the label, the icon and the maximise button, whatever
 * caused them. In the other direction, button clicks, double clicks and drags act on the window. A
 * drag goes to the window system first, and only if that declines do the move and release handlers
 * carry it out.
 */
#include "ui/kit/title_bar.h"

#include "ui/kit/icon_widget.h"
#include "ui/kit/style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

namespace brinova::kit {

TitleBarButton::TitleBarButton(Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(46, 32);
    follow_language(this, [this] { updateName(); });
    follow_appearance(this, [this] { update(); });
}

// The name depends on the window's state as well as the language, so it is set again on either
// change. It serves both as tooltip and as the accessible name, the button having no text.
void TitleBarButton::updateName() {
    QString name;
    switch (kind_) {
    case Kind::minimize: name = tr("Minimise"); break;
    case Kind::maximize: name = window() && window()->isMaximized() ? tr("Restore") : tr("Maximise"); break;
    case Kind::close: name = tr("Close"); break;
    }
    setAccessibleName(name);
    setToolTip(name);
}

void TitleBarButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const KitColors c = kit_colors();
    const bool hover = underMouse();
    QColor fg = c.text;
    if (hover || isDown()) {
        // Pressed overrides hover because it is assigned second. The close button's reds are the
        // same in both themes, so its glyph turns white instead of keeping the theme's text
        // colour.
        QColor fill = kind_ == Kind::close ? QColor(232, 17, 35) : c.subtle_hover;
        if (isDown()) fill = kind_ == Kind::close ? QColor(241, 112, 122) : c.subtle_pressed;
        p.fillRect(rect(), fill);
        if (kind_ == Kind::close) fg = Qt::white;
    }
    p.setPen(QPen(fg, 1));
    p.setBrush(Qt::NoBrush);
    // At the fixed size of 46 by 32 the centre is (23, 16), so the minimise line runs from x 18 to
    // 28.
    const QPointF m = QRectF(rect()).center();
    switch (kind_) {
    case Kind::minimize:
        p.drawLine(QPointF(m.x() - 5, m.y()), QPointF(m.x() + 5, m.y()));
        break;
    case Kind::maximize:
        if (window()->isMaximized()) {
            // The restore glyph is an 8 by 8 square in front, from (18, 13), and the top and right
            // edges of a second one behind it, drawn through (20, 11), (28, 11) and (28, 19).
            p.drawRect(QRectF(m.x() - 5, m.y() - 3, 8, 8));
            p.drawPolyline(QPolygonF{QPointF(m.x() - 3, m.y() - 5), QPointF(m.x() + 5, m.y() - 5),
                                     QPointF(m.x() + 5, m.y() + 3)});
        } else {
            p.drawRect(QRectF(m.x() - 5, m.y() - 5, 10, 10));
        }
        break;
    case Kind::close:
        p.drawLine(QPointF(m.x() - 5, m.y() - 5), QPointF(m.x() + 5, m.y() + 5));
        p.drawLine(QPointF(m.x() + 5, m.y() - 5), QPointF(m.x() - 5, m.y() + 5));
        break;
    }
}

// The window must not be null: its icon and title are read in the initialisers. They are only
// starting values; eventFilter brings later changes.
TitleBar::TitleBar(QWidget* window)
    : QWidget(window),
      minBtn(new TitleBarButton(TitleBarButton::Kind::minimize, this)),
      maxBtn(new TitleBarButton(TitleBarButton::Kind::maximize, this)),
      closeBtn(new TitleBarButton(TitleBarButton::Kind::close, this)),
      iconLabel(new IconWidget(window->windowIcon(), this)),
      titleLabel(new QLabel(window->windowTitle(), this)) {
    setFixedHeight(40);
    iconLabel->setFixedSize(18, 18);
    titleLabel->setFont(kit_font(12));
    auto* layout = new QHBoxLayout(this);
    // No margin on the top and right, together with the top alignment of the buttons, puts the
    // close button flush in the corner.
    layout->setContentsMargins(14, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(iconLabel, 0, Qt::AlignVCenter);
    layout->addSpacing(10);
    layout->addWidget(titleLabel, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    layout->addWidget(minBtn, 0, Qt::AlignTop);
    layout->addWidget(maxBtn, 0, Qt::AlignTop);
    layout->addWidget(closeBtn, 0, Qt::AlignTop);
    iconLabel->setVisible(!window->windowIcon().isNull());

    connect(minBtn, &QAbstractButton::clicked, window, &QWidget::showMinimized);
    connect(maxBtn, &QAbstractButton::clicked, this, &TitleBar::toggle_max_state);
    connect(closeBtn, &QAbstractButton::clicked, window, &QWidget::close);
    window->installEventFilter(this);
    follow_appearance(this, [this] {
        titleLabel->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(kit_colors().text)));
    });
}

bool TitleBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window()) {
        switch (event->type()) {
        case QEvent::WindowTitleChange:
            titleLabel->setText(window()->windowTitle());
            break;
        case QEvent::WindowIconChange:
            iconLabel->setIcon(window()->windowIcon());
            iconLabel->setVisible(!window()->windowIcon().isNull());
            break;
        case QEvent::WindowStateChange:
            // The name and the drawn glyph both depend on the maximised state, so each needs
            // refreshing.
            maxBtn->updateName();
            maxBtn->update();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TitleBar::toggle_max_state() {
    if (window()->isMaximized())
        window()->showNormal();
    else
        window()->showMaximized();
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    QWindow* handle = window()->windowHandle();
    // The window system moves the window where it supports it (snapping,
    // multi-screen); elsewhere the bar moves it by hand.
    if (handle && handle->startSystemMove()) return;
    manual_drag_ = true;
    // Keeps the grab point's distance from the frame's corner. With the frame at (100, 50) and a
    // press at (160, 60) it is (60, 10); moving the pointer to (200, 90) then puts the window at
    // (140, 80).
    drag_offset_ = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
}

void TitleBar::mouseMoveEvent(QMouseEvent* event) {
    if (manual_drag_ && (event->buttons() & Qt::LeftButton) && !window()->isMaximized())
        window()->move(event->globalPosition().toPoint() - drag_offset_);
}

void TitleBar::mouseReleaseEvent(QMouseEvent*) { manual_drag_ = false; }

// The base handler is not called, as it would treat the double click as another press and start a
// drag.
void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) toggle_max_state();
}

}  // namespace brinova::kit
