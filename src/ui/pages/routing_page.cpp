/*
 * A table editor for rules that pair a process name with an outbound. The table's items hold the
 * rules, while line edits and combos are made only for some rows, mainly those near the screen;
 * _row_items leads from such a widget to its item. An edit goes into the item first, then the
 * marks are renewed and rules_changed is emitted. Loading and sorting rebuild the table through
 * _fill_rows, and get_rules reads the items alone, so rows without widgets are saved too. A worker
 * thread supplies names for the picker and has to be parted from the page before the page goes.
 */
#include "ui/pages/routing_page.h"

#include "ui/i18n.h"
#include "ui/kit/card_widget.h"
#include "ui/kit/combo_box.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/push_button.h"
#include "ui/kit/table_widget.h"
#include "ui/kit/teardown.h"
#include "ui/kit/theme.h"
#include "ui/pages/process_select_dialog.h"
#include "ui/pages/routing_rule_row.h"
#include "ui/pages/toolbar_card.h"
#include "utils/network_utils.h"
#include "utils/process_list_worker.h"
#include "utils/routing_backup.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTableWidgetItem>
#include <QVBoxLayout>

#include <algorithm>

namespace brinova {

namespace {

// Stands in wherever a rule has no outbound or one the combo does not offer.
const QString kAggregation = QStringLiteral("aggregation");

// What a row's items hold; nothing is shown by the items themselves.
constexpr int kNameRole = Qt::UserRole;         // process item: the name as typed
constexpr int kKeyRole = Qt::UserRole + 1;      // process item: the name's key
constexpr int kErrorRole = Qt::UserRole + 2;    // process item: marked as duplicate or refused
// Worked out once per name, not at every save of every rule.
constexpr int kTrimmedRole = Qt::UserRole + 3;  // process item: the name trimmed
constexpr int kAllowedRole = Qt::UserRole + 4;  // process item: a name a rule may carry
// The same number as kNameRole: the item's column decides which of the two is meant, so a role
// must be read from its own column.
constexpr int kOutboundRole = Qt::UserRole;     // outbound item: the tag

// Rows given widgets around the ones on screen, and when the ones far from
// the screen give theirs up again.
constexpr int kMarginRows = 4;
constexpr int kRowsBeforeLayout = 32;  // a table not yet laid out shows about this many
// A threshold that starts a clean-up, not a hard cap: rows near the screen or holding the focus
// keep their widgets.
constexpr int kMaxRowsWithWidgets = 256;

QString text_of(const char* key) { return brinova::tr(QString::fromLatin1(key)); }

// A combo's tag; an entry without data counts as aggregation.
QString outbound_of(const kit::ComboBox* combo)
{
    const QString data = combo->currentData().toString();
    return data.isEmpty() ? kAggregation : data;
}

// The tag a row's combo ends up on for `tag`: an outbound it does not offer
// shows, and is read back, as aggregation.
QString offered_outbound(const QString& tag)
{
    // "nic_3" and "direct" stay as they are, and an empty tag becomes aggregation. Only the prefix
    // is checked, not whether such an adapter is present.
    if (tag == QLatin1String("direct") || tag.startsWith(QLatin1String("nic_")))
        return tag;
    return kAggregation;
}

QTableWidgetItem* rule_item()
{
    auto* item = new QTableWidgetItem();
    // Not editable, as typing happens in the line edit placed over the cell; selectable, so the
    // row can be picked for removal.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

bool holds_focus(const QWidget* w)
{
    const QWidget* focus = QApplication::focusWidget();
    // Focus in a child of the widget counts too, and no focus anywhere counts as no.
    return focus && (focus == w || w->isAncestorOf(focus));
}

}  // namespace

RoutingPage::RoutingPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("routingPage"));
    _init_ui();
}

// After prepare_for_shutdown the worker has either ended or been released, so the check below
// matters for a page destroyed without that call.
RoutingPage::~RoutingPage()
{
    // A list still being read must not take the page down with it.
    if (_process_worker && _process_worker->isRunning())
        _release_process_worker();
    // A name in edit loses its focus as the page goes and would call back.
    kit::detachChildren(this);
}

