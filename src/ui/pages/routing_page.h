#pragma once

#include "utils/json_writer.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <utility>
#include <vector>

class QHBoxLayout;
class QTableWidgetItem;

namespace brinova {

struct AdapterInfo;
class ProcessListWorker;

namespace kit {
class BodyLabel;
class CaptionLabel;
class ComboBox;
class ElevatedCardWidget;
class LineEdit;
class PrimaryPushButton;
class PushButton;
class SubtitleLabel;
class TableWidget;
class TitleLabel;
class TransparentPushButton;
}  // namespace kit

// The per-process routing rules: one table row per rule, a process name and the
// outbound channel its TCP connections take in TUN mode. The page emits intent
// and takes data; the main window saves, exports and imports the rules.
//
// A row's rule lives in its two table items; its editor and outbound combo are
// made only for the rows on screen (and a margin), and for a row asked for by
// process_editor/outbound_combo, so loading and showing many rules takes time
// in proportion to their number. At most MAX_ROUTING_RULES rows are kept.
// However many rows, the table is one Tab stop: the arrow keys pick a rule,
// Enter or F2 edit it, Escape returns to the table and Tab leaves it.
class RoutingPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int COL_PROCESS = 0;
    static constexpr int COL_OUTBOUND = 1;
    static constexpr int ROW_HEIGHT = 38;

    explicit RoutingPage(QWidget* parent = nullptr);
    ~RoutingPage() override;

    void refresh_theme();
    // Replaces the aliases offered as "nic_" outbounds: scan records (their
    // alias, else their name) or plain values; every row keeps its choice.
    void set_available_adapters(const ordered_json& adapters);
    void set_available_adapters(const std::vector<AdapterInfo>& adapters);
    void set_controls_enabled(bool enabled);
    // Ends the worker's callbacks and waits for it up to 9 s; runs once.
    void prepare_for_shutdown();
    // The rules as [{"process_name": [name], "outbound": tag}, ...], sorted by
    // key: names trimmed, first row of a key wins, blank and refused names left out.
    ordered_json get_rules() const;
    // Replaces the table with `rules` (items that do not fit are skipped); emits nothing.
    void load_rules(const ordered_json& rules);
    void retranslate_ui();

    static QString _normalize_process_name(const QString& name);

    kit::PrimaryPushButton* add_btn = nullptr;
    kit::PushButton* select_process_btn = nullptr;
    kit::TransparentPushButton* remove_btn = nullptr;
    kit::PushButton* export_btn = nullptr;
    kit::PushButton* import_btn = nullptr;
    kit::TableWidget* tableWidget = nullptr;

    // Read access for tests and the gallery.
    kit::CaptionLabel* rule_count_label() const { return _rule_count; }
    kit::BodyLabel* duplicate_hint() const { return _duplicate_hint; }
    kit::BodyLabel* invalid_name_hint() const { return _invalid_name_hint; }
    kit::BodyLabel* empty_hint() const { return _empty_hint; }
    // The row's editor and combo, made now if the row has none yet.
    kit::LineEdit* process_editor(int row) const;
    kit::ComboBox* outbound_combo(int row) const;

signals:
    void rules_changed();
    void duplicate_detected(const QString& text);
    void export_requested();
    void import_requested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void _on_add_rule();
    void _on_remove_selected();
    void _on_select_process();
    void _on_processes_loaded(const QStringList& processes);
    void _on_processes_failed(const QString& _message);
    void _cleanup_process_worker();

private:
    void _init_ui();
    void _apply_headers();
    void _apply_theme_colors();
    kit::ComboBox* _make_outbound_combo(const QString& current = QStringLiteral("aggregation"));
    void _fill_outbound_combo(kit::ComboBox* combo, const QString& current = QStringLiteral("aggregation"));
    void _refresh_outbound_combos();
    void _insert_row(const QString& process_name = QString(), const QString& outbound = QStringLiteral("aggregation"));
    // Replaces every row with `rows` (name, outbound), in that order.
    void _fill_rows(const std::vector<std::pair<QString, QString>>& rows);
    void _set_row_name(QTableWidgetItem* item, const QString& name);
    QString _row_name(int row) const;
    QString _row_key(int row) const;
    QString _row_outbound(int row) const;
    kit::LineEdit* _editor_at(int row) const;  // the row's editor if it has one
    kit::ComboBox* _combo_at(int row) const;
    void _ensure_row_widgets(int row);
    // Ends a row's widgets: their signals, their filter, their place in the table.
    void _release_row_widgets(int row);
    void _release_all_row_widgets();
    // Makes the widgets of the rows on screen, and drops those far from it
    // once too many rows have them.
    void _materialize_visible_rows();
    void _update_rule_count();
    void _update_add_buttons();
    QSet<QString> _duplicate_process_names() const;
    QSet<QString> _update_duplicate_state();
    void _on_process_text_changed(const QString& _text);
    void _sort_rules();
    int _find_process_row(const QString& process_name) const;
    int _find_key_row(const QString& key) const;
    void _focus_process_row(int row);
    void _restore_process_button();
    void _set_row_accessible_names(int row);
    void _release_process_worker();

    QStringList _available_aliases;
    // The name or outbound item of the row that each live cell widget edits.
    QHash<const QObject*, QTableWidgetItem*> _row_items;
    int _rows_with_widgets = 0;  // at least as many as have them
    bool _controls_enabled = true;
    bool _shutting_down = false;
    bool _sorting_rules = false;
    bool _removing_rows = false;
    QPointer<ProcessListWorker> _process_worker;

    kit::TitleLabel* _title = nullptr;
    kit::BodyLabel* _hint = nullptr;
    kit::ElevatedCardWidget* _toolbar_card = nullptr;
    QHBoxLayout* _toolbar = nullptr;
    kit::CaptionLabel* _backup_label = nullptr;
    kit::SubtitleLabel* _list_title = nullptr;
    kit::CaptionLabel* _rule_count = nullptr;
    kit::BodyLabel* _duplicate_hint = nullptr;
    kit::BodyLabel* _invalid_name_hint = nullptr;
    kit::BodyLabel* _empty_hint = nullptr;
};

}  // namespace brinova
