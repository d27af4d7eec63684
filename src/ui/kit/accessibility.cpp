/*
 * Describes the kit's own widgets to Qt's accessibility layer, so that assistive tools get their
 * roles, names, states and actions. installKitAccessibility registers kit_factory, which picks an
 * interface class by the widget's class name. Buttons and tables without a name of their own fall
 * back to kitLabelFor. Tables are the involved case: TableAccessible makes text-cell interfaces on
 * demand, remembers their ids in cells_, and drops them when rows or columns are removed or the
 * model is reset.
 */
#include "ui/kit/accessibility.h"

#include "ui/kit/fluent_label.h"
#include "ui/kit/info_bar.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/navigation_push_button.h"
#include "ui/kit/progress_ring.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/switch_button.h"
#include "ui/kit/table_widget.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>

namespace brinova::kit {

// Tries the accessible name, then the text of a QLabel whose buddy is this widget, then the
// tooltip. Only labels with the same parent are searched, so a buddy label inside another
// container is not found. A null widget gives an empty string.
QString kitLabelFor(const QWidget* widget) {
    if (!widget) return {};
    if (!widget->accessibleName().isEmpty()) return widget->accessibleName();
    if (const QWidget* parent = widget->parentWidget()) {
        for (QObject* o : parent->children()) {
            auto* label = qobject_cast<QLabel*>(o);
            if (label && label->buddy() == widget && !label->text().isEmpty()) {
                // The pattern drops an ampersand that is not followed by another: "&Name" becomes
                // "Name", and "A && B" becomes "A & B".
                QString text = label->text();
                // A mnemonic marker is not spoken.
                text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
                return text;
            }
        }
    }
    return widget->toolTip();
}

namespace {

// Which of its roles a painted button has, and what it is called when it has
// no name of its own.
class ButtonAccessible : public QAccessibleWidget {
public:
    ButtonAccessible(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}

    // Null when the widget is not a QAbstractButton, which is why the callers test the result.
    QAbstractButton* button() const { return qobject_cast<QAbstractButton*>(widget()); }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (QAbstractButton* b = button()) {
            s.checkable = b->isCheckable();
            s.checked = b->isChecked();
            s.pressed = b->isDown();
        }
        return s;
    }

    QString text(QAccessible::Text t) const override {
        QAbstractButton* b = button();
        if (t == QAccessible::Name) {
            if (!widget()->accessibleName().isEmpty()) return widget()->accessibleName();
            // A switch is named by its label; its drawn state text is its value.
            if (b && !qobject_cast<SwitchButton*>(b) && !b->text().isEmpty()) return b->text();
            return kitLabelFor(widget());
        }
        // Only a switch reports a value here, its on or off text; other buttons use the base
        // class's answer.
        if (t == QAccessible::Value) {
            if (auto* sw = qobject_cast<SwitchButton*>(widget())) return sw->isChecked() ? sw->onText() : sw->offText();
        }
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override {
        if (!widget()->isEnabled()) return {};
        QStringList names{pressAction()};
        if (button() && button()->isCheckable()) names << toggleAction();
        return names;
    }

    void doAction(const QString& action) override {
        QAbstractButton* b = button();
        // Checked again here because a tool may act on a list of actions it read before the button
        // was disabled.
        if (!b || !b->isEnabled()) return;
        // toggle() keeps an exclusive choice exclusive: the checked item of a
        // segmented row stays checked, another one takes its place.
        if (action == pressAction()) b->click();
        else if (action == toggleAction()) b->toggle();
    }

    QStringList keyBindingsForAction(const QString& action) const override {
        // Space clicks a button, and a click on a checkable one also toggles it, so both actions
        // share the key.
        if (action == pressAction() || action == toggleAction()) return {QStringLiteral("Space")};
        return {};
    }
};

class NavigationAccessible : public QAccessibleWidget {
public:
    // The role is settled when the interface is made, from whether the item is selectable at that
    // moment; state() reads the flag afresh on each call.
    explicit NavigationAccessible(NavigationPushButton* w)
        : QAccessibleWidget(w, w->isSelectable() ? QAccessible::PageTab : QAccessible::PushButton) {}

    // The unchecked cast holds because the constructor accepts only a NavigationPushButton.
    NavigationPushButton* item() const { return static_cast<NavigationPushButton*>(widget()); }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = item()->isSelectable();
        s.selected = item()->isSelected;
        s.pressed = item()->isPressed;
        return s;
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            if (!item()->accessibleName().isEmpty()) return item()->accessibleName();
            if (!item()->text().isEmpty()) return item()->text();
            return item()->toolTip();
        }
        // A tooltip that merely repeats the text would be read out twice, as name and as
        // description.
        if (t == QAccessible::Description && item()->toolTip() == item()->text()) return {};
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override {
        if (!item()->isEnabled()) return {};
        return {pressAction(), setFocusAction()};
    }

    void doAction(const QString& action) override {
        if (!item()->isEnabled()) return;
        // Only the press is handled here; the focus action offered above is carried out by the
        // base class.
        if (action == pressAction()) item()->click();
        else QAccessibleWidget::doAction(action);
    }