void RoutingPage::_init_ui()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(16);

    _title = new kit::TitleLabel(text_of("routing_title"), this);
    root->addWidget(_title);
    _hint = new kit::BodyLabel(text_of("routing_hint"), this);
    _hint->setWordWrap(true);
    root->addWidget(_hint);

    // The backup controls move under the editing ones when a row cannot hold both.
    auto* toolbar = new ToolbarCard(this);
    _toolbar_card = toolbar;
    _toolbar = toolbar->leading;
    add_btn = new kit::PrimaryPushButton(kit::FluentIcon::ADD, text_of("routing_add"), _toolbar_card);
    connect(add_btn, &QPushButton::clicked, this, &RoutingPage::_on_add_rule);
    _toolbar->addWidget(add_btn);
    select_process_btn = new kit::PushButton(kit::FluentIcon::APPLICATION, text_of("routing_select_process"), _toolbar_card);
    connect(select_process_btn, &QPushButton::clicked, this, &RoutingPage::_on_select_process);
    _toolbar->addWidget(select_process_btn);
    remove_btn = new kit::TransparentPushButton(kit::FluentIcon::DELETE, text_of("routing_remove"), _toolbar_card);
    connect(remove_btn, &QPushButton::clicked, this, &RoutingPage::_on_remove_selected);
    _toolbar->addWidget(remove_btn);
    _toolbar->addStretch();
    _backup_label = new kit::CaptionLabel(text_of("routing_backup_group"), _toolbar_card);
    toolbar->trailing->addWidget(_backup_label);
    export_btn = new kit::PushButton(text_of("routing_export"), _toolbar_card);
    // The page touches no file here; it passes the request on as a signal, and the import button
    // does the same.
    connect(export_btn, &QPushButton::clicked, this, [this] { emit export_requested(); });
    toolbar->trailing->addWidget(export_btn);
    import_btn = new kit::PushButton(text_of("routing_import"), _toolbar_card);
    connect(import_btn, &QPushButton::clicked, this, [this] { emit import_requested(); });
    toolbar->trailing->addWidget(import_btn);
    root->addWidget(_toolbar_card);

    auto* table_bar = new QHBoxLayout();
    table_bar->setContentsMargins(2, 4, 2, 0);
    _list_title = new kit::SubtitleLabel(text_of("routing_list_title"), this);
    table_bar->addWidget(_list_title);
    _rule_count = new kit::CaptionLabel(QString(), this);
    table_bar->addWidget(_rule_count);
    table_bar->addStretch();
    root->addLayout(table_bar);

    _duplicate_hint = new kit::BodyLabel(QString(), this);
    _duplicate_hint->setWordWrap(true);
    _duplicate_hint->hide();
    root->addWidget(_duplicate_hint);
    // Names no rule may carry get a warning of their own, in the same colour.
    _invalid_name_hint = new kit::BodyLabel(QString(), this);
    _invalid_name_hint->setWordWrap(true);
    _invalid_name_hint->hide();
    root->addWidget(_invalid_name_hint);
    // Comes after both hints are made, because it colours the two of them.
    _apply_theme_colors();

    tableWidget = new kit::TableWidget(this);
    tableWidget->setBorderVisible(true);
    tableWidget->setBorderRadius(8);
    tableWidget->setWordWrap(false);
    tableWidget->setColumnCount(2);
    tableWidget->setRowCount(0);
    tableWidget->setMinimumHeight(260);
    tableWidget->verticalHeader()->hide();
    // Rows that _fill_rows adds in one go get their height from this default, as no height is set
    // for them there.
    tableWidget->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    tableWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableWidget->setMouseTracking(false);
    tableWidget->viewport()->setMouseTracking(false);
    // However many rules, the table is one Tab stop: the arrows pick a rule,
    // Enter edits it, Escape comes back, Tab goes on past the table.
    tableWidget->setSingleTabStop(true);
    // Needs the two columns and _list_title, whose text is also the table's accessible name.
    _apply_headers();
    tableWidget->horizontalHeader()->setSectionResizeMode(COL_PROCESS, QHeaderView::Stretch);
    tableWidget->horizontalHeader()->setSectionResizeMode(COL_OUTBOUND, QHeaderView::Stretch);
    root->addWidget(tableWidget, 1);
    // Rows coming on screen get their widgets.
    tableWidget->viewport()->installEventFilter(this);
    // Scrolling is caught here; resizing and showing are caught in eventFilter.
    connect(tableWidget->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _materialize_visible_rows(); });

    // An empty table says how to begin.
    _empty_hint = new kit::BodyLabel(text_of("routing_empty"), tableWidget->viewport());
    _empty_hint->setAlignment(Qt::AlignCenter);
    _empty_hint->setWordWrap(true);
    // The layout keeps the hint centred as the viewport changes size; the table's cells take no
    // part in it.
    auto* empty_layout = new QVBoxLayout(tableWidget->viewport());
    empty_layout->addWidget(_empty_hint, 0, Qt::AlignCenter);

    // Last, because it touches the count label, the empty hint and both adding buttons, which must
    // exist by now.
    _update_rule_count();
}

void RoutingPage::_apply_headers()
{
    tableWidget->setHorizontalHeaderLabels({text_of("routing_col_process"), text_of("routing_col_nic")});
    tableWidget->setAccessibleName(_list_title->text());
}

void RoutingPage::_apply_theme_colors()
{
    const QColor light = kit::FluentSystemColor::CRITICAL_FOREGROUND.color(kit::Theme::LIGHT);
    const QColor dark = kit::FluentSystemColor::CRITICAL_FOREGROUND.color(kit::Theme::DARK);
    _duplicate_hint->setTextColor(light, dark);
    _invalid_name_hint->setTextColor(light, dark);
}

void RoutingPage::refresh_theme()
{
    _apply_theme_colors();
}

// Replaces the alias list and refills the combos that exist. Rows without widgets need nothing
// now, since their combo is filled from the new list when it is made.
void RoutingPage::set_available_adapters(const ordered_json& adapters)
{
    _available_aliases = adapter_aliases(adapters);
    _refresh_outbound_combos();
}

void RoutingPage::set_available_adapters(const std::vector<AdapterInfo>& adapters)
{
    _available_aliases = adapter_aliases(adapters);
    _refresh_outbound_combos();
}

kit::ComboBox* RoutingPage::_make_outbound_combo(const QString& current)
{
    auto* combo = new kit::ComboBox(tableWidget);
    // Reached by a click or from code, not by Tab, so the table stays one Tab stop.
    combo->setFocusPolicy(Qt::ClickFocus);
    _fill_outbound_combo(combo, current);
    // Connected after the fill, so the first choice emits nothing. The item is looked up at the
    // time of the change, because the combo enters _row_items only after this method returns; a
    // combo not in the map yields null and no item is written.
    connect(combo, &QComboBox::currentIndexChanged, this, [this, combo](int) {
        if (QTableWidgetItem* item = _row_items.value(combo))
            item->setData(kOutboundRole, outbound_of(combo));
        emit rules_changed();
    });
    combo->installEventFilter(this);
    combo->setEnabled(_controls_enabled);
    return combo;
}

