#pragma once

#include <QString>
#include <QWidget>

#include <vector>

class QHBoxLayout;
class QShowEvent;
class QTimer;

namespace brinova {

namespace kit {
class BodyLabel;
class PushButton;
class TableWidget;
class TitleLabel;
}  // namespace kit

// The per-adapter blocked-domain list of the tracker: one row per adapter and
// domain with its time left, a remove button per row, clear-all and refresh.
// It keeps no list of its own: every reload reads the process-wide tracker and
// every edit goes to the tracker and its file at once. The list may hold the
// tracker's whole 100,000 pairs: rows have cell widgets only while on screen.
class BlockedDomainsPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int COL_NIC = 0;
    static constexpr int COL_DOMAIN = 1;
    static constexpr int COL_ACTION = 2;
    static constexpr int ROW_HEIGHT = 40;
    static constexpr int AUTO_REFRESH_MS = 3000;

    explicit BlockedDomainsPage(QWidget* parent = nullptr);

    // Reloads the table from the tracker; also the refresh button's slot.
    void _load_data();
    // false locks the buttons and the table and reloads every 3 s while shown;
    // true unlocks, stops that reload and reloads once.
    void set_controls_enabled(bool enabled);
    void retranslate_ui();
    void refresh_theme();

    // The status shown after a domain: permanent, whole minutes left from 60 s
    // on, else seconds left.
    static QString status_text(bool use_expiry, int remaining_seconds);

    kit::TitleLabel* _title = nullptr;
    kit::BodyLabel* _hint = nullptr;
    QHBoxLayout* _toolbar = nullptr;
    kit::PushButton* _clear_all_btn = nullptr;
    kit::PushButton* _refresh_btn = nullptr;
    kit::BodyLabel* _empty_hint = nullptr;
    kit::TableWidget* tableWidget = nullptr;
    QTimer* _auto_refresh_timer = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        QString nic;
        QString domain;
    };

    void _init_ui();
    void _apply_headers();
    void _apply_theme_colors();
    // The text shown for a row: the domain and its time left, as of now.
    QString _row_text(const Entry& entry) const;
    // Gives the rows near the screen their widgets and takes them from rows
    // far from it.
    void _materialize_visible_rows();
    void _add_row_widgets(int row);
    void _release_row_widgets(int row);
    void _on_remove_domain(const QString& nic_name, const QString& domain);
    void _on_clear_all();
    void _on_auto_refresh();

    std::vector<Entry> _entries;     // one per table row, in the tracker's order
    std::vector<int> _rows_with_widgets;
    bool _use_expiry = true;
};

}  // namespace brinova
