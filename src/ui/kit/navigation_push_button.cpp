#include "ui/kit/navigation_push_button.h"

#include "ui/kit/fluent_icon.h"
#include "ui/kit/style.h"

#include <QMouseEvent>
#include <QPainter>

namespace brinova::kit {

namespace {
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

void NavigationPushButton::setSelected(bool selected) {
    if (!selectable_) return;
    isSelected = selected;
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
        return;
    }
    QPainter p(this);
    paint_default(p);
}

void NavigationPushButton::paint_default(QPainter& p) {
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    p.setPen(Qt::NoPen);
    if (isPressed) p.setOpacity(0.7);
    if (!isEnabled()) p.setOpacity(0.4);
    const int c = isDarkTheme() ? 255 : 0;
    const QMargins m = _margins();
    if (_canDrawIndicator()) {
        p.setBrush(QColor(c, c, c, isEnter ? 6 : 10));
        p.drawRoundedRect(rect(), 5, 5);
        p.setBrush(autoFallbackThemeColor(lightIndicatorColor, darkIndicatorColor));
        p.drawRoundedRect(indicatorRect(), 1.5, 1.5);
    } else if (isEnabled() && (isEnter || isAboutSelected)) {
        p.setBrush(QColor(c, c, c, isAboutSelected ? 6 : 10));
        p.drawRoundedRect(rect(), 5, 5);
    }
    drawIcon(_icon, &p, QRectF(11.5 + m.left(), (height() - 16) / 2.0, 16, 16));
    if (isCompacted) return;
    p.setFont(font());
    p.setPen(textColor());
    const int left = (_icon.isNull() ? 16 : 44) + m.left();
    p.drawText(QRect(left, 0, width() - 13 - left - m.right(), height()), Qt::AlignVCenter, text_);
}

NavigationToolButton::NavigationToolButton(const QIcon& icon, QWidget* parent)
    : NavigationPushButton(icon, QString(), false, parent) {
    setFixedSize(40, 36);
}

}  // namespace brinova::kit