void RoutingPage::_fill_outbound_combo(kit::ComboBox* combo, const QString& current)
{
    fill_outbound_combo(combo, _available_aliases, current);
}

void RoutingPage::_refresh_outbound_combos()
{
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
        auto* combo = _combo_at(row);
        if (!combo)
            continue;
        // The tag now chosen is read before the refill and passed on as the current one.
        _fill_outbound_combo(combo, outbound_of(combo));
        combo->setEnabled(_controls_enabled);
    }
}

// Null for a row without widgets. Callers take that as the sign that the row exists as items only.
kit::LineEdit* RoutingPage::_editor_at(int row) const
{
    return qobject_cast<kit::LineEdit*>(tableWidget->cellWidget(row, COL_PROCESS));
}

kit::ComboBox* RoutingPage::_combo_at(int row) const
{
    return qobject_cast<kit::ComboBox*>(tableWidget->cellWidget(row, COL_OUTBOUND));
}

// Unlike _editor_at, this makes the row's widgets on demand, so a row far from the screen can be
// edited as well. The cast lets a const caller trigger that, as the rule data does not change.
// Null remains for a row out of range or without items.
kit::LineEdit* RoutingPage::process_editor(int row) const
{
    const_cast<RoutingPage*>(this)->_ensure_row_widgets(row);
    return _editor_at(row);
}

kit::ComboBox* RoutingPage::outbound_combo(int row) const
{
    const_cast<RoutingPage*>(this)->_ensure_row_widgets(row);
    return _combo_at(row);
}

void RoutingPage::_set_row_accessible_names(int row)
{
    if (auto* edit = _editor_at(row))
        edit->setAccessibleName(text_of("routing_col_process"));
    if (auto* combo = _combo_at(row))
        combo->setAccessibleName(text_of("routing_col_nic"));
}

// Stores the name together with the three values derived from it. A name has to be written through
// here: setting kNameRole alone would leave sorting, duplicate marks and saved rules on the old
// name.
void RoutingPage::_set_row_name(QTableWidgetItem* item, const QString& name)
{
    item->setData(kNameRole, name);
    item->setData(kKeyRole, _normalize_process_name(name));
    item->setData(kTrimmedRole, trimmed_process_name(name));
    item->setData(kAllowedRole, process_name_allowed(name));
}

QString RoutingPage::_row_name(int row) const
{
    const QTableWidgetItem* item = tableWidget->item(row, COL_PROCESS);
    return item ? item->data(kNameRole).toString() : QString();
}

QString RoutingPage::_row_key(int row) const
{
    const QTableWidgetItem* item = tableWidget->item(row, COL_PROCESS);
    return item ? item->data(kKeyRole).toString() : QString();
}

QString RoutingPage::_row_outbound(int row) const
{
    const QTableWidgetItem* item = tableWidget->item(row, COL_OUTBOUND);
    const QString tag = item ? item->data(kOutboundRole).toString() : QString();
    // A missing item or tag reads as aggregation, so no rule is saved with an empty outbound.
    return tag.isEmpty() ? kAggregation : tag;
}

void RoutingPage::_ensure_row_widgets(int row)
{
    // A row that has its editor is left alone, so this may be called repeatedly. The editor stands
    // for both widgets, as the two are made and released together.
    if (row < 0 || row >= tableWidget->rowCount() || _editor_at(row))
        return;
    QTableWidgetItem* name_item = tableWidget->item(row, COL_PROCESS);
    QTableWidgetItem* outbound_item = tableWidget->item(row, COL_OUTBOUND);
    if (!name_item || !outbound_item)
        return;

    auto* edit = new kit::LineEdit(tableWidget);
    edit->setFocusPolicy(Qt::ClickFocus);
    edit->setPlaceholderText(text_of("routing_placeholder_process"));
    edit->setText(name_item->data(kNameRole).toString());
    // The mark was worked out while the row had no editor, so it is taken from the item.
    edit->setError(name_item->data(kErrorRole).toBool());
    // Connected after the text is set, so making a row's widgets emits nothing.
    connect(edit, &QLineEdit::textChanged, this, &RoutingPage::_on_process_text_changed);
    // Sorting waits for the end of the edit; at each keystroke it could move the row away while
    // its name is half typed.
    connect(edit, &QLineEdit::editingFinished, this, &RoutingPage::_sort_rules);
    edit->installEventFilter(this);
    edit->setEnabled(_controls_enabled);
    // The map holds a bare pointer to an item the table owns, so the entry must be gone before the
    // row is deleted. _release_row_widgets sees to that.
    _row_items.insert(edit, name_item);
    tableWidget->setCellWidget(row, COL_PROCESS, edit);

    auto* combo = _make_outbound_combo(_row_outbound(row));
    _row_items.insert(combo, outbound_item);
    tableWidget->setCellWidget(row, COL_OUTBOUND, combo);
    _set_row_accessible_names(row);
    ++_rows_with_widgets;
}