    QStringList keyBindingsForAction(const QString& action) const override {
        if (action == pressAction()) return {QStringLiteral("Space")};
        return {};
    }
};

// A short, polite notice: its title names it, its content describes it.
class InfoBarAccessible : public QAccessibleWidget {
public:
    explicit InfoBarAccessible(InfoBar* w) : QAccessibleWidget(w, QAccessible::AlertMessage) {}
    QString text(QAccessible::Text t) const override {
        auto* bar = static_cast<InfoBar*>(widget());
        // An untitled notice takes its content as its name, so it is not announced as nameless.
        if (t == QAccessible::Name && bar->accessibleName().isEmpty())
            return bar->title().isEmpty() ? bar->contentLabel->text() : bar->title();
        if (t == QAccessible::Description && bar->accessibleDescription().isEmpty()) return bar->contentLabel->text();
        return QAccessibleWidget::text(t);
    }
};

// A mask dialog is named by its window title, else by the first heading in
// its frame (a dialog laid over its window has no title bar of its own).
class DialogAccessible : public QAccessibleWidget {
public:
    explicit DialogAccessible(MaskDialogBase* w) : QAccessibleWidget(w, QAccessible::Dialog) {}
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name) return QAccessibleWidget::text(t);
        auto* dialog = static_cast<MaskDialogBase*>(widget());
        if (!dialog->accessibleName().isEmpty()) return dialog->accessibleName();
        if (!dialog->windowTitle().isEmpty()) return dialog->windowTitle();
        // The search covers all depths of the frame. Labels that are not headings are passed over,
        // so body text does not become the dialog's name; without any heading the name stays
        // empty.
        for (FluentLabelBase* label : dialog->widget->findChildren<FluentLabelBase*>()) {
            const bool heading = qobject_cast<TitleLabel*>(label) || qobject_cast<SubtitleLabel*>(label) ||
                                 qobject_cast<StrongBodyLabel*>(label);
            if (heading && !label->text().isEmpty()) return label->text();
        }
        return {};
    }
};

class ProgressRingAccessible : public QAccessibleWidget {
public:
    explicit ProgressRingAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::ProgressBar) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // An indeterminate ring has no percentage to tell, so its activity is shown as the busy
        // state.
        s.busy = static_cast<IndeterminateProgressRing*>(widget())->isSpinning();
        return s;
    }
};

class TableAccessible;

// A text cell of a kit table (a cell without a cell widget).
class TableCellAccessible : public QAccessibleInterface {
public:
    TableCellAccessible(TableWidget* table, int row, int column) : table_(table), row_(row), column_(column) {}
    bool isValid() const override {
        // The interface can outlive the table or its cell: table_ turns null when the table is
        // destroyed, and the position may lie beyond a table that has shrunk. Negative positions
        // are not tested, as child() passes none.
        return table_ && row_ < table_->rowCount() && column_ < table_->columnCount();
    }
    // A text cell has no QObject behind it. indexOfChild relies on this null to tell text cells
    // from cells that hold a widget.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return table_ ? table_->window()->windowHandle() : nullptr; }
    // Asks Qt for the table's interface instead of storing a pointer to it, which could go stale.
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(table_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        if (!isValid() || (t != QAccessible::Name && t != QAccessible::Value)) return {};
        QTableWidgetItem* item = table_->item(row_, column_);
        // A position without an item is still a valid cell, with empty text.
        return item ? item->text() : QString();
    }
    // Cell text is read-only through this interface.
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        // visualRect answers in viewport coordinates, while an accessible rectangle is in screen
        // coordinates, hence the mapping below.
        const QRect r = table_->visualRect(table_->model()->index(row_, column_));
        return QRect(table_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::Cell; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) return s;
        s.selectable = true;
        s.selected = table_->selectionModel() &&
                     table_->selectionModel()->isSelected(table_->model()->index(row_, column_));
        // Follows the visibility of the table alone; a cell that is scrolled out of view is not
        // marked invisible.
        s.invisible = !table_->isVisible();
        return s;
    }

private:
    QPointer<TableWidget> table_;
    int row_;
    int column_;
};

// A kit table lists its cells row by row; a cell that holds a widget is that
// widget, so the editors and buttons placed in cells are reachable.
class TableAccessible : public QAccessibleWidget {
public:
    explicit TableAccessible(TableWidget* table) : QAccessibleWidget(table, QAccessible::Table) {
        QAbstractItemModel* model = table->model();
        auto drop = [this] { drop_cells(); };
        // Insertions need no drop: a cell stands for a position, not an item, and reads whatever
        // is there when asked.
        connections_ = {QObject::connect(model, &QAbstractItemModel::rowsRemoved, table, drop),
                        QObject::connect(model, &QAbstractItemModel::columnsRemoved, table, drop),
                        QObject::connect(model, &QAbstractItemModel::modelReset, table, drop)};
    }
    ~TableAccessible() override {
        // The lambdas capture this, but their context object is the table. Left connected, they
        // would call into a destroyed interface if the table lived on.
        for (const QMetaObject::Connection& c : connections_) QObject::disconnect(c);
        drop_cells();
    }

