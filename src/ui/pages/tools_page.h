#pragma once

#include "utils/diagnostic_runner.h"
#include "utils/network_utils.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

class QVBoxLayout;

namespace brinova {

namespace kit {
class BodyLabel;
class FlowLayout;
class IndeterminateProgressRing;
class PrimaryPushButton;
class PushButton;
class SubtitleLabel;
class TitleLabel;
class TransparentToolButton;
}  // namespace kit

class DiagResultCard;
class SelectableNicCard;

// The network check page: the user picks adapters and starts a check here, and
// reads one result card per adapter. It keeps no selection of its own; the main
// window mirrors its set of checked aliases onto the page and hands it results.
class ToolsPage : public QWidget {
    Q_OBJECT
public:
    explicit ToolsPage(QWidget* parent = nullptr);

    // One card per record, in the given order, checked when its alias is in
    // `checked_aliases`. Emits nothing; result cards stay.
    void rebuild_cards(const std::vector<AdapterInfo>& adapters, const QStringList& checked_aliases = {});
    // Silent mirrors of a selection change made elsewhere.
    void set_card_checked(const QString& alias, bool checked);
    void set_all_checked(bool checked);
    // Locks (false) or unlocks the selection while acceleration runs; cards made
    // by a later rebuild_cards take the same state. The start button stays usable.
    void set_controls_enabled(bool enabled);

    void begin_running();
    void add_result(const DiagnosticResult& result);
    void end_running();
    void retranslate_ui();

    // The adapter cards in card order, and the result cards in arrival order.
    const std::vector<SelectableNicCard*>& nic_cards() const { return _nic_cards; }
    const QList<DiagResultCard*>& result_cards() const { return _result_cards; }

    kit::PrimaryPushButton* start_btn = nullptr;
    kit::IndeterminateProgressRing* progress_ring = nullptr;
    kit::PushButton* select_all_btn = nullptr;
    kit::PushButton* deselect_all_btn = nullptr;
    kit::TransparentToolButton* refresh_btn = nullptr;

signals:
    void start_clicked();
    void adapter_checked(const QString& alias, bool checked);
    void refresh_clicked();

private:
    void _init_ui();
    void _on_start();
    void _set_all(bool checked);
    void _clear_results();

    // Cards in the order made. Aliases are expected to be distinct; should two
    // records share one, both cards follow every change made to that alias.
    std::vector<SelectableNicCard*> _nic_cards;
    QList<DiagResultCard*> _result_cards;
    bool _controls_enabled = true;

    kit::TitleLabel* _title = nullptr;
    kit::SubtitleLabel* _sel_title = nullptr;
    QWidget* _nic_host = nullptr;
    kit::FlowLayout* _nic_flow = nullptr;
    kit::BodyLabel* _nic_empty = nullptr;
    QWidget* _result_host = nullptr;
    QVBoxLayout* _result_layout = nullptr;
    kit::BodyLabel* _empty_label = nullptr;
};

}  // namespace brinova