// Takes the row's widgets away and leaves its items, so the rule itself survives. It must run
// before the row is removed. _rows_with_widgets is not lowered here: the callers that release many
// rows set it afterwards, and otherwise it serves as an upper bound.
void RoutingPage::_release_row_widgets(int row)
{
    for (int column : {COL_PROCESS, COL_OUTBOUND}) {
        QWidget* w = tableWidget->cellWidget(row, column);
        if (!w)
            continue;
        // Nothing of it reaches the page any more, whenever it goes.
        w->blockSignals(true);
        w->removeEventFilter(this);
        _row_items.remove(w);
        tableWidget->removeCellWidget(row, column);
        // Later: it may be emitting right now.
        w->hide();
        w->deleteLater();
    }
}

void RoutingPage::_release_all_row_widgets()
{
    // Each widget made for a row is in the map, so an empty map means there is nothing to release.
    if (_row_items.isEmpty())
        return;
    for (int row = 0; row < tableWidget->rowCount(); ++row)
        _release_row_widgets(row);
    _row_items.clear();
    _rows_with_widgets = 0;
}

// Gives widgets to the rows near the viewport and, once too many rows have them, takes them from
// the rest. Nothing is lost by that, since the items hold the name, outbound and mark from which
// _ensure_row_widgets makes them again.
void RoutingPage::_materialize_visible_rows()
{
    if (_removing_rows)
        return;
    const int rows = tableWidget->rowCount();
    const kit::RowSpan near = kit::rowsNearViewport(tableWidget, kMarginRows, kRowsBeforeLayout);
    // No row is near the viewport, as in an empty table.
    if (near.last < near.first)
        return;
    for (int row = near.first; row <= near.last; ++row)
        _ensure_row_widgets(row);
    // The counter may be above the true number; passing the limit only starts the walk below,
    // which counts afresh. With a span of rows 100 to 140 those 41 rows keep their widgets, a
    // focused row elsewhere makes 42, and the others give theirs up.
    if (_rows_with_widgets <= kMaxRowsWithWidgets)
        return;
    // Far from the screen, rows give their widgets up, unless one holds the focus.
    int kept = 0;
    for (int row = 0; row < rows; ++row) {
        kit::LineEdit* edit = _editor_at(row);
        if (!edit)
            continue;
        const bool on_screen = row >= near.first && row <= near.last;
        kit::ComboBox* combo = _combo_at(row);
        if (on_screen || holds_focus(edit) || (combo && holds_focus(combo)))
            ++kept;
        else
            _release_row_widgets(row);
    }
    _rows_with_widgets = kept;
}

// Appends one rule at the end. The limit is not checked and rules_changed is not emitted here;
// both are left to the caller.
void RoutingPage::_insert_row(const QString& process_name, const QString& outbound)
{
    const int row = tableWidget->rowCount();
    tableWidget->insertRow(row);
    tableWidget->setRowHeight(row, ROW_HEIGHT);
    QTableWidgetItem* name_item = rule_item();
    _set_row_name(name_item, process_name);
    QTableWidgetItem* outbound_item = rule_item();
    outbound_item->setData(kOutboundRole, offered_outbound(outbound));
    tableWidget->setItem(row, COL_PROCESS, name_item);
    tableWidget->setItem(row, COL_OUTBOUND, outbound_item);
    _ensure_row_widgets(row);

    // Runs after the widgets are made, so a clash also marks the new editor and not just its item.
    _update_duplicate_state();
    _update_rule_count();
}

void RoutingPage::_fill_rows(const std::vector<std::pair<QString, QString>>& rows)
{
    // Emptying the table loses the scroll position, so it is kept and put back once the rows
    // exist; the scroll bar clamps it if the list has become shorter.
    const int scrolled = tableWidget->verticalScrollBar()->value();
    tableWidget->setUpdatesEnabled(false);
    // Before the rows go, because the map points at items that setRowCount(0) deletes.
    _release_all_row_widgets();
    // One insertion for all rows; rows one by one would move the others each time.
    tableWidget->setRowCount(0);
    tableWidget->setRowCount(static_cast<int>(rows.size()));
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        QTableWidgetItem* name_item = rule_item();
        _set_row_name(name_item, rows[size_t(row)].first);
        QTableWidgetItem* outbound_item = rule_item();
        outbound_item->setData(kOutboundRole, offered_outbound(rows[size_t(row)].second));
        tableWidget->setItem(row, COL_PROCESS, name_item);
        tableWidget->setItem(row, COL_OUTBOUND, outbound_item);
    }
    tableWidget->verticalScrollBar()->setValue(scrolled);
    // Marks first, so the widgets made next show them.
    _update_duplicate_state();
    _materialize_visible_rows();
    tableWidget->setUpdatesEnabled(true);
}

void RoutingPage::_update_rule_count()
{
    const int rows = tableWidget->rowCount();
    // Loaded rules may exceed the limit, hence the comparison with at least rather than equal.
    const bool full = rows >= static_cast<int>(MAX_ROUTING_RULES);
    _rule_count->setText(brinova::tr(full ? QStringLiteral("routing_rule_count_full") : QStringLiteral("routing_rule_count"),
                                     {{QStringLiteral("count"), rows}}));
    _empty_hint->setVisible(rows == 0);
    _update_add_buttons();
}

void RoutingPage::_update_add_buttons()
{
    // At the limit no rule is added, so what is saved loads again whole.
    const bool room = tableWidget->rowCount() < static_cast<int>(MAX_ROUTING_RULES);
    add_btn->setEnabled(_controls_enabled && room);
    // While a list is being read the button shows its loading text, and this method leaves it
    // alone; _restore_process_button brings it back.
    const bool loading = _process_worker && _process_worker->isRunning();
    if (!loading)
        select_process_btn->setEnabled(_controls_enabled && room);
}

