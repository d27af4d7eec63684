/*
 * Builds the network check page and keeps its two card lists, adapters and results, in step with
 * their layouts. User actions leave as signals, and the answers come back through public calls:
 * rebuild_cards and the checked-state mirrors for adapters, then begin_running, add_result per
 * result and end_running for a check. The constructor creates the permanent widgets once, so the
 * other methods use them without null checks. Cards are the only widgets replaced later, and they
 * are retired through deleteLater, because a replacement may be triggered from a signal emitted
 * here.
 */
#include "ui/pages/tools_page.h"
#include "ui/pages/page_scroll.h"

#include "ui/i18n.h"
#include "ui/kit/check_box.h"
#include "ui/kit/flow_layout.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/progress_ring.h"
#include "ui/kit/push_button.h"
#include "ui/kit/scroll_area.h"
#include "ui/pages/diag_result_card.h"
#include "ui/pages/selectable_nic_card.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QSet>
#include <QVBoxLayout>

namespace brinova {

ToolsPage::ToolsPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("toolsPage"));
    _init_ui();
}

void ToolsPage::_init_ui()
{
    const PageScroll page = make_page_scroll(this, QMargins(36, 28, 36, 28), 8);
    QWidget* content = page.content;
    QVBoxLayout* column = page.column;

    _title = new kit::TitleLabel(brinova::tr(QStringLiteral("tools_title")), content);
    _title->setObjectName(QStringLiteral("toolsTitle"));
    column->addWidget(_title);
    column->addSpacing(20);

    auto* actions = new QHBoxLayout();
    actions->setSpacing(14);
    start_btn = new kit::PrimaryPushButton(kit::FluentIcon::SPEED_HIGH, brinova::tr(QStringLiteral("tools_start")), content);
    connect(start_btn, &QAbstractButton::clicked, this, &ToolsPage::_on_start);
    actions->addWidget(start_btn);
    progress_ring = new kit::IndeterminateProgressRing(content);
    progress_ring->setFixedSize(24, 24);
    progress_ring->setAccessibleName(brinova::tr(QStringLiteral("tools_running")));
    // Hidden until begin_running shows it; end_running hides it again.
    progress_ring->hide();
    actions->addWidget(progress_ring);
    actions->addStretch();
    column->addLayout(actions);
    column->addSpacing(20);

    auto* selection = new QHBoxLayout();
    selection->setSpacing(12);
    _sel_title = new kit::SubtitleLabel(brinova::tr(QStringLiteral("home_adapters_title")), content);
    selection->addWidget(_sel_title);
    selection->addStretch();
    select_all_btn = new kit::PushButton(brinova::tr(QStringLiteral("home_select_all")), content);
    connect(select_all_btn, &QAbstractButton::clicked, this, [this] { _set_all(true); });
    selection->addWidget(select_all_btn);
    deselect_all_btn = new kit::PushButton(brinova::tr(QStringLiteral("home_deselect_all")), content);
    connect(deselect_all_btn, &QAbstractButton::clicked, this, [this] { _set_all(false); });
    selection->addWidget(deselect_all_btn);
    refresh_btn = new kit::TransparentToolButton(kit::FluentIcon::SYNC, content);
    refresh_btn->setToolTip(brinova::tr(QStringLiteral("home_refresh_tip")));
    // An icon-only button: its tip is also its name for assistive tools.
    refresh_btn->setAccessibleName(refresh_btn->toolTip());
    connect(refresh_btn, &QAbstractButton::clicked, this, &ToolsPage::refresh_clicked);
    selection->addWidget(refresh_btn);
    column->addLayout(selection);
    column->addSpacing(4);

    _nic_empty = new kit::BodyLabel(brinova::tr(QStringLiteral("home_no_adapters")), content);
    _nic_empty->setObjectName(QStringLiteral("nicEmptyLabel"));
    _nic_empty->setAlignment(Qt::AlignCenter);
    column->addWidget(_nic_empty);

    _nic_host = new QWidget(content);
    _nic_host->setObjectName(QStringLiteral("nicHost"));
    _nic_host->setStyleSheet(QStringLiteral("background: transparent;"));
    _nic_flow = new kit::FlowLayout(_nic_host, false);
    _nic_flow->setContentsMargins(0, 0, 0, 0);
    _nic_flow->setHorizontalSpacing(16);
    _nic_flow->setVerticalSpacing(16);
    column->addWidget(_nic_host);
    column->addSpacing(8);

    _result_host = new QWidget(content);
    _result_host->setObjectName(QStringLiteral("resultHost"));
    _result_host->setStyleSheet(QStringLiteral("background: transparent;"));
    _result_layout = new QVBoxLayout(_result_host);
    _result_layout->setContentsMargins(0, 8, 0, 8);
    _result_layout->setSpacing(12);
    _empty_label = new kit::BodyLabel(brinova::tr(QStringLiteral("tools_no_result")), _result_host);
    _empty_label->setObjectName(QStringLiteral("resultEmptyLabel"));
    _empty_label->setAlignment(Qt::AlignCenter);
    _result_layout->addWidget(_empty_label);
    // This stretch has to stay the last item of the layout: add_result places cards relative to
    // it.
    _result_layout->addStretch();
    column->addWidget(_result_host);
    column->addStretch();
}

