#include "ui/pages/routing_page.h"

#include "ui/i18n.h"
#include "ui/kit/card_widget.h"
#include "ui/kit/combo_box.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/push_button.h"
#include "ui/kit/table_widget.h"
#include "ui/kit/theme.h"
#include "ui/pages/process_select_dialog.h"
#include "ui/pages/routing_rule_row.h"
#include "ui/pages/toolbar_card.h"
#include "utils/network_utils.h"
#include "utils/process_list_worker.h"
#include "utils/routing_backup.h"

#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QVBoxLayout>

#include <algorithm>

namespace brinova {

namespace {

const QString kAggregation = QStringLiteral("aggregation");

QString text_of(const char* key) { return brinova::tr(QString::fromLatin1(key)); }

// A combo's tag; an entry without data counts as aggregation.
QString outbound_of(const kit::ComboBox* combo)
{
    const QString data = combo->currentData().toString();
    return data.isEmpty() ? kAggregation : data;
}

}  // namespace

RoutingPage::RoutingPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("routingPage"));
    _init_ui();
}

RoutingPage::~RoutingPage()
{
    // A list still being read must not take the page down with it.
    if (_process_worker && _process_worker->isRunning())
        _release_process_worker();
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
    _apply_theme_colors();

    tableWidget = new kit::TableWidget(this);
    tableWidget->setBorderVisible(true);
    tableWidget->setBorderRadius(8);
    tableWidget->setWordWrap(false);
    tableWidget->setColumnCount(2);
    tableWidget->setRowCount(0);
    tableWidget->setMinimumHeight(260);
    tableWidget->verticalHeader()->hide();
    tableWidget->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    tableWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableWidget->setMouseTracking(false);
    tableWidget->viewport()->setMouseTracking(false);
    // The cells' editors and choices are the Tab stops; the table is none itself.
    tableWidget->setFocusPolicy(Qt::NoFocus);
    _apply_headers();
    tableWidget->horizontalHeader()->setSectionResizeMode(COL_PROCESS, QHeaderView::Stretch);
    tableWidget->horizontalHeader()->setSectionResizeMode(COL_OUTBOUND, QHeaderView::Stretch);
    root->addWidget(tableWidget, 1);

    // An empty table says how to begin.
    _empty_hint = new kit::BodyLabel(text_of("routing_empty"), tableWidget->viewport());
    _empty_hint->setAlignment(Qt::AlignCenter);
    _empty_hint->setWordWrap(true);
    auto* empty_layout = new QVBoxLayout(tableWidget->viewport());
    empty_layout->addWidget(_empty_hint, 0, Qt::AlignCenter);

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

void RoutingPage::set_available_adapters(const ordered_json& adapters)
{
    _available_aliases = adapter_aliases(adapters);
    _refresh_outbound_combos();
}

void RoutingPage::set_available_adapters(const std::vector<AdapterInfo>& adapters)
{
    ordered_json records = ordered_json::array();
    for (const AdapterInfo& a : adapters)
        records.push_back(a.to_json());
    set_available_adapters(records);
}

kit::ComboBox* RoutingPage::_make_outbound_combo(const QString& current)
{
    auto* combo = new kit::ComboBox(tableWidget);
    _fill_outbound_combo(combo, current);
    connect(combo, &QComboBox::currentIndexChanged, this, [this](int) { emit rules_changed(); });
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
        auto* combo = outbound_combo(row);
        if (!combo)
            continue;
        _fill_outbound_combo(combo, outbound_of(combo));
        combo->setEnabled(_controls_enabled);
    }
}

kit::LineEdit* RoutingPage::process_editor(int row) const
{
    return qobject_cast<kit::LineEdit*>(tableWidget->cellWidget(row, COL_PROCESS));
}

kit::ComboBox* RoutingPage::outbound_combo(int row) const
{
    return qobject_cast<kit::ComboBox*>(tableWidget->cellWidget(row, COL_OUTBOUND));
}

void RoutingPage::_set_row_accessible_names(int row)
{
    if (auto* edit = process_editor(row))
        edit->setAccessibleName(text_of("routing_col_process"));
    if (auto* combo = outbound_combo(row))
        combo->setAccessibleName(text_of("routing_col_nic"));
}