bool RoutingPage::eventFilter(QObject* watched, QEvent* event)
{
    // From shutdown on, events no longer select rows or make widgets.
    if (_shutting_down)
        return QWidget::eventFilter(watched, event);
    if (watched == tableWidget->viewport()) {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
            _materialize_visible_rows();
        return QWidget::eventFilter(watched, event);
    }
    const bool press = event->type() == QEvent::MouseButtonPress;
    // The keyboard's focus on a row's control selects the row as a click does, so
    // "Remove Selected" works from the keyboard too, and makes its cell the
    // table's current one, where Escape comes back to.
    const bool keyboard_focus = event->type() == QEvent::FocusIn &&
                                static_cast<QFocusEvent*>(event)->reason() != Qt::MouseFocusReason;
    // A click taken by a cell's widget does not reach the table, so its row is selected here. The
    // event itself still goes on to the widget.
    if (press) {
        if (QTableWidgetItem* item = _row_items.value(watched))
            tableWidget->selectRow(tableWidget->row(item));
    } else if (keyboard_focus) {
        // Found by place, as focus also moves while rows and their widgets go.
        auto* widget = qobject_cast<QWidget*>(watched);
        // Cell widgets lie in the viewport's coordinates, so the middle of one falls in its own
        // cell. The next check then drops a widget that the cell no longer holds.
        const QModelIndex index = widget ? tableWidget->indexAt(widget->geometry().center()) : QModelIndex();
        if (index.isValid() && tableWidget->cellWidget(index.row(), index.column()) == widget)
            tableWidget->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                                      QItemSelectionModel::Rows);
    }
    return QWidget::eventFilter(watched, event);
}

QString RoutingPage::_normalize_process_name(const QString& name)
{
    return process_name_key(name);
}

// Counts the rows per key and keeps the keys met more than once. Blank names are left out, so
// several new rows are not duplicates of each other: keys a, b, a and two blanks give a count of 2
// for a and 1 for b, and the result holds a alone.
QSet<QString> RoutingPage::_duplicate_process_names() const
{
    QHash<QString, int> counts;
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
        const QString key = _row_key(row);
        if (!key.isEmpty())
            ++counts[key];
    }
    QSet<QString> duplicates;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > 1)
            duplicates.insert(it.key());
    return duplicates;
}

// Renews the error marks and both hints in one walk over the rows. It has to follow every change
// of names or rows, because a change in one row can set or clear the mark of another. The mark
// goes into the item for editors made later and into the editor where there is one.
QSet<QString> RoutingPage::_update_duplicate_state()
{
    const QSet<QString> duplicates = _duplicate_process_names();
    QStringList shown;
    QSet<QString> listed;
    QStringList refusals;
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
        QTableWidgetItem* item = tableWidget->item(row, COL_PROCESS);
        if (!item)
            continue;
        const QString key = item->data(kKeyRole).toString();
        const bool duplicate = !key.isEmpty() && duplicates.contains(key);
        // A blank row is simply not a rule yet; a name no rule may carry is refused.
        const bool refused = !key.isEmpty() && !item->data(kAllowedRole).toBool();
        const bool error = duplicate || refused;
        // Written only when it differs, as this walk covers all rows at every keystroke.
        if (item->data(kErrorRole).toBool() != error)
            item->setData(kErrorRole, error);
        if (auto* edit = _editor_at(row))
            edit->setError(error);
        // Each duplicated key is named once, in the spelling of its first row, however many rows
        // share it.
        if (duplicate && !listed.contains(key)) {
            listed.insert(key);
            shown.append(item->data(kTrimmedRole).toString());
        }
        // People count from one, so row 0 is reported as 1. A row can be a duplicate and refused
        // at once and then appears in both hints.
        if (refused)
            refusals.append(QString::number(row + 1));
    }
    if (!shown.isEmpty()) {
        _duplicate_hint->setText(brinova::tr(QStringLiteral("routing_duplicate_hint"), {{QStringLiteral("names"), shown.join(QStringLiteral(", "))}}));
        _duplicate_hint->show();
    } else {
        _duplicate_hint->clear();
        _duplicate_hint->hide();
    }
    if (!refusals.isEmpty()) {
        _invalid_name_hint->setText(brinova::tr(QStringLiteral("routing_invalid_name_hint"),
                                                {{QStringLiteral("rows"), refusals.join(brinova::tr(QStringLiteral("list_separator")))}}));
        _invalid_name_hint->show();
    } else {
        _invalid_name_hint->clear();
        _invalid_name_hint->hide();
    }
    return duplicates;
}

void RoutingPage::_on_process_text_changed(const QString& text)
{
    if (_shutting_down)
        return;
    // The item takes the new text before anything else happens, because the marks and get_rules go
    // by the items and not by the editors.
    if (QTableWidgetItem* item = _row_items.value(sender()))
        _set_row_name(item, text);
    _update_duplicate_state();
    emit rules_changed();
}