// Replaces the whole card set instead of comparing it with the old one, so pointers from an
// earlier nic_cards() call are stale afterwards. An empty adapter list hides the card host and
// shows the placeholder label.
void ToolsPage::rebuild_cards(const std::vector<AdapterInfo>& adapters, const QStringList& checked_aliases)
{
    for (SelectableNicCard* card : _nic_cards) {
        _nic_flow->removeWidget(card);
        // Deletion waits for the event loop, so the old card is hidden now; otherwise it could
        // still be drawn beside its replacement.
        card->hide();
        card->deleteLater();
    }
    _nic_cards.clear();

    // A set makes each card's lookup independent of the list's length; an alias with no matching
    // adapter has no effect.
    const QSet<QString> checked(checked_aliases.begin(), checked_aliases.end());
    for (const AdapterInfo& adapter : adapters) {
        auto* card = new SelectableNicCard(adapter, _nic_host);
        if (checked.contains(card->alias()))
            card->set_checked(true);
        // A rescan while acceleration runs must not reopen the locked selection.
        card->checkbox->setEnabled(_controls_enabled);
        // Connected only after the initial check state is applied, so restoring the selection
        // cannot come back as a user's change.
        connect(card, &SelectableNicCard::toggled, this, &ToolsPage::adapter_checked);
        _nic_flow->addWidget(card);
        _nic_cards.push_back(card);
    }
    _nic_empty->setVisible(_nic_cards.empty());
    _nic_host->setVisible(!_nic_cards.empty());
    // Cards made now would come last in the window's Tab order: they follow the
    // selection buttons instead, in card order.
    QWidget* previous = refresh_btn;
    // Each step links one pair: with cards A and B the chain becomes refresh_btn, A's check box,
    // B's check box.
    for (SelectableNicCard* card : _nic_cards) {
        QWidget::setTabOrder(previous, card->checkbox);
        previous = card->checkbox;
    }
}

void ToolsPage::set_card_checked(const QString& alias, bool checked)
{
    // An alias without a card is ignored, and a card already in the wanted state is not touched.
    for (SelectableNicCard* card : _nic_cards) {
        if (card->alias() == alias && card->is_checked() != checked)
            card->set_checked(checked);
    }
}

void ToolsPage::set_all_checked(bool checked)
{
    for (SelectableNicCard* card : _nic_cards)
        card->set_checked(checked);
}

void ToolsPage::set_controls_enabled(bool enabled)
{
    // Remembered because rebuild_cards makes new check boxes that never saw this call.
    _controls_enabled = enabled;
    select_all_btn->setEnabled(enabled);
    deselect_all_btn->setEnabled(enabled);
    refresh_btn->setEnabled(enabled);
    for (SelectableNicCard* card : _nic_cards)
        card->checkbox->setEnabled(enabled);
}

