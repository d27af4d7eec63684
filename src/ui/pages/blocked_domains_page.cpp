/*
 * Shows the pairs of adapter and domain held by the tracker as table rows, and removes them again.
 * A load flattens the tracker's listing into _entries, where the index is the table row, and
 * compares it with the former list: a changed list rebuilds the table, an equal one just rewords
 * the rows that have widgets. Cell widgets follow the viewport, so loading, scrolling and resizing
 * lead to the same step that gives and takes them. The remove and clear-all buttons change the
 * tracker, save it and load again, so the table shows what the tracker then holds. While the
 * controls are locked, a timer repeats the load as long as the page is visible.
 */
#include "ui/pages/blocked_domains_page.h"

#include "ui/i18n.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/push_button.h"
#include "ui/kit/table_widget.h"
#include "utils/blocked_domain_tracker.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>
#include <QPainter>
#include <QStyle>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace brinova {

namespace {
constexpr int kNicColumnWidth = 180;
// A lower bound: _apply_headers() widens the column when the translated button needs more.
constexpr int kActionColumnWidth = 120;
// Rows given widgets around those on screen, and how many a table not yet
// laid out is taken to show.
constexpr int kMarginRows = 4;
constexpr int kRowsBeforeLayout = 32;

// A cell label that shortens a text too long for its column with "…" instead
// of cutting it off; the full text is its tool tip.
class CellLabel : public kit::BodyLabel {
public:
    // The base label keeps the whole text and only the painting shortens it. So text() can be
    // compared with a fresh row text in _load_data(), whatever the column's width.
    CellLabel(const QString& text, Qt::TextElideMode mode) : kit::BodyLabel(text), _mode(mode)
    {
        setToolTip(text);
        setMinimumWidth(0);
    }
    // Without the zero width, a long domain would ask for its full length as the label's minimum.
    // The height stays the base label's.
    QSize minimumSizeHint() const override { return QSize(0, kit::BodyLabel::minimumSizeHint().height()); }

protected:
    // Replaces the base label's painting. The cut is worked out at each paint from the current
    // width, so a resized column needs no further handling; passing isEnabled() lets the style dim
    // the text while the table is locked.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect area = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), _mode, area.width());
        style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                              foregroundRole());
    }

private:
    Qt::TextElideMode _mode;
};
}  // namespace

// _init_ui() comes first because _load_data() writes to the table and the empty hint. The timer is
// set up but not started here; set_controls_enabled(false) starts it.
BlockedDomainsPage::BlockedDomainsPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("blockedDomainsPage"));
    _init_ui();
    _auto_refresh_timer = new QTimer(this);
    _auto_refresh_timer->setInterval(AUTO_REFRESH_MS);
    connect(_auto_refresh_timer, &QTimer::timeout, this, [this] { _on_auto_refresh(); });
    _load_data();
}