// Copies the rows, sorts the copies and rebuilds the table only if the order has changed. A
// rebuild replaces items and widgets, so the current, selected and focused rules are noted by key
// beforehand and looked up again afterwards. No rules_changed is emitted.
void RoutingPage::_sort_rules()
{
    // _sorting_rules keeps a second sort from starting inside the rebuild; fewer than two rows are
    // in order already.
    if (_shutting_down || _sorting_rules || tableWidget->rowCount() < 2)
        return;

    struct Entry {
        int old_row;
        QString name;
        QString outbound;
        QString key;
        QByteArray order;  // the key's code points, compared as UTF-8 bytes
    };
    QSet<int> selected_rows;
    for (const QModelIndex& index : tableWidget->selectionModel()->selectedIndexes())
        selected_rows.insert(index.row());
    QString focused_key;
    // Without a focus widget the lookup yields null. Focus in an outbound combo is not noted, only
    // focus in a name.
    if (QTableWidgetItem* focused = _row_items.value(QApplication::focusWidget()))
        if (focused->column() == COL_PROCESS)
            focused_key = focused->data(kKeyRole).toString();
    // The table's current rule stays current wherever it moves (Escape from
    // its name brings the focus back to it).
    const QModelIndex current = tableWidget->currentIndex();
    const QString current_key = current.isValid() ? _row_key(current.row()) : QString();
    std::vector<Entry> snapshot;
    snapshot.reserve(size_t(tableWidget->rowCount()));
    QSet<QString> selected_keys;
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
        const QString key = _row_key(row);
        // A rebuild puts the trimmed name back into the row; when the order is unchanged the text
        // stays as typed.
        Entry e{row, trimmed_process_name(_row_name(row)), _row_outbound(row), key, key.toUtf8()};
        if (selected_rows.contains(row))
            selected_keys.insert(e.key);
        snapshot.push_back(std::move(e));
    }

    std::vector<Entry> sorted = snapshot;
    // Stable on the old row order, which the snapshot already follows.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
        // Blank rows go last, where plain byte order would put them first: keys b, blank, a become
        // a, b, blank.
        if (a.key.isEmpty() != b.key.isEmpty())
            return !a.key.isEmpty();
        // QString would compare UTF-16 units, and a character above U+FFFF, stored as surrogates
        // from D800 on, would come before U+FF21. In UTF-8 they start with F0 and EF, which keeps
        // code point order.
        return a.order < b.order;
    });
    // Old rows 0, 1, 2 still in that sequence mean nothing moved. Returning then keeps the
    // widgets, the cursor and the selection as they are.
    const bool unchanged = std::equal(sorted.cbegin(), sorted.cend(), snapshot.cbegin(),
                                      [](const Entry& a, const Entry& b) { return a.old_row == b.old_row; });
    if (unchanged)
        return;

    std::vector<std::pair<QString, QString>> rows;
    rows.reserve(sorted.size());
    for (const Entry& e : sorted)
        rows.emplace_back(e.name, e.outbound);
    _sorting_rules = true;
    // On an exception both switches are set back before it goes on; otherwise the table would stop
    // repainting and no later sort would run.
    try {
        _fill_rows(rows);
    } catch (...) {
        tableWidget->setUpdatesEnabled(true);
        _sorting_rules = false;
        throw;
    }
    _sorting_rules = false;

    // NoUpdate moves the current cell without touching the selection, which is rebuilt below. A
    // blank rule has no key to be found by, so it is not looked up.
    if (current.isValid())
        if (const int row = current_key.isEmpty() ? -1 : _find_key_row(current_key); row >= 0)
            tableWidget->selectionModel()->setCurrentIndex(tableWidget->model()->index(row, current.column()),
                                                           QItemSelectionModel::NoUpdate);
    // Every selected rule is selected again (added to the selection, not
    // replacing it), unless the focused rule ends the walk first.
    tableWidget->clearSelection();
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
        const QString key = _row_key(row);
        if (!focused_key.isEmpty() && key == focused_key) {
            _focus_process_row(row);
            break;
        }
        if (selected_keys.contains(key))
            tableWidget->selectionModel()->select(tableWidget->model()->index(row, 0),
                                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    _update_duplicate_state();
    _update_rule_count();
}

int RoutingPage::_find_process_row(const QString& process_name) const
{
    return _find_key_row(_normalize_process_name(process_name));
}

// Gives the first row with this key, or -1. An empty key matches nothing, so a blank row is never
// taken for an existing rule.
int RoutingPage::_find_key_row(const QString& key) const
{
    if (key.isEmpty())
        return -1;
    for (int row = 0; row < tableWidget->rowCount(); ++row)
        if (_row_key(row) == key)
            return row;
    return -1;
}

void RoutingPage::_focus_process_row(int row)
{
    if (row < 0)
        return;
    tableWidget->selectRow(row);
    // process_editor rather than _editor_at, since a row far from the screen has no editor yet
    // that could take the focus.
    auto* edit = process_editor(row);
    if (!edit)
        return;
    // The cursor goes behind the last character, ready for typing on.
    edit->setFocus();
    edit->setCursorPosition(int(edit->text().size()));
}

void RoutingPage::_on_add_rule()
{
    if (tableWidget->rowCount() >= static_cast<int>(MAX_ROUTING_RULES))
        return;
    // The blank rule is left out of get_rules until it is given a name, and a sort keeps it at the
    // end.
    _insert_row(QString(), kAggregation);
    emit rules_changed();
}

void RoutingPage::_on_remove_selected()
{
    // A selected row yields an index for each of its columns; the set keeps the row once.
    QSet<int> rows;
    for (const QModelIndex& index : tableWidget->selectionModel()->selectedIndexes())
        rows.insert(index.row());
    // With nothing selected, the last row is the one to go.
    if (rows.isEmpty() && tableWidget->rowCount() > 0)
        rows.insert(tableWidget->rowCount() - 1);
    if (rows.isEmpty())
        return;
    // From the bottom up, so that a removal does not shift rows still to go: of rows 1 and 3,
    // removing 1 first would turn 3 into 2.
    QList<int> ordered(rows.begin(), rows.end());
    std::sort(ordered.begin(), ordered.end(), std::greater<int>());
    // The table scrolls and moves its current cell as rows go: no row gets
    // widgets until all are gone (it could be one about to go).
    _removing_rows = true;
    for (int row : ordered) {
        _release_row_widgets(row);
        tableWidget->removeRow(row);
    }
    _removing_rows = false;
    _update_duplicate_state();
    _update_rule_count();
    // The rows that moved up into view may have no widgets yet.
    _materialize_visible_rows();
    emit rules_changed();
}

