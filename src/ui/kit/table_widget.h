#pragma once

#include <QListWidget>
#include <QTableWidget>

namespace brinova::kit {

// Rows [first, last] of a table: those on screen and `margin` more on either
// side, for a table that gives widgets only to the rows a user can reach. A
// table not laid out yet, or shorter than its viewport, is taken to show
// `rowsBeforeLayout` rows from its top. Empty (last < first) without rows.
struct RowSpan {
    int first = 0;
    int last = -1;
};
RowSpan rowsNearViewport(const QTableView* table, int margin, int rowsBeforeLayout);

// A table in the kit's look: rounded, optionally bordered, rows highlighted
// on selection. Rows, cells and headers are QTableWidget's.
class TableWidget : public QTableWidget {
    Q_OBJECT
public:
    explicit TableWidget(QWidget* parent = nullptr);

    void setBorderVisible(bool visible);
    void setBorderRadius(int radius);
    bool isBorderVisible() const { return border_visible_; }
    int borderRadius() const { return border_radius_; }

    // The table as one Tab stop, however many rows it has: the arrows,
    // Page Up/Down and Home/End (first and last row) move the current cell, a
    // ring marks the current row; Enter or F2 puts the focus into the current
    // cell's control (the row's first control when that cell has none); Escape
    // there brings it back to the table; Tab and Shift+Tab, from the table or
    // from a cell's control, leave the table. Cell controls are then reached
    // by click or by Enter only: give them Qt::ClickFocus.
    void setSingleTabStop(bool on);
    bool isSingleTabStop() const { return single_tab_stop_; }

protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void apply_style();
    // Focus into the control of the current cell, or of its row.
    bool enterCurrentCell();
    bool border_visible_ = false;
    int border_radius_ = 8;
    bool single_tab_stop_ = false;
    QWidget* row_ring_ = nullptr;
};

// A list of text rows in the kit's look. Items and signals are QListWidget's.
class ListWidget : public QListWidget {
    Q_OBJECT
public:
    explicit ListWidget(QWidget* parent = nullptr);
};

}  // namespace brinova::kit
