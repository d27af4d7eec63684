/*
 * Draws and drives one pane button by hand on a plain QWidget. Mouse, hover and focus handlers
 * update the state and ask for a repaint, and paintEvent() turns that state into pixels, through a
 * process-wide hook if one is set or paint_default() if not. A mouse release, a key press and
 * click() lead to the same clicked() signal. The button does not select itself; that is left to
 * whoever handles the signal.
 */
#include "ui/kit/navigation_push_button.h"

#include "ui/kit/accessibility.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/style.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace brinova::kit {

namespace {
// A function-local static is built on first use, so a hook can be set even during the static
// initialisation of another source file.
NavigationPushButton::PaintHook& hook_slot() {
    static NavigationPushButton::PaintHook hook;
    return hook;
}
}  // namespace

void NavigationPushButton::setPaintHook(PaintHook hook) { hook_slot() = std::move(hook); }
const NavigationPushButton::PaintHook& NavigationPushButton::paintHook() { return hook_slot(); }

NavigationPushButton::NavigationPushButton(const QIcon& icon, const QString& text, bool isSelectable, QWidget* parent)
    : QWidget(parent), _icon(icon), text_(text), selectable_(isSelectable) {
    setFixedHeight(36);
    setFont(kit_font(14));
    setCursor(Qt::ArrowCursor);
    // Reached by Tab, not taken by a mouse click (the page keeps the focus).
    setFocusPolicy(Qt::TabFocus);
    installKitAccessibility();
    follow_appearance(this, [this] { update(); });
}

void NavigationPushButton::setText(const QString& text) {
    text_ = text;
    update();
}

void NavigationPushButton::setIcon(const QIcon& icon) {
    _icon = icon;
    update();
}

QColor NavigationPushButton::textColor() const { return isDarkTheme() ? QColor(255, 255, 255) : QColor(0, 0, 0); }

// Ignored on an unselectable button. The event names which state changed, not its new value;
// isSelected is set first so that a reader asking back gets the new one.
void NavigationPushButton::setSelected(bool selected) {
    if (!selectable_ || selected == isSelected) return;
    isSelected = selected;
    update();
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void NavigationPushButton::click() {
    if (isEnabled()) emit clicked();
}

void NavigationPushButton::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Enter:
    case Qt::Key_Return:
        // A held key clicks once; its repeats are still accepted, so they do not travel on to the
        // parent.
        if (!event->isAutoRepeat()) click();
        event->accept();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void NavigationPushButton::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void NavigationPushButton::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void NavigationPushButton::setCompacted(bool compacted) {
    if (compacted == isCompacted) return;
    isCompacted = compacted;
    update();
}

QRectF NavigationPushButton::indicatorRect() const {
    const QMargins m = _margins();
    return QRectF(m.left(), (height() - 16) / 2.0, 3, 16);
}

void NavigationPushButton::enterEvent(QEnterEvent*) {
    isEnter = true;
    update();
}

void NavigationPushButton::leaveEvent(QEvent*) {
    isEnter = false;
    isPressed = false;
    update();
}

void NavigationPushButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    isPressed = true;
    isAboutSelected = selectable_ && !isSelected;
    update();
}

void NavigationPushButton::mouseReleaseEvent(QMouseEvent* event) {
    // Kept before the flags are cleared, because a click needs both the press and the release on
    // the button. The flags are reset before the signal, so a slot that selects this item finds
    // them settled.
    const bool was_pressed = isPressed;
    isPressed = false;
    isAboutSelected = false;
    update();
    if (was_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

void NavigationPushButton::paintEvent(QPaintEvent* event) {
    if (const PaintHook& hook = paintHook()) {
        hook(this, event);
        // A replacement painting still shows where the keyboard focus is.
        if (shows_focus_ring(this)) {
            QPainter p(this);
            draw_focus_ring(p, QRectF(rect()).adjusted(1, 1, -1, -1), 5);
        }
        return;
    }
    QPainter p(this);
    paint_default(p);
}

void NavigationPushButton::paint_default(QPainter& p) {
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    p.setPen(Qt::NoPen);
    // The later call wins: a pressed but disabled button is drawn at 0.4.
    if (isPressed) p.setOpacity(0.7);
    if (!isEnabled()) p.setOpacity(0.4);
    const int c = isDarkTheme() ? 255 : 0;
    const QMargins m = _margins();
    if (_canDrawIndicator()) {
        // Hover lowers a selected item's fill from 10 to 6, while on an unselected one it brings a
        // fill of 10 and a press one of 6.
        p.setBrush(QColor(c, c, c, isEnter ? 6 : 10));
        p.drawRoundedRect(rect(), 5, 5);
        p.setBrush(autoFallbackThemeColor(lightIndicatorColor, darkIndicatorColor));
        p.drawRoundedRect(indicatorRect(), 1.5, 1.5);
    } else if (isEnabled() && (isEnter || isAboutSelected)) {
        p.setBrush(QColor(c, c, c, isAboutSelected ? 6 : 10));
        p.drawRoundedRect(rect(), 5, 5);
    }
    if (shows_focus_ring(this)) draw_focus_ring(p, QRectF(rect()).adjusted(1, 1, -1, -1), 5);
    drawIcon(_icon, &p, QRectF(11.5 + m.left(), (height() - 16) / 2.0, 16, 16));
    if (isCompacted) return;
    p.setFont(font());
    p.setPen(textColor());
    // An item 272 px wide with an icon and no margins starts its label at 44 and leaves it 272 -
    // 13 - 44 = 215 px.
    const int left = (_icon.isNull() ? 16 : 44) + m.left();
    p.drawText(QRect(left, 0, width() - 13 - left - m.right(), height()), Qt::AlignVCenter, text_);
}

NavigationToolButton::NavigationToolButton(const QIcon& icon, QWidget* parent)
    : NavigationPushButton(icon, QString(), false, parent) {
    // Replaces the base's limit on the height alone, so the pane's layout cannot stretch the
    // button.
    setFixedSize(40, 36);
}

}  // namespace brinova::kit
