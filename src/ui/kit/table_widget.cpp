#include "ui/kit/table_widget.h"

#include "ui/kit/accessibility.h"
#include "ui/kit/scroll_area.h"
#include "ui/kit/style.h"

#include <QHeaderView>

#include <algorithm>

namespace brinova::kit {

RowSpan rowsNearViewport(const QTableView* table, int margin, int rowsBeforeLayout) {
    const int rows = table->model() ? table->model()->rowCount() : 0;
    if (rows == 0) return {};
    // Below the last row, the bottom edge finds none.
    const int first = std::max(0, table->rowAt(0));
    const int last = table->rowAt(table->viewport()->height() - 1);
    const int shown = last >= first ? last - first + 1 : rowsBeforeLayout;
    return {std::max(0, first - margin), std::min(rows - 1, first + shown + margin)};
}

TableWidget::TableWidget(QWidget* parent) : QTableWidget(parent) {
    installKitAccessibility();
    setFont(kit_font(14));
    setShowGrid(false);
    setFrameShape(QFrame::NoFrame);
    setAlternatingRowColors(false);
    horizontalHeader()->setHighlightSections(false);
    // The kit's tables hold controls in their cells: Tab goes from control to
    // control and on out of the table, never round and round its cells.
    setTabKeyNavigation(false);
    verticalHeader()->setHighlightSections(false);
    style_scroll_bars(this);
    follow_appearance(this, [this] { apply_style(); });
}

void TableWidget::setBorderVisible(bool visible) {
    border_visible_ = visible;
    apply_style();
}

void TableWidget::setBorderRadius(int radius) {
    border_radius_ = radius;
    apply_style();
}

void TableWidget::apply_style() {
    const KitColors c = kit_colors();
    const QString border =
        border_visible_ ? QStringLiteral("1px solid %1").arg(css(c.control_border)) : QStringLiteral("none");
    setStyleSheet(QStringLiteral(
                      "QTableWidget { background: %1; border: %2; border-radius: %3px; color: %4; outline: none;"
                      " selection-background-color: %5; selection-color: %4; }"
                      "QTableWidget::item { border: none; border-bottom: 1px solid %6; padding-left: 8px; }"
                      "QTableWidget::item:selected { background: %5; }"
                      "QTableWidget:disabled { color: %7; }"
                      "QHeaderView { background: transparent; }"
                      "QHeaderView::section { background: transparent; color: %8; border: none;"
                      " border-bottom: 1px solid %6; padding: 6px 8px; font-weight: 600; }"
                      "QTableCornerButton::section { background: transparent; border: none; }")
                      .arg(css(isDarkTheme() ? QColor(255, 255, 255, 10) : QColor(255, 255, 255, 170)), border)
                      .arg(border_radius_)
                      .arg(css(c.text), css(c.subtle_hover), css(c.divider), css(c.text_disabled),
                           css(c.text_secondary)));
}

ListWidget::ListWidget(QWidget* parent) : QListWidget(parent) {
    setFont(kit_font(14));
    setFrameShape(QFrame::NoFrame);
    style_scroll_bars(this);
    follow_appearance(this, [this] {
        const KitColors c = kit_colors();
        setStyleSheet(QStringLiteral(
                          "QListWidget { background: transparent; border: none; color: %1; outline: none; }"
                          "QListWidget::item { padding: 6px 8px; border-radius: 5px; margin: 1px 0px; }"
                          "QListWidget::item:hover { background: %2; }"
                          "QListWidget::item:selected { background: %3; color: %1; border-left: 3px solid %4; }")
                          .arg(css(c.text), css(c.subtle_hover), css(c.control_hover), css(c.accent)));
    });
}

}  // namespace brinova::kit
