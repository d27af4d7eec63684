/*
 * Draws a row of mutually exclusive choices and reports when another one becomes current. The
 * items are checkable buttons under one parent, and Qt's auto-exclusive handling among those
 * siblings does the unchecking. Clicks, keys and setCurrentItem all work by checking an item; its
 * toggled signal then reaches the handler connected in addItem, which moves current_ and emits
 * currentItemChanged. The first item added is the exception: it is made current directly and
 * silently.
 */
#include "ui/kit/segmented_widget.h"

#include "ui/kit/accessibility.h"
#include "ui/kit/style.h"

#include <QHBoxLayout>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>

namespace brinova::kit {

SegmentedItem::SegmentedItem(const QString& routeKey, const QString& text, QWidget* parent)
    : QAbstractButton(parent), route_key_(routeKey) {
    setText(text);
    setCheckable(true);
    // The items are siblings: checking one unchecks the others and the checked
    // one cannot be unchecked, whether by mouse, keyboard or assistive technology.
    setAutoExclusive(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    installKitAccessibility();
    setFont(kit_font(14));
    // The colours are looked up in paintEvent, so a repaint is all that a theme change needs.
    follow_appearance(this, [this] { update(); });
}

void SegmentedItem::keyPressEvent(QKeyEvent* event) {
    // A held Enter clicks once; its auto-repeats go on to the base class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
        click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void SegmentedItem::focusInEvent(QFocusEvent* event) {
    // The row is one Tab stop that lands on the current choice; arrows move the choice.
    const bool tabbed = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    // With items A, B and C and B checked, tabbing into A passes the focus to B with the same
    // reason. B is checked, so its own focusInEvent skips this block and the hand-over ends there.
    // If the checked item is disabled, the item reached keeps the focus, so the row stays
    // reachable by keyboard.
    if (tabbed && !isChecked() && parentWidget()) {
        for (auto* sibling : parentWidget()->findChildren<SegmentedItem*>(Qt::FindDirectChildrenOnly)) {
            if (sibling->isChecked() && sibling->isEnabled()) {
                sibling->setFocus(event->reason());
                return;
            }
        }
    }
    QAbstractButton::focusInEvent(event);
}

// Leaves 16 px on either side of the text: a text 40 px wide gives 72 by 30.
QSize SegmentedItem::sizeHint() const { return QSize(fontMetrics().horizontalAdvance(text()) + 32, 30); }

void SegmentedItem::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const KitColors c = kit_colors();
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (isChecked()) {
        p.setPen(QPen(c.control_border, 1));
        p.setBrush(isDarkTheme() ? QColor(255, 255, 255, 24) : QColor(255, 255, 255));
        p.drawRoundedRect(r, 4, 4);
        p.setPen(Qt::NoPen);
        p.setBrush(isEnabled() ? c.accent : c.text_disabled);
        // A bar 16 by 3 px, centred on the bottom edge of r. In an item of 80 by 30, r spans 2 to
        // 78 across and 2 to 28 down, so the bar covers 32 to 48 and 25 to 28.
        p.drawRoundedRect(QRectF(r.center().x() - 8, r.bottom() - 3, 16, 3), 1.5, 1.5);
    } else if (underMouse() && isEnabled()) {
        p.setPen(Qt::NoPen);
        p.setBrush(c.subtle_hover);
        p.drawRoundedRect(r, 4, 4);
    }
    if (shows_focus_ring(this)) draw_focus_ring(p, r, 4);
    p.setPen(!isEnabled() ? c.text_disabled : isChecked() ? c.text : c.text_secondary);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
}

SegmentedWidget::SegmentedWidget(QWidget* parent) : QWidget(parent), layout_(new QHBoxLayout(this)) {
    layout_->setContentsMargins(2, 2, 2, 2);
    layout_->setSpacing(0);
    follow_appearance(this, [this] { update(); });
}

SegmentedItem* SegmentedWidget::addItem(const QString& routeKey, const QString& text) {
    auto* item = new SegmentedItem(routeKey, text, this);
    items_.append(item);
    layout_->addWidget(item);
    // Every way of checking an item (click, Space, arrow keys, toggle()) ends here.
    connect(item, &QAbstractButton::toggled, this, [this, item](bool checked) {
        // The item being unchecked sends toggled(false), which is dropped here, so one change of
        // choice gives one signal.
        if (!checked || item == current_) return;
        current_ = item;
        emit currentItemChanged(item->routeKey());
    });
    if (!current_) {
        // Set before the check: the handler above then finds item == current_ and emits nothing.
        // In the other order the first item would announce itself.
        current_ = item;
        item->setChecked(true);
    }
    return item;
}

void SegmentedWidget::setCurrentItem(const QString& routeKey) {
    SegmentedItem* item = widget(routeKey);
    if (!item || item == current_) return;
    item->setChecked(true);  // unchecks the others; the toggled handler makes it current
}

QString SegmentedWidget::currentRouteKey() const { return current_ ? current_->routeKey() : QString(); }

void SegmentedWidget::setItemText(const QString& routeKey, const QString& text) {
    if (SegmentedItem* item = widget(routeKey)) {
        item->setText(text);
        item->updateGeometry();
    }
}

// Searches in the order of adding, so of two items with the same key the earlier one is found.
// Returns null when none matches, which makes setCurrentItem and setItemText do nothing.
SegmentedItem* SegmentedWidget::widget(const QString& routeKey) const {
    for (SegmentedItem* item : items_)
        if (item->routeKey() == routeKey) return item;
    return nullptr;
}

void SegmentedWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const KitColors c = kit_colors();
    p.setPen(QPen(c.control_border, 1));
    p.setBrush(c.subtle_pressed);
    // The half-pixel inset puts the 1 px pen on pixel centres, so the border stays sharp and
    // inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

}  // namespace brinova::kit
