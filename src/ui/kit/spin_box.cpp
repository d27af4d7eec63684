/*
 * An integer field that replaces the native step buttons with two of the kit's tool buttons, laid
 * over its right end. The buttons call stepBy, so range and signals stay with QSpinBox. The style
 * sheet reserves the room that resizeEvent then fills, so both must use the same button width.
 */
#include "ui/kit/spin_box.h"

#include "ui/kit/fluent_icon.h"
#include "ui/kit/push_button.h"
#include "ui/kit/style.h"

#include <QLineEdit>
#include <QWheelEvent>

namespace brinova::kit {

namespace {
constexpr int kButtonW = 28;
constexpr int kButtonH = 24;
}  // namespace

SpinBox::SpinBox(QWidget* parent) : QSpinBox(parent) {
    setButtonSymbols(QAbstractSpinBox::NoButtons);
    // Not a wheel's to focus: the wheel over an unfocused field scrolls the page.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setFont(kit_font(14));
    setMinimumHeight(33);
    up_ = new TransparentToolButton(kit_svg_icon(QStringLiteral("chevron_up")), this);
    down_ = new TransparentToolButton(kit_svg_icon(QStringLiteral("chevron_down")), this);
    for (TransparentToolButton* b : {up_, down_}) {
        b->setFixedSize(kButtonW, kButtonH);
        b->setIconSize(QSize(12, 12));
        // A click must not take the focus from the field, which needs it for typing and for the
        // wheel.
        b->setFocusPolicy(Qt::NoFocus);
        b->setAutoRepeat(true);
    }
    // Runs its function at once, so both buttons must exist by now.
    follow_language(this, [this] {
        up_->setAccessibleName(tr("Increase"));
        down_->setAccessibleName(tr("Decrease"));
    });
    connect(up_, &QAbstractButton::clicked, this, [this] { stepBy(1); });
    connect(down_, &QAbstractButton::clicked, this, [this] { stepBy(-1); });
    follow_appearance(this, [this] {
        const KitColors c = kit_colors();
        // Each arg call fills the lowest numbers still open, so the order of the calls matters:
        // three colours, then the padding as %4, then %5 to %9. The padding is 2 * 28 + 6 = 62 px,
        // which keeps the digits clear of the buttons.
        setStyleSheet(QStringLiteral(
                          "QSpinBox { background: %1; border: 1px solid %2; border-bottom: 1px solid %3;"
                          " border-radius: 5px; padding: 0px %4px 0px 10px; color: %5; selection-background-color: %6; }"
                          "QSpinBox:hover { background: %7; }"
                          "QSpinBox:focus { border-bottom: 2px solid %6; }"
                          "QSpinBox:disabled { color: %8; background: %9; }")
                          .arg(css(c.control), css(c.control_border), css(c.text_secondary))
                          .arg(2 * kButtonW + 6)
                          .arg(css(c.text), css(c.accent), css(c.control_hover), css(c.text_disabled),
                               css(c.control_disabled)));
    });
}

void SpinBox::wheelEvent(QWheelEvent* event) {
    if (!hasFocus()) {
        event->ignore();
        return;
    }
    QSpinBox::wheelEvent(event);
}

void SpinBox::resizeEvent(QResizeEvent* event) {
    QSpinBox::resizeEvent(event);
    // In a field of 120 by 33, y is 4, the up button covers 60 to 88 and the down button 88 to
    // 116, leaving 4 px to the edge.
    const int y = (height() - kButtonH) / 2;
    down_->move(width() - kButtonW - 4, y);
    up_->move(width() - 2 * kButtonW - 4, y);
}

}  // namespace brinova::kit