void BlockedDomainsPage::_init_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    _title = new kit::TitleLabel(brinova::tr(QStringLiteral("blocked_title")), this);
    _hint = new kit::BodyLabel(brinova::tr(QStringLiteral("blocked_hint")), this);
    _hint->setWordWrap(true);
    layout->addWidget(_title);
    layout->addWidget(_hint);

    _toolbar = new QHBoxLayout();
    _toolbar->setSpacing(12);
    _clear_all_btn = new kit::PushButton(kit::FluentIcon::DELETE, brinova::tr(QStringLiteral("blocked_clear_all")), this);
    _refresh_btn = new kit::PushButton(kit::FluentIcon::SYNC, brinova::tr(QStringLiteral("blocked_refresh")), this);
    connect(_clear_all_btn, &QPushButton::clicked, this, [this] { _on_clear_all(); });
    connect(_refresh_btn, &QPushButton::clicked, this, [this] { _load_data(); });
    _toolbar->addWidget(_clear_all_btn);
    _toolbar->addWidget(_refresh_btn);
    _toolbar->addStretch(1);
    layout->addLayout(_toolbar);

    _empty_hint = new kit::BodyLabel(brinova::tr(QStringLiteral("blocked_no_data")), this);
    _empty_hint->setAlignment(Qt::AlignCenter);
    // A long empty-state text wraps rather than widening the window.
    _empty_hint->setWordWrap(true);
    _apply_theme_colors();

    tableWidget = new kit::TableWidget(this);
    tableWidget->setBorderVisible(true);
    tableWidget->setBorderRadius(8);
    tableWidget->setWordWrap(false);
    tableWidget->setColumnCount(3);
    tableWidget->setRowCount(0);
    tableWidget->verticalHeader()->hide();
    tableWidget->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    tableWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Sorting would move table rows away from their index in _entries, which the row functions
    // rely on.
    tableWidget->setSortingEnabled(false);
    QHeaderView* header = tableWidget->horizontalHeader();
    header->setSectionResizeMode(COL_NIC, QHeaderView::Fixed);
    header->setSectionResizeMode(COL_DOMAIN, QHeaderView::Stretch);
    header->setSectionResizeMode(COL_ACTION, QHeaderView::Fixed);
    tableWidget->setColumnWidth(COL_NIC, kNicColumnWidth);
    // A larger viewport uncovers rows without any scrolling, so its resize events are watched in
    // eventFilter() beside the scroll bar below.
    tableWidget->viewport()->installEventFilter(this);
    connect(tableWidget->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _materialize_visible_rows(); });
    // Needs the column count set above, as the labels and the width of the action column go to
    // existing columns.
    _apply_headers();

    layout->addWidget(_empty_hint, 1);
    layout->addWidget(tableWidget, 1);
    tableWidget->hide();
}

// Runs at construction and after a language change. The labels are set before the accessible text,
// because setting them creates the header item that the text is stored in.
void BlockedDomainsPage::_apply_headers()
{
    tableWidget->setAccessibleName(brinova::tr(QStringLiteral("blocked_title")));
    tableWidget->setHorizontalHeaderLabels({brinova::tr(QStringLiteral("blocked_nic_label")),
                                            brinova::tr(QStringLiteral("routing_col_target")), QString()});
    // The action column has no visible heading; a screen reader still hears one.
    if (QTableWidgetItem* item = tableWidget->horizontalHeaderItem(COL_ACTION))
        item->setData(Qt::AccessibleTextRole, brinova::tr(QStringLiteral("blocked_delete_domain")));
    // The remove button's text must fit in every language ("Remove this
    // domain" needs more than the column's usual width).
    kit::TransparentPushButton sample(kit::FluentIcon::CLOSE, brinova::tr(QStringLiteral("blocked_delete_domain")));
    // The 8 is the left and right margin of 4 that _add_row_widgets() puts around the button. A
    // button 100 wide gives 108, so the column stays at 120; one of 150 widens it to 158.
    tableWidget->setColumnWidth(COL_ACTION, std::max(kActionColumnWidth, sample.sizeHint().width() + 8));
}

void BlockedDomainsPage::_apply_theme_colors()
{
    _empty_hint->setTextColor(QColor(QStringLiteral("#737373")), QColor(QStringLiteral("#b3b3b3")));
    _empty_hint->setContentsMargins(0, 60, 0, 60);
}

QString BlockedDomainsPage::status_text(bool use_expiry, int remaining_seconds)
{
    if (!use_expiry)
        return brinova::tr(QStringLiteral("blocked_permanent"));
    // The division drops the remainder: 60 to 119 seconds read as 1 minute, and 59 falls through
    // to the seconds text.
    if (remaining_seconds >= 60)
        return brinova::tr(QStringLiteral("blocked_expire_min"), {{QStringLiteral("min"), remaining_seconds / 60}});
    return brinova::tr(QStringLiteral("blocked_expire_sec"), {{QStringLiteral("sec"), remaining_seconds}});
}