void RoutingPage::_insert_row(const QString& process_name, const QString& outbound)
{
    const int row = tableWidget->rowCount();
    tableWidget->insertRow(row);
    tableWidget->setRowHeight(row, ROW_HEIGHT);

    auto* edit = new kit::LineEdit(tableWidget);
    edit->setPlaceholderText(text_of("routing_placeholder_process"));
    edit->setText(process_name);
    // Connected after the text is set, so building a row emits nothing.
    connect(edit, &QLineEdit::textChanged, this, &RoutingPage::_on_process_text_changed);
    connect(edit, &QLineEdit::editingFinished, this, &RoutingPage::_sort_rules);
    edit->installEventFilter(this);
    edit->setEnabled(_controls_enabled);
    tableWidget->setCellWidget(row, COL_PROCESS, edit);

    auto* combo = _make_outbound_combo(outbound);
    tableWidget->setCellWidget(row, COL_OUTBOUND, combo);
    _set_row_accessible_names(row);
    // Rows are made after the toolbar: Tab goes on from the row above (or the
    // toolbar's last button) to this row's name, then its outbound.
    QWidget* above = row > 0 ? tableWidget->cellWidget(row - 1, COL_OUTBOUND) : static_cast<QWidget*>(import_btn);
    QWidget::setTabOrder(above ? above : import_btn, edit);
    QWidget::setTabOrder(edit, combo);

    _update_duplicate_state();
    _update_rule_count();
}

void RoutingPage::_update_rule_count()
{
    _rule_count->setText(brinova::tr(QStringLiteral("routing_rule_count"), {{QStringLiteral("count"), tableWidget->rowCount()}}));
    _empty_hint->setVisible(tableWidget->rowCount() == 0);
}

