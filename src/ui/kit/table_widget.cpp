/*
 * Gives the kit's table and list their look through style sheets built from the theme's colours,
 * and adds a keyboard mode to the table. In that mode the table itself holds the focus: moveCursor
 * and edit keep it there while the current cell moves, keyPressEvent hands it to a cell's control
 * and takes it back, and focusNextPrevChild returns it to the table before Tab moves on. An
 * overlay on the viewport draws the ring around the current row and follows focus, resizing,
 * scrolling and cell changes. rowsNearViewport is independent of these classes and reads its range
 * from a QTableView's layout.
 */
#include "ui/kit/table_widget.h"

#include "ui/kit/accessibility.h"
#include "ui/kit/scroll_area.h"
#include "ui/kit/style.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace brinova::kit {

RowSpan rowsNearViewport(const QTableView* table, int margin, int rowsBeforeLayout) {
    const int rows = table->model() ? table->model()->rowCount() : 0;
    // The default span is 0 to -1, so a loop from first to last runs zero times.
    if (rows == 0) return {};
    // Below the last row, the bottom edge finds none.
    const int first = std::max(0, table->rowAt(0));
    const int last = table->rowAt(table->viewport()->height() - 1);
    // rowAt gives -1 when the rows end above the bottom edge or nothing is laid out; last is then
    // below first and the caller's estimate stands in. With 3 rows, first 0 and an estimate of 20,
    // the clamp below still ends the span at row 2.
    const int shown = last >= first ? last - first + 1 : rowsBeforeLayout;
    return {std::max(0, first - margin), std::min(rows - 1, first + shown + margin)};
}

namespace {

// The focus ring of a single-Tab-stop table: around its current row, above
// the cells' controls, while the keyboard has put the focus on the table.
class RowFocusRing : public QWidget {
public:
    explicit RowFocusRing(TableWidget* table) : QWidget(table->viewport()), table_(table) {
        setObjectName(QStringLiteral("kitRowFocusRing"));
        // The overlay covers the whole viewport, so clicks have to fall through it to the cells
        // and their controls.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        hide();
        // Focus events arrive at the table and size changes at its viewport, hence a filter on
        // both.
        table->installEventFilter(this);
        table->viewport()->installEventFilter(this);
        connect(table->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { follow(); });
        connect(table->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { follow(); });
    }

    void follow() {
        const bool shown = shows_focus_ring(table_);
        if (shown) {
            // Scrolling a viewport's content moves its child widgets along, this one included, so
            // the geometry is set again each time. Raising it keeps the ring above cell controls
            // added since the last call.
            setGeometry(table_->viewport()->rect());
            raise();
            update();
        }
        setVisible(shown);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::FocusIn:
        case QEvent::FocusOut:
        case QEvent::Resize:
            follow();
            break;
        default:
            break;
        }
        // The filter only observes: returning false lets the table and viewport handle the event
        // as usual.
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int row = table_->currentRow();
        // Without a current row the ring frames the whole viewport, so a focused table still shows
        // where the keyboard is.
        QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
        if (row >= 0) {
            // The position is relative to the viewport and already includes scrolling. A row 30
            // pixels high at y 60 gets a ring from y 61 that is 28 high, one pixel inside the row
            // on each side.
            const int top = table_->rowViewportPosition(row);
            ring = QRectF(1, top + 1, width() - 2, table_->rowHeight(row) - 2);
        }
        draw_focus_ring(p, ring, 6);
    }

private:
    TableWidget* table_;
};

}  // namespace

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

// Switching the mode off leaves the table with no focus policy at all, so neither Tab nor a click
// focuses it. The ring is made on first use, kept afterwards, and owned by the viewport as its
// parent.
void TableWidget::setSingleTabStop(bool on) {
    single_tab_stop_ = on;
    setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
    if (on && !row_ring_) {
        auto* ring = new RowFocusRing(this);
        row_ring_ = ring;
        connect(this, &QTableWidget::currentCellChanged, ring, [ring] { ring->follow(); });
    }
}