// Reads the tracker afresh and compares before touching the table, so a repeated load of an
// unchanged list costs neither the scroll position nor the selection.
void BlockedDomainsPage::_load_data()
{
    BlockedDomainTracker& tracker = get_tracker();
    const BlockedDomainListing listing = tracker.all_blocked();
    // Kept for _row_text(), which is also called later, when scrolling makes new rows between two
    // loads.
    _use_expiry = tracker.use_expiry();
    std::vector<Entry> entries;
    for (const auto& [nic, domains] : listing) {
        const QString qnic = QString::fromStdString(nic);
        for (const std::string& domain : domains)
            entries.push_back({qnic, QString::fromStdString(domain)});
    }
    // Order counts as well as content: the same pairs in another order are a changed list, since
    // each index must match its table row.
    const bool same_rows = entries.size() == _entries.size() &&
                           std::equal(entries.begin(), entries.end(), _entries.begin(), [](const Entry& a, const Entry& b) {
                               return a.domain == b.domain && a.nic == b.nic;
                           });
    // The widgets go first, while the numbers in _rows_with_widgets still mean rows of the old
    // list. The selection is dropped because the same row number may now stand for another pair.
    if (!same_rows) {
        for (const int row : _rows_with_widgets)
            _release_row_widgets(row);
        _rows_with_widgets.clear();
        _entries = std::move(entries);
        tableWidget->clearSelection();
        tableWidget->setRowCount(static_cast<int>(_entries.size()));
    }
    // No row has widgets at this point: they were released just above, or the list was empty
    // before too.
    if (_entries.empty()) {
        tableWidget->hide();
        _empty_hint->show();
        return;
    }
    _empty_hint->hide();
    tableWidget->show();
    // The same rows (the refresh while acceleration runs, mostly): only the
    // times left change, and the view keeps its place and selection.
    if (same_rows) {
        for (const int row : _rows_with_widgets) {
            // CellLabel has no Q_OBJECT, so qobject_cast could not tell it from other labels. A
            // cell without such a label gives null and is passed over.
            auto* label = dynamic_cast<CellLabel*>(tableWidget->cellWidget(row, COL_DOMAIN));
            const QString text = _row_text(_entries[size_t(row)]);
            // Many refreshes change nothing visible: 125 and then 122 seconds left both read as 2
            // minutes, and the label is left alone.
            if (label && label->text() != text) {
                label->setText(text);
                // The tool tip was copied from the text in the constructor and does not follow
                // setText().
                label->setToolTip(text);
            }
        }
    }
    _materialize_visible_rows();
}

QString BlockedDomainsPage::_row_text(const Entry& entry) const
{
    // Asks the tracker at the time of the call, so rows made by scrolling show the time left now
    // and not that of the last load. With expiry off the 0 is a filler that status_text() does not
    // look at.
    const int remaining =
        _use_expiry ? get_tracker().remaining_seconds(entry.nic.toStdString(), entry.domain.toStdString()) : 0;
    return entry.domain + QStringLiteral(" (") + status_text(_use_expiry, remaining) + QStringLiteral(")");
}

// Called after a load, a scroll or a resize; repeating it with the same span changes nothing. When
// the span moves from rows 0..12 to 10..20, rows 0..9 lose their widgets, 10..12 keep theirs and
// 13..20 get new ones.
void BlockedDomainsPage::_materialize_visible_rows()
{
    // An empty span has its last row before its first, and then there is nothing to do.
    const kit::RowSpan near = kit::rowsNearViewport(tableWidget, kMarginRows, kRowsBeforeLayout);
    if (near.last < near.first)
        return;
    const int from = near.first, to = near.last;
    std::vector<int> kept;
    for (const int row : _rows_with_widgets) {
        if (row < from || row > to)
            _release_row_widgets(row);
        else
            kept.push_back(row);
    }
    _rows_with_widgets = std::move(kept);
    for (int row = from; row <= to; ++row) {
        // The action cell is the last one _add_row_widgets() fills, so a widget there means the
        // row is complete. The check also keeps a row from entering _rows_with_widgets twice.
        if (!tableWidget->cellWidget(row, COL_ACTION)) {
            _add_row_widgets(row);
            _rows_with_widgets.push_back(row);
        }
    }
}

