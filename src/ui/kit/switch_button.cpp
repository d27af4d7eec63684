/*
 * A checkable button painted as a sliding switch with an optional state text beside it. Every
 * change of state passes through QAbstractButton's toggled, whose handler tells the layout and
 * assistive technology before it emits checkedChanged. The two texts start as the kit's translated
 * words, and each stops following the language once the owner sets it.
 */
#include "ui/kit/switch_button.h"

#include "ui/kit/accessibility.h"
#include "ui/kit/style.h"

#include <QAccessible>
#include <QKeyEvent>

#include <QPainter>

namespace brinova::kit {

namespace {
constexpr int kTrackW = 40;
constexpr int kTrackH = 20;
constexpr int kGap = 12;
}  // namespace

SwitchButton::SwitchButton(QWidget* parent)
    : QAbstractButton(parent) {
    setCheckable(true);
    setAttribute(Qt::WA_Hover);
    setFont(kit_font(14));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    installKitAccessibility();
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        updateGeometry();
        // The spoken value is the text of the new state, taken from the signal's argument.
        QAccessibleValueChangeEvent value(this, on ? on_text_ : off_text_);
        QAccessible::updateAccessibility(&value);
        emit checkedChanged(on);
    });
    follow_appearance(this, [this] { update(); });
    // The kit's own words follow the language until the owner sets texts of its own.
    follow_language(this, [this] {
        // The texts are tracked separately: after setOnText alone, the off text is still
        // translated again.
        if (own_on_text_ && own_off_text_) return;
        if (!own_on_text_) on_text_ = tr("On");
        if (!own_off_text_) off_text_ = tr("Off");
        updateGeometry();
        update();
    });
}

void SwitchButton::setOnText(const QString& text) {
    on_text_ = text;
    // Set for an empty text too, so an owner can remove the word for good.
    own_on_text_ = true;
    updateGeometry();
    update();
}

void SwitchButton::setOffText(const QString& text) {
    off_text_ = text;
    own_off_text_ = true;
    updateGeometry();
    update();
}

QSize SwitchButton::sizeHint() const {
    // Measures the wider of both texts, so toggling does not change the width. Texts of 18 and 20
    // px give 40 + 2 + 12 + 20 = 74 by 28; two empty ones give 42 by 28.
    const int text_w = qMax(fontMetrics().horizontalAdvance(on_text_), fontMetrics().horizontalAdvance(off_text_));
    return QSize(kTrackW + 2 + (text_w > 0 ? kGap + text_w : 0), kTrackH + 8);
}

void SwitchButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const KitColors c = kit_colors();
    const bool on = isChecked();
    const bool enabled = isEnabled();
    const bool hover = underMouse() && enabled;
    // Starts at x = 1, which leaves a pixel for the focus ring. At a height of 28 the track spans
    // 1 to 41 across and 4 to 24 down.
    const QRectF track(1, (height() - kTrackH) / 2.0, kTrackW, kTrackH);
    const qreal radius = kTrackH / 2.0;
    if (on) {
        p.setPen(Qt::NoPen);
        // Locked while on, it still reads as on: the accent, dimmed, not the grey of "off".
        QColor locked = c.accent;
        locked.setAlphaF(0.45);
        p.setBrush(!enabled ? locked : hover ? c.accent_hover : c.accent);
    } else {
        p.setPen(QPen(enabled ? c.text_secondary : c.text_disabled, 1));
        p.setBrush(hover ? c.subtle_hover : Qt::transparent);
    }
    p.drawRoundedRect(track.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    if (shows_focus_ring(this)) draw_focus_ring(p, track.adjusted(-0.5, -0.5, 0.5, 0.5), radius + 1);

    const qreal knob = hover || isDown() ? 14 : 12;
    // The knob sits one radius in from the end of the track: its centre is at x = 31 when on and
    // 11 when off.
    const qreal cx = on ? track.right() - radius : track.left() + radius;
    p.setPen(Qt::NoPen);
    p.setBrush(on ? c.on_accent : (enabled ? c.text_secondary : c.text_disabled));
    p.drawEllipse(QPointF(cx, track.center().y()), knob / 2, knob / 2);

    const QString text = current_text();
    if (!text.isEmpty()) {
        p.setPen(enabled ? c.text : c.text_disabled);
        p.setFont(font());
        // The text starts at 41 + 12 = 53 and takes the rest of the width.
        p.drawText(QRectF(track.right() + kGap, 0, width() - track.right() - kGap, height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text);
    }
}

// Enter works like Space, as on the other kit buttons.
void SwitchButton::keyPressEvent(QKeyEvent* event) {
    // Auto-repeats are left out, or a held Enter would flip the switch back and forth.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
        click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

}  // namespace brinova::kit
