#pragma once

#include "ui/kit/mask_dialog.h"

#include <QStringList>

class QListWidgetItem;

namespace brinova {

namespace kit {
class BodyLabel;
class ListWidget;
class SearchLineEdit;
class SubtitleLabel;
}  // namespace kit

// Lets the user pick one running program by its executable name, with a live
// search over the names. Built for one list and run once with exec(); after an
// accepted run, selected_process() holds the choice. OK needs a current name.
class ProcessSelectDialog : public kit::MessageBoxBase {
    Q_OBJECT
public:
    explicit ProcessSelectDialog(const QStringList& processes, QWidget* parent = nullptr);

    // The current row's name, trimmed; else the last name stored by OK or a double click.
    QString selected_process() const;
    bool validate() override;

    kit::SearchLineEdit* search_edit;
    kit::ListWidget* process_list;
    kit::BodyLabel* empty_label() const { return _empty_label; }

private:
    void _filter_processes(const QString& keyword);
    void _on_item_double_clicked(QListWidgetItem* item);

    const QStringList _all_processes;
    QString _selected_process;
    kit::SubtitleLabel* _title;
    kit::BodyLabel* _empty_label;
};

}  // namespace brinova