// Starts reading the process list in a worker thread, so the window stays responsive. The outcome
// comes back through one of two slots, and the end of the thread through _cleanup_process_worker.
void RoutingPage::_on_select_process()
{
    // The button alone is no guard, because set_controls_enabled can turn it on while a list is
    // being read.
    if (_process_worker && _process_worker->isRunning())
        return;
    select_process_btn->setEnabled(false);
    select_process_btn->setText(text_of("routing_process_loading"));
    auto* worker = new ProcessListWorker(this);
    _process_worker = worker;
    connect(worker, &ProcessListWorker::result_ready, this, &RoutingPage::_on_processes_loaded);
    connect(worker, &ProcessListWorker::failed, this, &RoutingPage::_on_processes_failed);
    connect(worker, &QThread::finished, this, &RoutingPage::_cleanup_process_worker);
    worker->start();
}

void RoutingPage::_on_processes_loaded(const QStringList& processes)
{
    _restore_process_button();
    // exec runs an event loop of its own, in which the dialog may be destroyed. The QPointer is
    // null in that case, and the dialog is not touched again.
    QPointer<ProcessSelectDialog> dialog = new ProcessSelectDialog(processes, this);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    const QString name = dialog ? dialog->selected_process() : QString();
    if (dialog)
        dialog->deleteLater();
    if (!accepted || name.isEmpty())
        return;

    // A program that has a rule already gets no second one: its row takes the focus, and the
    // signal lets a listener tell the user.
    if (const int row = _find_process_row(name); row >= 0) {
        _focus_process_row(row);
        emit duplicate_detected(brinova::tr(QStringLiteral("routing_duplicate_process"), {{QStringLiteral("name"), name}}));
        return;
    }
    if (tableWidget->rowCount() >= static_cast<int>(MAX_ROUTING_RULES))
        return;  // rows were loaded meanwhile
    _insert_row(name, kAggregation);
    // The new row was appended at the end, and this moves it to its place. Sorting is silent, so
    // the change is announced separately.
    _sort_rules();
    emit rules_changed();
}

void RoutingPage::_on_processes_failed(const QString&)
{
    _restore_process_button();
    // The error text is not used. An empty list makes the dialog show its empty label, and its
    // result is ignored.
    QPointer<ProcessSelectDialog> dialog = new ProcessSelectDialog(QStringList(), this);
    dialog->exec();
    if (dialog)
        dialog->deleteLater();
}

void RoutingPage::_cleanup_process_worker()
{
    if (_shutting_down)
        return;
    // A worker may have stopped while its finished signal was still queued, and a new one may have
    // been started in between. Comparing the sender with _process_worker keeps the new one alive.
    auto* finished = qobject_cast<ProcessListWorker*>(sender());
    if (finished && finished != _process_worker) {
        // An earlier worker's end: only that one goes.
        finished->deleteLater();
    } else if (_process_worker) {
        _process_worker->deleteLater();
        _process_worker = nullptr;
    }
    _restore_process_button();
}

void RoutingPage::_restore_process_button()
{
    if (_shutting_down)
        return;
    select_process_btn->setText(text_of("routing_select_process"));
    // Set here directly, because right after a result the thread may still be running, and
    // _update_add_buttons then skips this button. The rule limit is applied to it at the latest
    // when the worker is cleaned up.
    select_process_btn->setEnabled(_controls_enabled);
    _update_add_buttons();
}

void RoutingPage::set_controls_enabled(bool enabled)
{
    // Remembered as well as applied, because widgets made later take their state from it.
    _controls_enabled = enabled;
    for (QWidget* w : std::initializer_list<QWidget*>{add_btn, select_process_btn, remove_btn, export_btn, import_btn, tableWidget})
        w->setEnabled(enabled);
    // The loop above enables the adding buttons regardless of the row count, so the limit is
    // applied again after it.
    _update_add_buttons();
    // A widget made while the controls were off was disabled in its own right and would stay so
    // when the table is enabled again.
    for (int row = 0; row < tableWidget->rowCount(); ++row)
        for (int column : {COL_PROCESS, COL_OUTBOUND})
            if (QWidget* w = tableWidget->cellWidget(row, column))
                w->setEnabled(enabled);
}

// Needs a worker to be set, which both callers check first. The page forgets it, and the worker
// deletes itself when its thread finishes.
void RoutingPage::_release_process_worker()
{
    ProcessListWorker* worker = _process_worker;
    // Cuts all of the worker's connections to the page, so a later result cannot reach a page that
    // is closing or gone.
    disconnect(worker, nullptr, this, nullptr);
    // Never destroyed while its thread runs: it leaves the page and goes on its own end.
    worker->setParent(nullptr);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    _process_worker = nullptr;
}