// Opens a check: results of the previous one go away at once, while the empty label keeps its
// present visibility until a result arrives or the check ends. The disabled start button also
// serves as the running state that retranslate_ui reads, so disabling it for another reason would
// make it show the running text.
void ToolsPage::begin_running()
{
    start_btn->setEnabled(false);
    progress_ring->show();
    start_btn->setText(brinova::tr(QStringLiteral("tools_running")));
    _clear_results();
}

void ToolsPage::add_result(const DiagnosticResult& result)
{
    _empty_label->hide();
    auto* card = new DiagResultCard(result, _result_host);
    // Inserts just before the closing stretch. With the empty label and the stretch, count is 2
    // and the first card goes to index 1; the next sees 3 and goes to index 2, which keeps arrival
    // order.
    _result_layout->insertWidget(_result_layout->count() - 1, card);
    _result_cards.append(card);
}

void ToolsPage::end_running()
{
    start_btn->setEnabled(true);
    progress_ring->hide();
    start_btn->setText(brinova::tr(QStringLiteral("tools_start")));
    // A check that delivered nothing brings the placeholder back; one result is enough to keep it
    // hidden.
    _empty_label->setVisible(_result_cards.isEmpty());
}

void ToolsPage::retranslate_ui()
{
    _title->setText(brinova::tr(QStringLiteral("tools_title")));
    // The button words the state it is in: idle, or a check running.
    start_btn->setText(brinova::tr(start_btn->isEnabled() ? QStringLiteral("tools_start") : QStringLiteral("tools_running")));
    _sel_title->setText(brinova::tr(QStringLiteral("home_adapters_title")));
    select_all_btn->setText(brinova::tr(QStringLiteral("home_select_all")));
    deselect_all_btn->setText(brinova::tr(QStringLiteral("home_deselect_all")));
    refresh_btn->setToolTip(brinova::tr(QStringLiteral("home_refresh_tip")));
    refresh_btn->setAccessibleName(refresh_btn->toolTip());
    progress_ring->setAccessibleName(brinova::tr(QStringLiteral("tools_running")));
    _nic_empty->setText(brinova::tr(QStringLiteral("home_no_adapters")));
    _empty_label->setText(brinova::tr(QStringLiteral("tools_no_result")));
    // Cards already shown follow the switch too.
    for (SelectableNicCard* card : _nic_cards)
        card->retranslate_ui();
    for (DiagResultCard* card : _result_cards)
        card->retranslate_ui();
}

// Only forwards the click. The button stays enabled until begin_running is called, so the receiver
// decides whether a check really begins.
void ToolsPage::_on_start()
{
    emit start_clicked();
}

// Unlike set_all_checked, this is the user's own action, so each card that changes is announced.
// With A checked and B and C unchecked, _set_all(true) emits for B and C only.
void ToolsPage::_set_all(bool checked)
{
    // Copied: a slot of adapter_checked may rebuild the cards.
    const std::vector<SelectableNicCard*> cards = _nic_cards;
    // If a slot rebuilds the cards midway, the copied pointers stay usable because deleteLater
    // frees the old cards only after control returns to the event loop. The loop then finishes
    // over the old cards and still reports their aliases.
    for (SelectableNicCard* card : cards) {
        if (card->is_checked() == checked)
            continue;
        // The card is updated before the signal, so a slot that reads it or mirrors the same value
        // back finds nothing left to change.
        card->set_checked(checked);
        emit adapter_checked(card->alias(), checked);
    }
}

// Takes out the cards only; the empty label and the stretch remain, so the next add_result again
// starts from a count of 2.
void ToolsPage::_clear_results()
{
    for (DiagResultCard* card : _result_cards) {
        _result_layout->removeWidget(card);
        card->hide();
        card->deleteLater();
    }
    _result_cards.clear();
}

}  // namespace brinova