    TableWidget* table() const { return static_cast<TableWidget*>(widget()); }

    // Headers are not counted, so indexes cover the body cells only.
    int childCount() const override { return table()->rowCount() * table()->columnCount(); }

    QAccessibleInterface* child(int index) const override {
        const int columns = table()->columnCount();
        if (index < 0 || columns == 0 || index >= childCount()) return nullptr;
        // Indexes run along the rows: with 4 columns, index 9 is row 2, column 1.
        const int row = index / columns;
        const int column = index % columns;
        if (QWidget* w = table()->cellWidget(row, column)) {
            // The column's header text is written into the widget itself, and only if it has no
            // name so far. Once set it stays, even if the header changes later.
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
            // An editor in a cell is named by its column, as the cell would be.
            if (iface && w->accessibleName().isEmpty() && iface->text(QAccessible::Name).trimmed().isEmpty())
                if (QTableWidgetItem* header = table()->horizontalHeaderItem(column))
                    w->setAccessibleName(header->text());
            return iface;
        }
        // The row fills the upper 32 bits and the column the lower 32. Unlike a running index,
        // this key stays right when columns are added.
        const quint64 key = (quint64(quint32(row)) << 32) | quint32(column);
        auto it = cells_.constFind(key);
        // Handing out the same interface again keeps its id steady for a tool that holds on to it.
        if (it != cells_.constEnd()) {
            QAccessibleInterface* cell = QAccessible::accessibleInterface(*it);
            if (cell && cell->isValid()) return cell;
        }
        auto* cell = new TableCellAccessible(table(), row, column);
        // Registering puts the interface into Qt's cache, which then manages its memory; only the
        // id is kept here.
        cells_.insert(key, QAccessible::registerAccessibleInterface(cell));
        return cell;
    }

    // The reverse of child(): a widget is searched for among the cell widgets, a text cell among
    // the ids in cells_. A text cell that child() has not handed out, or that was dropped since,
    // gives -1.
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) return -1;
        const int columns = table()->columnCount();
        if (auto* w = qobject_cast<QWidget*>(child->object())) {
            for (int r = 0; r < table()->rowCount(); ++r)
                for (int c = 0; c < columns; ++c)
                    if (table()->cellWidget(r, c) == w) return r * columns + c;
            return -1;
        }
        // The index is worked out from the current column count: row 2, column 1 gives 9 with 4
        // columns and 11 with 5.
        for (auto it = cells_.constBegin(); it != cells_.constEnd(); ++it)
            if (QAccessible::accessibleInterface(it.value()) == child)
                return int(it.key() >> 32) * columns + int(it.key() & 0xffffffffu);
        return -1;
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return kitLabelFor(widget());
        return QAccessibleWidget::text(t);
    }

    // Cells are re-made after the table's shape changes.
    void drop_cells() const {
        // The interfaces belong to Qt's cache, so they are deleted by id through Qt; a plain
        // delete would leave a dangling entry there.
        for (QAccessible::Id id : std::as_const(cells_)) QAccessible::deleteAccessibleInterface(id);
        cells_.clear();
    }

private:
    // Mutable because the const child() fills it as cells are asked for.
    mutable QHash<quint64, QAccessible::Id> cells_;
    QList<QMetaObject::Connection> connections_;
};

// Qt asks with the object's own class name first and then with those of its base classes, so a
// subclass of MaskDialogBase or TableWidget is served too. The names are compared as text and the
// casts are unchecked: a renamed class or a changed base class must be followed here.
QAccessibleInterface* kit_factory(const QString& class_name, QObject* object) {
    auto* w = qobject_cast<QWidget*>(object);
    if (!w) return nullptr;
    if (class_name == QLatin1String("brinova::kit::NavigationPushButton") ||
        class_name == QLatin1String("brinova::kit::NavigationToolButton"))
        return new NavigationAccessible(static_cast<NavigationPushButton*>(w));
    // A switch is announced as a check box, with its on or off text as the value.
    if (class_name == QLatin1String("brinova::kit::SwitchButton")) return new ButtonAccessible(w, QAccessible::CheckBox);
    if (class_name == QLatin1String("brinova::kit::SegmentedItem"))
        return new ButtonAccessible(w, QAccessible::RadioButton);
    if (class_name == QLatin1String("brinova::kit::MaskDialogBase"))
        return new DialogAccessible(static_cast<MaskDialogBase*>(w));
    if (class_name == QLatin1String("brinova::kit::InfoBar")) return new InfoBarAccessible(static_cast<InfoBar*>(w));
    if (class_name == QLatin1String("brinova::kit::IndeterminateProgressRing")) return new ProgressRingAccessible(w);
    if (class_name == QLatin1String("brinova::kit::TableWidget")) return new TableAccessible(static_cast<TableWidget*>(w));
    // Null means no answer for this class name, and Qt goes on to the base class or its built-in
    // interfaces.
    return nullptr;
}

}  // namespace

void installKitAccessibility() {
    // The static initialiser runs once, so repeated calls do not register the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(&kit_factory);
        return true;
    }();
    (void)installed;
}

}  // namespace brinova::kit