// Makes the page deaf to its widgets and its worker before it is destroyed. A second call does
// nothing.
void RoutingPage::prepare_for_shutdown()
{
    if (_shutting_down)
        return;
    _shutting_down = true;
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
        for (int column : {COL_PROCESS, COL_OUTBOUND}) {
            if (QWidget* w = tableWidget->cellWidget(row, column)) {
                w->blockSignals(true);
                w->removeEventFilter(this);
            }
        }
    }
    if (!_process_worker)
        return;
    // Cut before the wait: _on_processes_loaded does not look at _shutting_down, so a later result
    // would open the picker during shutdown.
    disconnect(_process_worker, &ProcessListWorker::result_ready, this, &RoutingPage::_on_processes_loaded);
    disconnect(_process_worker, &ProcessListWorker::failed, this, &RoutingPage::_on_processes_failed);
    disconnect(_process_worker, &QThread::finished, this, &RoutingPage::_cleanup_process_worker);
    // Blocks for up to 9000 ms. A thread still running after that is let go to end on its own, as
    // a running QThread must not be destroyed.
    if (_process_worker->isRunning() && !_process_worker->wait(9000))
        _release_process_worker();
}

// Collects the rules from the items in key order. The first row with a key wins and later ones are
// left out: rows b.exe, a.exe, blank and b.exe give a.exe and then b.exe, the latter with the
// outbound of its first row.
ordered_json RoutingPage::get_rules() const
{
    struct Rule {
        QByteArray order;  // the key's code points, compared as UTF-8 bytes
        ordered_json rule;
    };
    std::vector<Rule> rules;
    QSet<QString> taken;
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
        const QTableWidgetItem* item = tableWidget->item(row, COL_PROCESS);
        if (!item || !tableWidget->item(row, COL_OUTBOUND))
            continue;
        const QString name = item->data(kTrimmedRole).toString();
        // A name the backup import would refuse never leaves the page.
        if (name.isEmpty() || !item->data(kAllowedRole).toBool())
            continue;
        const QString key = item->data(kKeyRole).toString();
        if (taken.contains(key))
            continue;
        taken.insert(key);
        ordered_json rule;
        // An array holding one name, the form from which load_rules takes its first entry.
        rule["process_name"] = ordered_json::array({name.toStdString()});
        rule["outbound"] = _row_outbound(row).toStdString();
        rules.push_back({key.toUtf8(), std::move(rule)});
    }
    // The table itself may be unsorted while a name is being edited, so the order is made here.
    // Keys are unique by now, so an unstable sort gives a single possible result.
    std::sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) { return a.order < b.order; });
    ordered_json out = ordered_json::array();
    for (auto& r : rules)
        out.push_back(std::move(r.rule));
    return out;
}

// Replaces all rows with the given rules and emits no rules_changed. Anything but an array empties
// the table. Entries that are no objects or have no name are skipped, while duplicates and refused
// names are loaded and marked, so the user can see and correct them.
void RoutingPage::load_rules(const ordered_json& rules)
{
    struct Pair {
        QString name;
        QString outbound;
        QByteArray order;  // the name's key as UTF-8
    };
    std::vector<Pair> pairs;
    if (rules.is_array()) {
        pairs.reserve(rules.size());
        for (const ordered_json& item : rules) {
            if (!item.is_object())
                continue;
            QString name;
            if (const auto pn = item.find("process_name"); pn != item.end()) {
                // An array gives its first name only, so one entry becomes one row; a plain string
                // is accepted too.
                if (pn->is_array() && !pn->empty()) {
                    const ordered_json& first = pn->front();
                    if (!is_falsy(first))
                        name = json_text(first);
                } else if (pn->is_string()) {
                    name = json_text(*pn);
                }
            }
            if (name.isEmpty())
                continue;
            // Used when the entry has no outbound. A tag that is present but not offered becomes
            // aggregation later, in _fill_rows.
            QString outbound = kAggregation;
            if (const auto ob = item.find("outbound"); ob != item.end())
                outbound = json_text(*ob);
            pairs.push_back({name, outbound, _normalize_process_name(name).toUtf8()});
        }
    }
    // Stable, so duplicates keep their given order and get_rules goes on choosing the same one of
    // them.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.order < b.order; });
    std::vector<std::pair<QString, QString>> rows;
    rows.reserve(pairs.size());
    for (Pair& p : pairs)
        rows.emplace_back(std::move(p.name), std::move(p.outbound));
    _fill_rows(rows);
    _update_duplicate_state();
    _update_rule_count();
}

void RoutingPage::retranslate_ui()
{
    _title->setText(text_of("routing_title"));
    _hint->setText(text_of("routing_hint"));
    add_btn->setText(text_of("routing_add"));
    select_process_btn->setText(text_of("routing_select_process"));
    remove_btn->setText(text_of("routing_remove"));
    _backup_label->setText(text_of("routing_backup_group"));
    export_btn->setText(text_of("routing_export"));
    import_btn->setText(text_of("routing_import"));
    _list_title->setText(text_of("routing_list_title"));
    _empty_hint->setText(text_of("routing_empty"));
    // The count and the hints have numbers and names worked into their sentences, so they are
    // built anew rather than just looked up.
    _update_rule_count();
    _update_duplicate_state();
    // After _list_title has its new text, which is read here for the table's accessible name.
    _apply_headers();
    // Rows without widgets need no visit, as their texts are looked up when the widgets are made.
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
        if (auto* edit = _editor_at(row))
            edit->setPlaceholderText(text_of("routing_placeholder_process"));
        if (auto* combo = _combo_at(row)) {
            // Refilled so that the entries are worded anew, with the present tag passed along as
            // the current one.
            _fill_outbound_combo(combo, outbound_of(combo));
            combo->setEnabled(_controls_enabled);
        }
        _set_row_accessible_names(row);
    }
}

}  // namespace brinova