bool RoutingPage::eventFilter(QObject* watched, QEvent* event)
{
    if (_shutting_down)
        return QWidget::eventFilter(watched, event);
    const bool press = event->type() == QEvent::MouseButtonPress;
    // The keyboard's focus on a row's control selects the row as a click does, so
    // "Remove Selected" works from the keyboard too. It leaves the table's current
    // cell alone: moving it would hand the focus to that cell's editor.
    const bool keyboard_focus = event->type() == QEvent::FocusIn &&
                                static_cast<QFocusEvent*>(event)->reason() != Qt::MouseFocusReason;
    if (press || keyboard_focus) {
        for (int row = 0; row < tableWidget->rowCount(); ++row) {
            if (tableWidget->cellWidget(row, COL_PROCESS) == watched || tableWidget->cellWidget(row, COL_OUTBOUND) == watched) {
                if (press)
                    tableWidget->selectRow(row);
                else
                    tableWidget->selectionModel()->select(tableWidget->model()->index(row, COL_PROCESS),
                                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
                break;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

QString RoutingPage::_normalize_process_name(const QString& name)
{
    return process_name_key(name);
}

std::vector<std::pair<int, kit::LineEdit*>> RoutingPage::_process_edits() const
{
    std::vector<std::pair<int, kit::LineEdit*>> edits;
    const int rows = tableWidget->rowCount();
    for (int row = 0; row < rows; ++row)
        if (auto* edit = process_editor(row))
            edits.emplace_back(row, edit);
    return edits;
}

QSet<QString> RoutingPage::_duplicate_process_names() const
{
    QHash<QString, int> counts;
    for (const auto& [row, edit] : _process_edits()) {
        const QString key = _normalize_process_name(edit->text());
        if (!key.isEmpty())
            ++counts[key];
    }
    QSet<QString> duplicates;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > 1)
            duplicates.insert(it.key());
    return duplicates;
}

QSet<QString> RoutingPage::_update_duplicate_state()
{
    const QSet<QString> duplicates = _duplicate_process_names();
    QStringList shown;
    QSet<QString> listed;
    QStringList refusals;
    for (const auto& [row, edit] : _process_edits()) {
        const QString text = edit->text();
        const QString key = _normalize_process_name(text);
        const bool duplicate = !key.isEmpty() && duplicates.contains(key);
        // A blank row is simply not a rule yet; a name no rule may carry is refused.
        const bool refused = !key.isEmpty() && !process_name_allowed(text);
        edit->setError(duplicate || refused);
        if (duplicate && !listed.contains(key)) {
            listed.insert(key);
            shown.append(trimmed_process_name(text));
        }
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

void RoutingPage::_on_process_text_changed(const QString&)
{
    if (_shutting_down)
        return;
    _update_duplicate_state();
    emit rules_changed();
}

void RoutingPage::_sort_rules()
{
    if (_shutting_down || _sorting_rules || tableWidget->rowCount() < 2)
        return;

    struct Entry {
        int old_row;
        QString name;
        QString outbound;
        QString key;
    };
    QSet<int> selected_rows;
    for (const QModelIndex& index : tableWidget->selectionModel()->selectedIndexes())
        selected_rows.insert(index.row());
    std::vector<Entry> snapshot;
    QSet<QString> selected_keys;
    QString focused_key;
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
        auto* edit = process_editor(row);
        auto* combo = outbound_combo(row);
        if (!edit || !combo)
            continue;
        Entry e{row, trimmed_process_name(edit->text()), outbound_of(combo), _normalize_process_name(edit->text())};
        if (selected_rows.contains(row))
            selected_keys.insert(e.key);
        if (edit->hasFocus())
            focused_key = e.key;
        snapshot.push_back(std::move(e));
    }

    std::vector<Entry> sorted = snapshot;
    // Stable on the old row order, which the snapshot already follows.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
        if (a.key.isEmpty() != b.key.isEmpty())
            return !a.key.isEmpty();
        return code_point_less(a.key, b.key);
    });
    const bool unchanged = std::equal(sorted.cbegin(), sorted.cend(), snapshot.cbegin(),
                                      [](const Entry& a, const Entry& b) { return a.old_row == b.old_row; });
    if (unchanged)
        return;

    _sorting_rules = true;
    tableWidget->setUpdatesEnabled(false);
    try {
        tableWidget->setRowCount(0);
        for (const Entry& e : sorted)
            _insert_row(e.name, e.outbound);
    } catch (...) {
        tableWidget->setUpdatesEnabled(true);
        _sorting_rules = false;
        throw;
    }
    tableWidget->setUpdatesEnabled(true);
    _sorting_rules = false;

    // Every selected rule is selected again (added to the selection, not
    // replacing it), unless the focused rule ends the walk first.
    for (const auto& [row, edit] : _process_edits()) {
        const QString key = _normalize_process_name(edit->text());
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
    const QString target = _normalize_process_name(process_name);
    if (target.isEmpty())
        return -1;
    for (const auto& [row, edit] : _process_edits())
        if (_normalize_process_name(edit->text()) == target)
            return row;
    return -1;
}

void RoutingPage::_focus_process_row(int row)
{
    if (row < 0)
        return;
    tableWidget->selectRow(row);
    auto* edit = process_editor(row);
    if (!edit)
        return;
    edit->setFocus();
    edit->setCursorPosition(int(edit->text().size()));
}

void RoutingPage::_on_add_rule()
{
    _insert_row(QString(), kAggregation);
    emit rules_changed();
}

void RoutingPage::_on_remove_selected()
{
    QSet<int> rows;
    for (const QModelIndex& index : tableWidget->selectionModel()->selectedIndexes())
        rows.insert(index.row());
    if (rows.isEmpty() && tableWidget->rowCount() > 0)
        rows.insert(tableWidget->rowCount() - 1);
    if (rows.isEmpty())
        return;
    QList<int> ordered(rows.begin(), rows.end());
    std::sort(ordered.begin(), ordered.end(), std::greater<int>());
    for (int row : ordered)
        tableWidget->removeRow(row);
    _update_duplicate_state();
    _update_rule_count();
    emit rules_changed();
}

void RoutingPage::_on_select_process()
{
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
    QPointer<ProcessSelectDialog> dialog = new ProcessSelectDialog(processes, this);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    const QString name = dialog ? dialog->selected_process() : QString();
    if (dialog)
        dialog->deleteLater();
    if (!accepted || name.isEmpty())
        return;

    if (const int row = _find_process_row(name); row >= 0) {
        _focus_process_row(row);
        emit duplicate_detected(brinova::tr(QStringLiteral("routing_duplicate_process"), {{QStringLiteral("name"), name}}));
        return;
    }
    _insert_row(name, kAggregation);
    _sort_rules();
    emit rules_changed();
}

void RoutingPage::_on_processes_failed(const QString&)
{
    _restore_process_button();
    QPointer<ProcessSelectDialog> dialog = new ProcessSelectDialog(QStringList(), this);
    dialog->exec();
    if (dialog)
        dialog->deleteLater();
}

void RoutingPage::_cleanup_process_worker()
{
    if (_shutting_down)
        return;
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
    select_process_btn->setEnabled(_controls_enabled);
}

void RoutingPage::set_controls_enabled(bool enabled)
{
    _controls_enabled = enabled;
    for (QWidget* w : std::initializer_list<QWidget*>{add_btn, select_process_btn, remove_btn, export_btn, import_btn, tableWidget})
        w->setEnabled(enabled);
    for (int row = 0; row < tableWidget->rowCount(); ++row)
        for (int column : {COL_PROCESS, COL_OUTBOUND})
            if (QWidget* w = tableWidget->cellWidget(row, column))
                w->setEnabled(enabled);
}

void RoutingPage::_release_process_worker()
{
    ProcessListWorker* worker = _process_worker;
    disconnect(worker, nullptr, this, nullptr);
    // Never destroyed while its thread runs: it leaves the page and goes on its own end.
    worker->setParent(nullptr);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    _process_worker = nullptr;
}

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
    disconnect(_process_worker, &ProcessListWorker::result_ready, this, &RoutingPage::_on_processes_loaded);
    disconnect(_process_worker, &ProcessListWorker::failed, this, &RoutingPage::_on_processes_failed);
    disconnect(_process_worker, &QThread::finished, this, &RoutingPage::_cleanup_process_worker);
    if (_process_worker->isRunning() && !_process_worker->wait(9000))
        _release_process_worker();
}

ordered_json RoutingPage::get_rules() const
{
    std::vector<std::pair<QString, ordered_json>> rules;
    QSet<QString> taken;
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
        const auto* edit = process_editor(row);
        const auto* combo = outbound_combo(row);
        if (!edit || !combo)
            continue;
        const QString name = trimmed_process_name(edit->text());
        // A name the backup import would refuse never leaves the page.
        if (name.isEmpty() || !process_name_allowed(name))
            continue;
        const QString key = _normalize_process_name(name);
        if (taken.contains(key))
            continue;
        taken.insert(key);
        ordered_json rule;
        rule["process_name"] = ordered_json::array({name.toStdString()});
        rule["outbound"] = outbound_of(combo).toStdString();
        rules.emplace_back(key, std::move(rule));
    }
    std::sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return code_point_less(a.first, b.first); });
    ordered_json out = ordered_json::array();
    for (auto& [key, rule] : rules)
        out.push_back(std::move(rule));
    return out;
}

void RoutingPage::load_rules(const ordered_json& rules)
{
    tableWidget->setRowCount(0);
    struct Pair {
        QString name;
        QString outbound;
        QString key;
    };
    std::vector<Pair> pairs;
    if (rules.is_array()) {
        for (const ordered_json& item : rules) {
            if (!item.is_object())
                continue;
            QString name;
            if (const auto pn = item.find("process_name"); pn != item.end()) {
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
            QString outbound = kAggregation;
            if (const auto ob = item.find("outbound"); ob != item.end())
                outbound = json_text(*ob);
            pairs.push_back({name, outbound, _normalize_process_name(name)});
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return code_point_less(a.key, b.key); });
    for (const Pair& p : pairs)
        _insert_row(p.name, p.outbound);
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
    _update_rule_count();
    _update_duplicate_state();
    _apply_headers();
    for (int row = 0; row < tableWidget->rowCount(); ++row) {
        if (auto* edit = process_editor(row))
            edit->setPlaceholderText(text_of("routing_placeholder_process"));
        if (auto* combo = outbound_combo(row)) {
            _fill_outbound_combo(combo, outbound_of(combo));
            combo->setEnabled(_controls_enabled);
        }
        _set_row_accessible_names(row);
    }
}

}  // namespace brinova
