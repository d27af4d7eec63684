/*
 * Arranges items in wrapping rows. Measuring and placing run through the same place() pass, so the
 * height reported for a width matches the rows that setGeometry() produces at that width.
 */
#include "ui/kit/flow_layout.h"

#include <QWidget>

namespace brinova::kit {

FlowLayout::FlowLayout(QWidget* parent, bool) : QLayout(parent) {}

// The layout owns its items and deletes them here; a widget held by an ordinary widget item is not
// deleted with it.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::setHorizontalSpacing(int spacing) {
    h_spacing_ = spacing;
    invalidate();
}

void FlowLayout::setVerticalSpacing(int spacing) {
    v_spacing_ = spacing;
    invalidate();
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

int FlowLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

// Wide enough for the widest item and as high as the tallest, so one row at least; the height for
// several rows comes from heightForWidth().
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    place(rect, true);
}

// Places the visible items row by row; returns the height used.
int FlowLayout::place(const QRect& rect, bool apply) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    int x = area.x();
    int y = area.y();
    int row_height = 0;
    for (QLayoutItem* item : items_) {
        if (item->widget() && item->widget()->isHidden()) continue;
        const QSize hint = item->sizeHint();
        // QRect::right() is x + width - 1, hence the + 1. With width 100, spacing 10 and items of
        // 30, the third would end at 110 and wraps; at width 110 it stays. The first test keeps an
        // item wider than the area from leaving an empty row before it.
        if (x > area.x() && x + hint.width() > area.right() + 1) {
            x = area.x();
            y += row_height + v_spacing_;
            row_height = 0;
        }
        if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + h_spacing_;
        row_height = qMax(row_height, hint.height());
    }
    // y started below the top margin, so only the bottom one is added.
    return y + row_height - rect.y() + m.bottom();
}

}  // namespace brinova::kit
