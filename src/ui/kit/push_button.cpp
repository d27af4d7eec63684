/*
 * Paints push buttons without the platform style, in four looks that share one class and one paint
 * routine. Each public constructor passes a look to the protected one, and the subclasses add
 * nothing else. sizeHint() and paintEvent() use the same icon size and gap, so they must change
 * together. The event handlers add Enter clicks and a spoken name on top of QPushButton.
 */
#include "ui/kit/push_button.h"

#include <QKeyEvent>

#include "ui/kit/fluent_icon.h"
#include "ui/kit/style.h"

#include <QPainter>
#include <QPainterPath>

namespace brinova::kit {

namespace {
constexpr int kIconSize = 16;
constexpr int kHeight = 32;
}  // namespace

PushButton::PushButton(QWidget* parent) : PushButton(Look::standard, QIcon(), QString(), parent) {}
PushButton::PushButton(const QString& text, QWidget* parent) : PushButton(Look::standard, QIcon(), text, parent) {}
PushButton::PushButton(const QIcon& icon, const QString& text, QWidget* parent)
    : PushButton(Look::standard, icon, text, parent) {}

PushButton::PushButton(Look look, const QIcon& icon, const QString& text, QWidget* parent)
    : QPushButton(icon, text, parent), look_(look) {
    // Makes Qt repaint on enter and leave, which the underMouse() test in paintEvent() relies on.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::ArrowCursor);
    setFont(kit_font(14));
    setIconSize(QSize(kIconSize, kIconSize));
    if (look_ == Look::tool) setFixedSize(kHeight, kHeight);
    setFocusPolicy(Qt::StrongFocus);
    follow_appearance(this, [this] { update(); });
}

QSize PushButton::sizeHint() const {
    if (look_ == Look::tool) return QSize(kHeight, kHeight);
    const int text_w = fontMetrics().horizontalAdvance(text());
    // An icon and its 8 px gap add 24; with a 60 px text the hint is 60 + 24 + 36 = 120, which
    // leaves 18 px on either side.
    const int icon_w = icon().isNull() ? 0 : kIconSize + (text().isEmpty() ? 0 : 8);
    return QSize(qMax(text_w + icon_w + 36, kHeight), kHeight);
}

void PushButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    const KitColors c = kit_colors();
    const bool enabled = isEnabled();
    const bool down = isDown() || isChecked();
    const bool hover = underMouse();

    QColor fill;
    QColor border = Qt::transparent;
    QColor fg = enabled ? c.text : c.text_disabled;
    switch (look_) {
    case Look::standard:
        // The tests go from strongest to weakest: disabled hides pressed, and pressed hides hover.
        fill = !enabled ? c.control_disabled : down ? c.control_pressed : hover ? c.control_hover : c.control;
        border = c.control_border;
        if (down && enabled) fg = c.text_secondary;
        break;
    case Look::primary:
        fill = !enabled ? c.control_disabled : down ? c.accent_pressed : hover ? c.accent_hover : c.accent;
        border = enabled ? QColor(0, 0, 0, 20) : c.control_border;
        fg = enabled ? c.on_accent : c.text_disabled;
        break;
    case Look::transparent:
    case Look::tool:
        fill = !enabled ? Qt::transparent : down ? c.subtle_pressed : hover ? c.subtle_hover : Qt::transparent;
        if (down && enabled) fg = c.text_secondary;
        break;
    }

    // Half a pixel inwards puts the 1 px border on pixel centres, so it stays sharp and inside the
    // widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(border.alpha() ? QPen(border, 1) : Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, 5, 5);
    if (shows_focus_ring(this)) draw_focus_ring(p, QRectF(rect()).adjusted(1, 1, -1, -1), 5);

    const bool has_icon = !icon().isNull();
    const int text_w = fontMetrics().horizontalAdvance(text());
    const int content_w = (has_icon ? kIconSize : 0) + (has_icon && !text().isEmpty() ? 8 : 0) + text_w;
    // In a button 120 px wide, an icon with a 60 px text takes 84, so the icon starts at 18 and
    // the text at 42.
    qreal x = (width() - content_w) / 2.0;
    if (has_icon) {
        const QRectF icon_rect(x, (height() - kIconSize) / 2.0, kIconSize, kIconSize);
        drawIcon(icon(), &p, icon_rect, fg);
        x += kIconSize + 8;
    }
    if (!text().isEmpty()) {
        p.setPen(fg);
        p.setFont(font());
        p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
}

PrimaryPushButton::PrimaryPushButton(const QString& text, QWidget* parent)
    : PushButton(Look::primary, QIcon(), text, parent) {}
PrimaryPushButton::PrimaryPushButton(const QIcon& icon, const QString& text, QWidget* parent)
    : PushButton(Look::primary, icon, text, parent) {}

TransparentPushButton::TransparentPushButton(const QString& text, QWidget* parent)
    : PushButton(Look::transparent, QIcon(), text, parent) {}
TransparentPushButton::TransparentPushButton(const QIcon& icon, const QString& text, QWidget* parent)
    : PushButton(Look::transparent, icon, text, parent) {}

// The empty text makes the tooltip the source of this button's accessible name, see event().
TransparentToolButton::TransparentToolButton(const QIcon& icon, QWidget* parent)
    : PushButton(Look::tool, icon, QString(), parent) {}


bool PushButton::event(QEvent* event) {
    // An icon-only button is spoken by its tooltip, unless it was named otherwise.
    if (event->type() == QEvent::ToolTipChange && text().isEmpty() &&
        (accessibleName().isEmpty() || accessibleName() == tooltip_name_)) {
        // Remembering the name tells it from one set elsewhere: when the tooltip goes from "Copy"
        // to "Copied" the name follows, while a different name given through setAccessibleName()
        // stays. The tooltip is already the new one when this event arrives.
        tooltip_name_ = toolTip();
        setAccessibleName(tooltip_name_);
    }
    return QPushButton::event(event);
}

void PushButton::keyPressEvent(QKeyEvent* event) {
    // Enter clicks like Space; in a dialog the default button keeps Qt's handling.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // A button in a dialog is autoDefault unless told otherwise, and there QPushButton handles
    // Enter. Repeats go to the base class, so a held Enter does not click again here.
    if (enter && !autoDefault() && !isDefault() && !event->isAutoRepeat()) {
        click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

}  // namespace brinova::kit