// The row must be a valid index of _entries. The caller records it in _rows_with_widgets.
void BlockedDomainsPage::_add_row_widgets(int row)
{
    const Entry& entry = _entries[size_t(row)];
    const QString nic_name = entry.nic;
    const QString domain = entry.domain;

    auto* nic_label = new CellLabel(nic_name, Qt::ElideRight);
    nic_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    nic_label->setContentsMargins(8, 0, 0, 0);
    tableWidget->setCellWidget(row, COL_NIC, nic_label);

    // Shortened in the middle, so the status at the end stays in view.
    auto* domain_label = new CellLabel(_row_text(entry), Qt::ElideMiddle);
    domain_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    domain_label->setContentsMargins(4, 0, 0, 0);
    tableWidget->setCellWidget(row, COL_DOMAIN, domain_label);

    // The table stretches a cell widget over its cell; the holder takes that size, so the button
    // inside keeps its own width at the left.
    auto* holder = new QWidget();
    auto* holder_layout = new QHBoxLayout(holder);
    holder_layout->setContentsMargins(4, 4, 4, 4);
    holder_layout->setSpacing(4);
    auto* remove = new kit::TransparentPushButton(kit::FluentIcon::CLOSE,
                                                  brinova::tr(QStringLiteral("blocked_delete_domain")), holder);
    // A screen reader names the pair the button removes, not just "Remove".
    remove->setAccessibleName(brinova::tr(QStringLiteral("blocked_delete_domain")) + QStringLiteral(": ") + nic_name +
                              QStringLiteral(" · ") + domain);
    // The pair is bound now: a row index could point elsewhere after a reload.
    connect(remove, &QPushButton::clicked, this, [this, nic_name, domain] { _on_remove_domain(nic_name, domain); });
    holder_layout->addWidget(remove);
    holder_layout->addStretch(1);
    tableWidget->setCellWidget(row, COL_ACTION, holder);
}

// Cells without a widget are skipped. _rows_with_widgets is not changed here: both callers correct
// it themselves, as they are looping over it during the call.
void BlockedDomainsPage::_release_row_widgets(int row)
{
    for (const int column : {COL_NIC, COL_DOMAIN, COL_ACTION}) {
        QWidget* w = tableWidget->cellWidget(row, column);
        if (!w)
            continue;
        tableWidget->removeCellWidget(row, column);
        // Later: its button may be the one being clicked right now.
        w->hide();
        w->deleteLater();
    }
}

// The event is passed on to the base class after the rows are updated, so the table still handles
// its own resize.
bool BlockedDomainsPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == tableWidget->viewport() && event->type() == QEvent::Resize)
        _materialize_visible_rows();
    return QWidget::eventFilter(watched, event);
}

// Runs inside the click of a button that the reload at the end takes out of the table, which is
// why _release_row_widgets() defers deletion.
void BlockedDomainsPage::_on_remove_domain(const QString& nic_name, const QString& domain)
{
    BlockedDomainTracker& tracker = get_tracker();
    tracker.remove_domain(nic_name.toStdString(), domain.toStdString());
    tracker.save();
    _load_data();
}

void BlockedDomainsPage::_on_clear_all()
{
    BlockedDomainTracker& tracker = get_tracker();
    tracker.clear_all();
    tracker.save();
    _load_data();
}

// A hidden page skips the work; showEvent() loads when it appears again, so it does not come up
// with an old list.
void BlockedDomainsPage::_on_auto_refresh()
{
    if (isVisible())
        _load_data();
}

void BlockedDomainsPage::set_controls_enabled(bool enabled)
{
    _clear_all_btn->setEnabled(enabled);
    _refresh_btn->setEnabled(enabled);
    tableWidget->setEnabled(enabled);
    if (!enabled) {
        _load_data();
        // A repeated lock must not restart a running timer, or calls closer together than its
        // interval would keep putting the refresh off.
        if (!_auto_refresh_timer->isActive())
            _auto_refresh_timer->start();
    } else {
        _auto_refresh_timer->stop();
        _load_data();
    }
}

void BlockedDomainsPage::retranslate_ui()
{
    _title->setText(brinova::tr(QStringLiteral("blocked_title")));
    _hint->setText(brinova::tr(QStringLiteral("blocked_hint")));
    _clear_all_btn->setText(brinova::tr(QStringLiteral("blocked_clear_all")));
    _refresh_btn->setText(brinova::tr(QStringLiteral("blocked_refresh")));
    _empty_hint->setText(brinova::tr(QStringLiteral("blocked_no_data")));
    _apply_headers();
}

void BlockedDomainsPage::refresh_theme()
{
    _apply_theme_colors();
}

// Catches up on changes made while the page was hidden, when timer ticks are ignored.
void BlockedDomainsPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    _load_data();
}

}  // namespace brinova