bool TableWidget::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    // Moving the current cell would hand the focus to the cell's control:
    // here the table keeps it until Enter or F2 asks for the control.
    if (single_tab_stop_ && indexWidget(index) && trigger != EditKeyPressed) return false;
    return QTableWidget::edit(index, trigger, event);
}

QModelIndex TableWidget::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    // Home and End go to the first and last row: rows are what such a table lists.
    if (single_tab_stop_ && (action == MoveHome || action == MoveEnd) && rowCount() > 0) {
        // currentColumn() is -1 when no cell is current; column 0 then makes the index valid. In a
        // table of 50 rows with column 2 current, End leads to row 49, column 2.
        const int column = std::max(0, currentColumn());
        return model()->index(action == MoveHome ? 0 : rowCount() - 1, column);
    }
    return QTableWidget::moveCursor(action, modifiers);
}

// Returns false when focus stays where it was, which lets keyPressEvent pass the key on to the
// base class. The cell is scrolled into view first, so the control is visible when it takes the
// focus.
bool TableWidget::enterCurrentCell() {
    const int row = currentRow();
    if (row < 0) return false;
    scrollTo(model()->index(row, std::max(0, currentColumn())));
    QWidget* target = currentColumn() >= 0 ? cellWidget(row, currentColumn()) : nullptr;
    // The search runs only if the current cell has no widget, and stops at the first one found:
    // with controls in columns 0 and 4 and column 2 current, column 0 wins. A disabled find ends
    // the attempt rather than moving on to the next column.
    for (int column = 0; !target && column < columnCount(); ++column) target = cellWidget(row, column);
    if (!target || !target->isEnabled()) return false;
    target->setFocus(Qt::OtherFocusReason);
    return true;
}

void TableWidget::keyPressEvent(QKeyEvent* event) {
    if (single_tab_stop_ && event->modifiers() == Qt::NoModifier) {
        // A key press that a focused control ignores travels up through its parents and arrives
        // here, so the table can see keys while it does not have the focus itself.
        const bool in_cell = !hasFocus() && isAncestorOf(QApplication::focusWidget());
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_F2:
            if (hasFocus() && enterCurrentCell()) {
                event->accept();
                return;
            }
            break;
        case Qt::Key_Escape:
            // A cell's control let Escape pass: back to the table's stop.
            if (in_cell) {
                setFocus(Qt::OtherFocusReason);
                event->accept();
                return;
            }
            break;
        default:
            break;
        }
    }
    QTableWidget::keyPressEvent(event);
}

bool TableWidget::focusNextPrevChild(bool next) {
    if (single_tab_stop_ && !hasFocus() && isAncestorOf(QApplication::focusWidget())) {
        // Tab in a cell's control leaves the table from the table's own place
        // in the order, not from the control's.
        setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    }
    // The search for the next stop starts from the widget that has the focus, which is why the
    // table had to take it first.
    return QTableWidget::focusNextPrevChild(next);
}

void TableWidget::setBorderVisible(bool visible) {
    border_visible_ = visible;
    apply_style();
}

void TableWidget::setBorderRadius(int radius) {
    border_radius_ = radius;
    apply_style();
}

// Builds the complete sheet each time, since setStyleSheet replaces the previous one. Both border
// setters and the appearance callback end up here.
void TableWidget::apply_style() {
    const KitColors c = kit_colors();
    const QString border =
        border_visible_ ? QStringLiteral("1px solid %1").arg(css(c.control_border)) : QStringLiteral("none");
    // Each arg call fills the lowest-numbered markers left, so the order of the calls matters: the
    // first takes %1 and %2, the radius %3, and the last five colours %4 to %8. A new marker has
    // to be numbered to match its place in this chain.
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
    // Hover and selection use different fills, and the accent bar on the left marks the selected
    // row as well.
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
