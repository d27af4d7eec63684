/*
 * A modal picker over a fixed list of names. Each change of the search text rebuilds the visible
 * list from the full one, and the current row is what counts as chosen. OK goes through validate,
 * a double click accepts at once, and both store the name so that it can still be read when the
 * list has no current row.
 */
#include "ui/pages/process_select_dialog.h"

#include "ui/i18n.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/push_button.h"
#include "ui/kit/table_widget.h"
#include "ui/popup_material.h"

#include <QFrame>
#include <QListWidgetItem>
#include <QVBoxLayout>

namespace brinova {

ProcessSelectDialog::ProcessSelectDialog(const QStringList& processes, QWidget* parent)
    : kit::MessageBoxBase(parent), _all_processes(processes)
{
    apply_mica_popup(this);
    widget->setFixedWidth(520);

    _title = new kit::SubtitleLabel(brinova::tr(QStringLiteral("routing_process_dialog_title")), widget);
    search_edit = new kit::SearchLineEdit(widget);
    search_edit->setPlaceholderText(brinova::tr(QStringLiteral("routing_process_search_placeholder")));
    search_edit->setAccessibleName(search_edit->placeholderText());
    process_list = new kit::ListWidget(widget);
    process_list->setMinimumHeight(360);
    process_list->setAccessibleName(_title->text());
    _empty_label = new kit::BodyLabel(brinova::tr(QStringLiteral("routing_process_empty")), widget);
    _empty_label->setAlignment(Qt::AlignCenter);

    viewLayout->addWidget(_title);
    viewLayout->addWidget(search_edit);
    viewLayout->addWidget(process_list);
    viewLayout->addWidget(_empty_label);

    yesButton->setText(brinova::tr(QStringLiteral("routing_dialog_ok")));
    cancelButton->setText(brinova::tr(QStringLiteral("routing_dialog_cancel")));

    connect(search_edit, &QLineEdit::textChanged, this, &ProcessSelectDialog::_filter_processes);
    connect(process_list, &QListWidget::itemDoubleClicked, this, &ProcessSelectDialog::_on_item_double_clicked);
    // The first fill: an empty keyword matches every name.
    _filter_processes(QString());
}

void ProcessSelectDialog::_filter_processes(const QString& keyword)
{
    // Both sides are lowered, so " APP " becomes "app" and finds "MyApp.exe".
    const QString needle = keyword.trimmed().toLower();
    process_list->clear();
    QStringList matches;
    for (const QString& name : _all_processes)
        if (needle.isEmpty() || name.toLower().contains(needle))
            matches.append(name);
    process_list->addItems(matches);
    const bool any = !matches.isEmpty();
    process_list->setVisible(any);
    _empty_label->setVisible(!any);
    // The top match is made current, so typing and pressing OK is enough without a click in the
    // list.
    if (any)
        process_list->setCurrentRow(0);
}

void ProcessSelectDialog::_on_item_double_clicked(QListWidgetItem* item)
{
    _selected_process = item->text().trimmed();
    // The picked row is the current one however the double click arrived.
    process_list->setCurrentItem(item);
    accept();
}

QString ProcessSelectDialog::selected_process() const
{
    // A search without matches leaves no current row; the stored name answers then, and it is
    // empty until something has been picked.
    if (const QListWidgetItem* item = process_list->currentItem())
        return item->text().trimmed();
    return _selected_process;
}

bool ProcessSelectDialog::validate()
{
    // Stored before the check, so the name outlives the list's current row; an empty one refuses
    // OK.
    _selected_process = selected_process();
    return !_selected_process.isEmpty();
}

}  // namespace brinova
