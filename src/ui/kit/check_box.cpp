/*
 * Paints check boxes and radio buttons by hand while the Qt base classes keep the state, text and
 * grouping. Both types take their size and label from the same two helpers, so indicator and text
 * line up when the two kinds are stacked. Each paint reads the palette and the button state
 * afresh, then draws the indicator, the focus ring and finally the label.
 */
#include "ui/kit/check_box.h"

#include "ui/kit/style.h"

#include <QPainter>
#include <QPainterPath>

namespace brinova::kit {

namespace {
constexpr int kBox = 18;
constexpr int kGap = 10;

// Must agree with draw_label(), which starts the text at x = 28. A 50 px text gives 18 + 10 + 50 +
// 4 = 82 px, so the label gets 54 px and is not cut off.
QSize indicator_size_hint(const QAbstractButton* button) {
    // The gap goes away with the text, which leaves 22 by 24 px.
    if (button->text().isEmpty()) return QSize(kBox + 4, kBox + 6);
    return QSize(kBox + kGap + button->fontMetrics().horizontalAdvance(button->text()) + 4,
                 qMax(kBox + 6, button->fontMetrics().height() + 4));
}

void draw_label(QPainter& p, const QAbstractButton* button, const KitColors& c) {
    if (button->text().isEmpty()) return;
    p.setPen(button->isEnabled() ? c.text : c.text_disabled);
    p.setFont(button->font());
    p.drawText(QRect(kBox + kGap, 0, button->width() - kBox - kGap, button->height()),
               Qt::AlignLeft | Qt::AlignVCenter, button->text());
}
}  // namespace

CheckBox::CheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    setAttribute(Qt::WA_Hover);
    setFont(kit_font(14));
    follow_appearance(this, [this] { update(); });
}

QSize CheckBox::sizeHint() const { return indicator_size_hint(this); }

void CheckBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const KitColors c = kit_colors();
    // The 1 px outline is centred on this rectangle. Its x runs from 1.5 to 18.5, so the stroke
    // covers 1 to 19, the full kBox width.
    const QRectF box(1.5, (height() - kBox) / 2.0 + 0.5, kBox - 1, kBox - 1);
    // A partly checked box counts as on: it gets the accent fill too, and only the mark inside
    // differs.
    const bool on = checkState() != Qt::Unchecked;
    if (on) {
        p.setPen(Qt::NoPen);
        p.setBrush(isEnabled() ? (underMouse() ? c.accent_hover : c.accent) : c.text_disabled);
    } else {
        p.setPen(QPen(isEnabled() ? c.text_secondary : c.text_disabled, 1));
        p.setBrush(underMouse() && isEnabled() ? c.subtle_hover : Qt::transparent);
    }
    p.drawRoundedRect(box, 4.5, 4.5);
    if (shows_focus_ring(this)) draw_focus_ring(p, box.adjusted(-1.5, -1.5, 1.5, 1.5), 5.5);
    if (on) {
        QPen pen(c.on_accent, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // The marks are fractions of the box side, so they scale with kBox.
        const qreal x = box.x(), y = box.y(), s = box.width();
        if (checkState() == Qt::PartiallyChecked) {
            p.drawLine(QPointF(x + s * 0.28, y + s / 2), QPointF(x + s * 0.72, y + s / 2));
        } else {
            QPainterPath path;
            path.moveTo(x + s * 0.25, y + s * 0.52);
            path.lineTo(x + s * 0.43, y + s * 0.70);
            path.lineTo(x + s * 0.76, y + s * 0.33);
            p.drawPath(path);
        }
    }
    draw_label(p, this, c);
}

RadioButton::RadioButton(const QString& text, QWidget* parent) : QRadioButton(text, parent) {
    setAttribute(Qt::WA_Hover);
    setFont(kit_font(14));
    follow_appearance(this, [this] { update(); });
}

QSize RadioButton::sizeHint() const { return indicator_size_hint(this); }

void RadioButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const KitColors c = kit_colors();
    const QPointF centre(1 + kBox / 2.0, height() / 2.0);
    if (isChecked()) {
        p.setPen(Qt::NoPen);
        p.setBrush(isEnabled() ? c.accent : c.text_disabled);
        p.drawEllipse(centre, kBox / 2.0, kBox / 2.0);
        p.setBrush(c.on_accent);
        // The dot grows by 1 px under the mouse, since a checked button has no other hover sign.
        const qreal inner = underMouse() && isEnabled() ? 5 : 4;
        p.drawEllipse(centre, inner, inner);
    } else {
        p.setPen(QPen(isEnabled() ? c.text_secondary : c.text_disabled, 1));
        p.setBrush(underMouse() && isEnabled() ? c.subtle_hover : Qt::transparent);
        // Half a pixel less than the checked radius makes room for the pen: 8.5 plus half of the 1
        // px stroke is again 9, so the button does not change size when it is checked.
        p.drawEllipse(centre, kBox / 2.0 - 0.5, kBox / 2.0 - 0.5);
    }
    if (shows_focus_ring(this)) {
        const qreal r = kBox / 2.0 + 1.5;
        draw_focus_ring(p, QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), r);
    }
    draw_label(p, this, c);
}

}  // namespace brinova::kit
