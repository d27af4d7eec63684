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

private:
    void apply_style();
    bool border_visible_ = false;
    int border_radius_ = 8;
};

// A list of text rows in the kit's look. Items and signals are QListWidget's.
class ListWidget : public QListWidget {
    Q_OBJECT
public:
    explicit ListWidget(QWidget* parent = nullptr);
};

}  // namespace brinova::kit
