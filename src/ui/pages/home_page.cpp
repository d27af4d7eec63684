/*
 * Builds the home page and keeps its three parts in step: the engine card with mode, switches and
 * total speed, the list of adapter rows, and the metric cards. User actions leave as signals; the
 * setters called from outside block the widgets' signals, so a state put in does not come back as
 * a user's choice. The running, busy, mode and adapter-lock states are kept in members, because
 * several setters and rows built later depend on them. Traffic updates also store their last
 * figures, from which a language change composes the texts again. Widgets are built once, except
 * the adapter rows, which rebuild_cards() replaces as a whole.
 */
#include "ui/pages/home_page.h"
#include "ui/pages/page_scroll.h"

#include "proxy_worker/traffic_monitor.h"
#include "ui/i18n.h"
#include "ui/kit/card_widget.h"
#include "ui/kit/check_box.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/icon_widget.h"
#include "ui/kit/progress_ring.h"
#include "ui/kit/push_button.h"
#include "ui/kit/scroll_area.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/spin_box.h"
#include "ui/kit/switch_button.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

namespace brinova {

namespace {

// The route keys of the mode segment, also used as the mode values in _current_mode and
// mode_changed. They are not translated, so comparing them works in every language.
const QString kProxy = QStringLiteral("proxy");
const QString kTun = QStringLiteral("tun");
constexpr int kStatusMaxWidth = 260;

QString on_off_text(bool on)
{
    return brinova::tr(on ? QStringLiteral("home_engine_switch_on") : QStringLiteral("home_engine_switch_off"));
}

// The engine's status line: state words fit its 128 px column; a longer
// start-phase text takes more room, up to a bound, and is shortened to the
// width it gets, the whole text then shown as its tip.
class EngineStatusLabel : public kit::CaptionLabel {
public:
    using kit::CaptionLabel::CaptionLabel;

    // The entry point for text on this label: a plain setText() would leave _full behind, and the
    // next resize would bring the old text back. The new size is requested first, then the text is
    // cut to the present width; if the layout grants another width, resizeEvent() cuts it again.
    void set_full_text(const QString& text)
    {
        _full = text;
        setAccessibleName(text);
        updateGeometry();
        fit();
    }

    const QString& full_text() const { return _full; }

    // Measured from the whole text, not the shown one. With the base class's width, a text once
    // cut would ask for its cut width and could not grow back; it would also change the hint from
    // within fit(), which runs during a resize. The extra pixel keeps a text that just fits from
    // being cut.
    QSize sizeHint() const override
    {
        QSize hint = kit::CaptionLabel::sizeHint();
        const QMargins m = contentsMargins();
        hint.setWidth(fontMetrics().horizontalAdvance(_full) + m.left() + m.right() + 2 * margin() + 1);
        return hint;
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        kit::CaptionLabel::resizeEvent(event);
        fit();
    }

private:
    // The tip is set only while the text is cut, and cleared once it fits.
    void fit()
    {
        const QString shown = fontMetrics().elidedText(_full, Qt::ElideRight, contentsRect().width());
        setText(shown);
        setToolTip(shown == _full ? QString() : _full);
    }

    QString _full;
};

// Returns the pointer with its own type, so a new widget can be named and assigned to its member
// in one expression.
template <class W>
W* named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

}  // namespace

HomePage::HomePage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("homePage"));
    _init_ui();
}

// ---- construction -----------------------------------------------------------

void HomePage::_init_ui()
{
    QVBoxLayout* root = make_page_scroll(this, QMargins(24, 24, 24, 24), 20).column;
    // The adapters card has the stretch, so it takes the height left over by the engine card,
    // which is fixed, and the metric row. The accessible names come after the cards, since they
    // are read from labels and buttons created there.
    root->addWidget(_build_engine_card());
    root->addWidget(_build_adapters_card(), 1);
    root->addLayout(_build_metric_matrix());

    _apply_accessible_names();
}

kit::ElevatedCardWidget* HomePage::_build_engine_card()
{
    auto* card = new kit::ElevatedCardWidget(this);
    card->setFixedHeight(236);
    auto* layout = new QHBoxLayout(card);
    layout->setContentsMargins(36, 24, 36, 24);
    layout->setSpacing(28);

    _engine_title = named(new kit::SubtitleLabel(brinova::tr(QStringLiteral("home_engine_title")), card), "engineTitle");
    _mode_label = named(new kit::CaptionLabel(brinova::tr(QStringLiteral("mode_label")), card), "modeLabel");
    mode_segment = named(new kit::SegmentedWidget(card), "modeSegment");
    mode_segment->addItem(kProxy, brinova::tr(QStringLiteral("mode_proxy")));
    mode_segment->addItem(kTun, brinova::tr(QStringLiteral("mode_tun")));
    // Current item first, connection after: building the page emits nothing.
    mode_segment->setCurrentItem(kTun);
    // The user's path into _on_mode_changed(). set_mode() blocks this signal and does the same
    // updates itself.
    connect(mode_segment, &kit::SegmentedWidget::currentItemChanged, this, &HomePage::_on_mode_changed);

    engine_switch = named(new kit::SwitchButton(card), "engineSwitch");
    engine_switch->setOnText(QString());
    engine_switch->setOffText(QString());
    engine_switch->setToolTip(QString());
    // Passed straight on as the page's own signal, so code that sets the switch must block its
    // signals, as set_engine_state() does.
    connect(engine_switch, &kit::SwitchButton::checkedChanged, this, &HomePage::engine_toggled);
    _engine_label = named(new kit::StrongBodyLabel(brinova::tr(QStringLiteral("home_engine_control")), card), "engineLabel");
    // The hints give way to a narrow window: cut with "…", whole text as tip.
    _engine_hint = named(new EngineStatusLabel(card), "engineHint");
    _engine_hint->setMinimumWidth(80);
    // The cast holds because the label was created as an EngineStatusLabel just above; that class
    // is local to this file.
    static_cast<EngineStatusLabel*>(_engine_hint)->set_full_text(brinova::tr(QStringLiteral("home_engine_control_hint")));
    _engine_loading = named(new kit::IndeterminateProgressRing(card), "engineLoading");
    _engine_loading->setFixedSize(18, 18);
    _engine_loading->hide();
    _engine_status = named(new EngineStatusLabel(card), "engineStatus");
    _engine_status->setMinimumWidth(128);
    // Beyond this width a start-phase text is cut instead of pushing the switch texts on its left
    // together.
    _engine_status->setMaximumWidth(kStatusMaxWidth);
    _engine_status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Start-phase texts come from the engines' messages: shown as they stand.
    _engine_status->setTextFormat(Qt::PlainText);
    _set_engine_status(on_off_text(false));

    _weighted_switch = named(new kit::SwitchButton(card), "weightedSwitch");
    _weighted_switch->setOnText(QString());
    _weighted_switch->setOffText(QString());
    _weighted_switch->setToolTip(QString());
    // Goes through a slot of the page first, so the on/off word beside the switch changes before
    // weighted_toggled is emitted.
    connect(_weighted_switch, &kit::SwitchButton::checkedChanged, this, &HomePage::_on_weighted_toggled);
    _weighted_label = named(new kit::StrongBodyLabel(brinova::tr(QStringLiteral("home_weighted_toggle")), card), "weightedLabel");
    _weighted_hint = named(new EngineStatusLabel(card), "weightedHint");
    _weighted_hint->setMinimumWidth(80);
    static_cast<EngineStatusLabel*>(_weighted_hint)->set_full_text(brinova::tr(QStringLiteral("home_weighted_hint")));
    _weighted_status = named(new kit::CaptionLabel(on_off_text(false), card), "weightedStatus");
    _weighted_status->setFixedWidth(128);
    _weighted_status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    _engine_ports = named(new kit::CaptionLabel(QString(), card), "enginePorts");
    _engine_ports->setContentsMargins(0, 2, 0, 0);
    // Must come after the label is made. It sets the visibility from the starting mode.
    _show_ports_for_mode();

    _speed_value = named(new kit::DisplayLabel(QStringLiteral("0.00"), card), "speedValue");
    _speed_value->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    // A copy of the label's font with just size and weight changed. The same copy measures the
    // minimum width below, so the measure matches what is painted.
    QFont hero = _speed_value->font();
    hero.setPointSize(36);
    hero.setBold(true);
    _speed_value->setFont(hero);
    // Room for the figure's usual widest (three digits and two decimals: up to
    // 999.99 MB/s), so the state words beside it stay put while it changes.
    _speed_value->setMinimumWidth(QFontMetrics(hero).horizontalAdvance(QStringLiteral("000.00")) + 2);
    _speed_unit = named(new kit::SubtitleLabel(brinova::tr(QStringLiteral("home_speed_unit")), card), "speedUnit");
    _speed_unit->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    _speed_caption = named(new kit::CaptionLabel(brinova::tr(QStringLiteral("home_total_speed")), card), "speedCaption");
    _speed_caption->setAlignment(Qt::AlignRight);
    _up_conn = named(new kit::CaptionLabel(card), "upConn");
    _up_conn->setAlignment(Qt::AlignRight);
    _show_up_conn(0.0, 0);
    // Colours both the figure and its unit, so it has to wait until the two labels exist.
    _apply_hero_color();

    auto* left = new QVBoxLayout();
    left->setSpacing(12);
    left->addWidget(_engine_title);
    auto* mode_row = new QHBoxLayout();
    mode_row->setSpacing(10);
    mode_row->addWidget(_mode_label);
    mode_row->addWidget(mode_segment);
    mode_row->addStretch();
    left->addLayout(mode_row);

    auto* controls = new QVBoxLayout();
    controls->setSpacing(8);
    auto* switch_row = new QHBoxLayout();
    switch_row->setSpacing(12);
    switch_row->addWidget(engine_switch);
    auto* engine_text = new QVBoxLayout();
    engine_text->setSpacing(0);
    engine_text->addWidget(_engine_label);
    engine_text->addWidget(_engine_hint);
    switch_row->addLayout(engine_text);
    switch_row->addStretch();
    switch_row->addWidget(_engine_loading);
    switch_row->addWidget(_engine_status);
    controls->addLayout(switch_row);
    auto* scheduler_row = new QHBoxLayout();
    scheduler_row->setSpacing(12);
    scheduler_row->addWidget(_weighted_switch);
    auto* scheduler_text = new QVBoxLayout();
    scheduler_text->setSpacing(0);
    scheduler_text->addWidget(_weighted_label);
    scheduler_text->addWidget(_weighted_hint);
    scheduler_row->addLayout(scheduler_text);
    scheduler_row->addStretch();
    scheduler_row->addWidget(_weighted_status);
    controls->addLayout(scheduler_row);
    left->addLayout(controls);
    left->addWidget(_engine_ports);
    left->addStretch();

    auto* right = new QVBoxLayout();
    right->setSpacing(4);
    right->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    right->addStretch();
    auto* speed_row = new QHBoxLayout();
    speed_row->setSpacing(8);
    speed_row->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    speed_row->addStretch();
    speed_row->addWidget(_speed_value);
    speed_row->addWidget(_speed_unit);
    right->addLayout(speed_row);
    right->addWidget(_speed_caption);
    right->addWidget(_up_conn);
    right->addStretch();

    // The controls take the spare width and the speed column keeps its natural one; a figure wider
    // than the reserved room therefore takes its space from the left side.
    layout->addLayout(left, 1);
    layout->addLayout(right);
    return card;
}

kit::ElevatedCardWidget* HomePage::_build_adapters_card()
{
    auto* card = new kit::ElevatedCardWidget(this);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(12);

    auto* bar = new QHBoxLayout();
    bar->setSpacing(12);
    _adapters_title = named(new kit::SubtitleLabel(brinova::tr(QStringLiteral("home_adapters_title")), card), "adaptersTitle");
    select_all_btn = named(new kit::PushButton(brinova::tr(QStringLiteral("home_select_all")), card), "selectAllButton");
    connect(select_all_btn, &QPushButton::clicked, this, &HomePage::select_all_clicked);
    deselect_all_btn = named(new kit::PushButton(brinova::tr(QStringLiteral("home_deselect_all")), card), "deselectAllButton");
    connect(deselect_all_btn, &QPushButton::clicked, this, &HomePage::deselect_all_clicked);
    refresh_btn = named(new kit::TransparentToolButton(kit::FluentIcon::SYNC, card), "refreshButton");
    refresh_btn->setToolTip(brinova::tr(QStringLiteral("home_refresh_tip")));
    connect(refresh_btn, &QPushButton::clicked, this, &HomePage::refresh_clicked);
    bar->addWidget(_adapters_title);
    bar->addStretch();
    bar->addWidget(select_all_btn);
    bar->addWidget(deselect_all_btn);
    bar->addWidget(refresh_btn);

    // Created without a parent: setWidget() below hands it to the scroll area, which owns it from
    // then on.
    _rows_host = named(new QWidget(), "rowsHost");
    _rows_layout = new QVBoxLayout(_rows_host);
    _rows_layout->setContentsMargins(0, 0, 0, 0);
    _rows_layout->setSpacing(4);
    _rows_layout->setAlignment(Qt::AlignTop);

    _rows_scroll = named(new kit::SmoothScrollArea(card), "rowsScroll");
    // Lets the holder follow the width of the scroll area, so rows fill the card.
    _rows_scroll->setWidgetResizable(true);
    _rows_scroll->setAlignment(Qt::AlignTop);
    _rows_scroll->setFrameShape(QFrame::NoFrame);
    _rows_scroll->setStyleSheet(QStringLiteral("background: transparent;"));
    _rows_scroll->setMinimumHeight(112);
    // The rows' own controls take the focus; the holder is no Tab stop of its own.
    _rows_scroll->setFocusPolicy(Qt::NoFocus);
    _rows_scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    _rows_scroll->setWidget(_rows_host);

    _empty_label = named(new kit::BodyLabel(brinova::tr(QStringLiteral("home_no_adapters")), card), "emptyLabel");
    _empty_label->setAlignment(Qt::AlignCenter);

    layout->addLayout(bar);
    layout->addWidget(_empty_label);
    layout->addWidget(_rows_scroll, 1);
    return card;
}

// The layout is returned without a parent and _init_ui() adds it to the page's column, which takes
// ownership. The cards are children of the page from the start.
QLayout* HomePage::_build_metric_matrix()
{
    auto* layout = new QHBoxLayout();
    layout->setSpacing(16);
    conn_metric = new MetricCard(QStringLiteral("home_metric_connections"), QString(), this);
    _show_connections(0);
    traffic_metric = new MetricCard(QStringLiteral("home_metric_accelerated"), QStringLiteral("0.00 MB"), this);
    latency_metric = new MetricCard(QStringLiteral("home_metric_latency"),
                                    brinova::tr(QStringLiteral("home_metric_latency_value"), {{QStringLiteral("value"), 0}}),
                                    this);
    kernel_metric = new KernelMetricCard(this);
    // The card alone words the proxy; on the page it shows the page's own state
    // (idle, "tun") from the start, not only once the window sets the mode.
    kernel_metric->set_mode(_current_mode, _engine_running);
    conn_metric->setObjectName(QStringLiteral("connMetric"));
    traffic_metric->setObjectName(QStringLiteral("trafficMetric"));
    latency_metric->setObjectName(QStringLiteral("latencyMetric"));
    kernel_metric->setObjectName(QStringLiteral("kernelMetric"));
    // The kernel card is cast to the base type because the list needs one common type. Equal
    // stretch gives the four cards equal shares of the width.
    for (MetricCard* card : {conn_metric, traffic_metric, latency_metric, static_cast<MetricCard*>(kernel_metric)})
        layout->addWidget(card, 1);
    return layout;
}

// Copies texts already on the labels, so it has to run after they are set, both at construction
// and at the end of retranslate_ui(). The hints are read through full_text(), since text() may
// return the cut form.
void HomePage::_apply_accessible_names()
{
    engine_switch->setAccessibleName(_engine_label->text());
    engine_switch->setAccessibleDescription(static_cast<EngineStatusLabel*>(_engine_hint)->full_text());
    _weighted_switch->setAccessibleName(_weighted_label->text());
    _weighted_switch->setAccessibleDescription(static_cast<EngineStatusLabel*>(_weighted_hint)->full_text());
    mode_segment->setAccessibleName(_mode_label->text());
    refresh_btn->setAccessibleName(refresh_btn->toolTip());
    _rows_scroll->setAccessibleName(_adapters_title->text());
    _engine_loading->setAccessibleName(brinova::tr(QStringLiteral("home_engine_transitioning")));
}

// ---- adapter rows -----------------------------------------------------------

void HomePage::rebuild_cards(const std::vector<AdapterInfo>& adapters, const QStringList& checked_aliases,
                             const ScheduleWeights& schedule_weights)
{
    // Taking the parent away removes the row from view at once, while deletion waits for the event
    // loop: a row whose own signal led to this rebuild is still in use further up the call stack.
    for (AdapterRow* row : _cards) {
        row->setParent(nullptr);
        row->deleteLater();
    }
    _cards.clear();
    // Clears what is left in the layout, such as the separators, which are not listed in _cards.
    // takeAt() passes ownership of the item to the caller, and deleting the item does not delete
    // its widget, so both are handled.
    while (QLayoutItem* item = _rows_layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }

    for (const AdapterInfo& adapter : adapters) {
        const QString alias = QString::fromStdString(adapter.alias);
        // Rows are keyed by alias: a repeated alias would leave an orphan row that
        // no later rebuild removes, so the first record of a name wins.
        if (row(alias))
            continue;
        // Weights are looked up by the alias as a std::string. A stored one passes through
        // weight_rule() before it reaches the row; an alias without one starts at 1.
        const auto weight = schedule_weights.find(adapter.alias);
        const int initial = weight != schedule_weights.end() ? AdapterRow::weight_rule(weight->second) : 1;
        // The separator goes before each row but the first, so three adapters give five layout
        // items and no line at the end.
        if (!_cards.empty())
            _rows_layout->addWidget(new kit::HorizontalSeparator(_rows_host));
        auto* item = new AdapterRow(adapter, initial, _rows_host);
        // Done before the signals are connected, so restoring the choice and the weight is not
        // reported as a change by the user.
        if (checked_aliases.contains(alias))
            item->set_checked(true);
        // Rows built while the adapter controls are locked start locked as well.
        item->checkbox->setEnabled(_adapter_controls_enabled);
        connect(item, &AdapterRow::toggled, this, &HomePage::adapter_checked);
        connect(item, &AdapterRow::weight_changed, this, &HomePage::adapter_weight_changed);
        _rows_layout->addWidget(item);
        _cards.push_back(item);
    }

    // Exactly one of the two is shown from here on: the hint for an empty list or the scroll area
    // with the rows.
    _empty_label->setVisible(_cards.empty());
    _rows_scroll->setVisible(!_cards.empty());

    // Rows made now would come last in the window's Tab order: they follow the
    // adapter buttons instead, each row's box before its weight.
    QWidget* previous = refresh_btn;
    // Chains the controls one after another: refresh button, first box, first weight, second box
    // and so on. An empty list leaves the order as it was.
    for (AdapterRow* r : _cards) {
        for (QWidget* control : {static_cast<QWidget*>(r->checkbox), static_cast<QWidget*>(r->weight_spin())}) {
            QWidget::setTabOrder(previous, control);
            previous = control;
        }
    }
}

// A linear search by exact alias; null when there is no such row, which callers have to check.
// rebuild_cards() uses it on the half-built list to detect repeated names.
AdapterRow* HomePage::row(const QString& alias) const
{
    const auto it = std::find_if(_cards.begin(), _cards.end(), [&](AdapterRow* r) { return r->alias() == alias; });
    return it != _cards.end() ? *it : nullptr;
}

// No signal comes from the rows here, so a caller that stores the selection has to read it back
// with get_checked_aliases().
void HomePage::set_all_checked(bool checked)
{
    for (AdapterRow* r : _cards)
        r->set_checked(checked);
}

void HomePage::set_card_checked(const QString& alias, bool checked)
{
    AdapterRow* r = row(alias);
    // An unknown alias is ignored, and a row already in the wanted state is not styled again.
    if (r && r->is_checked() != checked)
        r->set_checked(checked);
}

QStringList HomePage::get_checked_aliases() const
{
    QStringList out;
    for (AdapterRow* r : _cards)
        if (r->is_checked())
            out << r->alias();
    return out;
}

// Includes rows that are not checked, so their weights are not lost when the caller stores the
// result.
ScheduleWeights HomePage::get_schedule_weights() const
{
    ScheduleWeights out;
    for (AdapterRow* r : _cards)
        out[r->alias().toStdString()] = r->schedule_weight();
    return out;
}

// ---- live traffic and health ------------------------------------------------

void HomePage::_show_up_conn(double up_mbps, int connections)
{
    _up_conn->setText(brinova::tr(QStringLiteral("home_up_conn"),
                                  {{QStringLiteral("up"), up_mbps}, {QStringLiteral("conn"), connections}}));
}

void HomePage::_show_connections(int connections)
{
    conn_metric->set_value(
        brinova::tr(QStringLiteral("home_metric_connections_value"), {{QStringLiteral("value"), connections}}));
}

// Shows the totals of one tick and keeps them for retranslate_ui(). While the engine runs, it also
// adds the tick to the traffic of the run.
void HomePage::update_total(double down_mbps, double up_mbps, int connections)
{
    _speed_value->setText(QString::number(down_mbps, 'f', 2));
    _show_up_conn(up_mbps, connections);
    _show_connections(connections);
    // std::max(0.0, x) also turns a NaN into 0, so a bad figure never poisons the run's total.
    _last_down_mbps = std::max(0.0, down_mbps);
    _last_up_mbps = std::max(0.0, up_mbps);
    _last_connections = connections;
    if (_engine_running) {
        // Counts each call as one second at the given MB/s, so the total relies on one call per
        // second. Four calls at 2.5 add 2,621,440 bytes each, 10,485,760 together, shown as "10.00
        // MB".
        _accelerated_bytes += _last_down_mbps * 1024.0 * 1024.0;
        traffic_metric->set_value(_format_bytes(_accelerated_bytes));
    }
}

void HomePage::update_telemetry(const TrafficPayload& payload)
{
    // Indexes the payload once, so that finding each row's entry does not mean searching the whole
    // list again. The keys are views of the names inside the payload, so the map must not outlive
    // this call. If a name occurs twice, emplace() keeps the first entry.
    std::unordered_map<std::string_view, const TrafficEntry*> by_name;
    by_name.reserve(payload.adapters.size());
    for (const TrafficEntry& entry : payload.adapters)
        by_name.emplace(entry.name, &entry);
    // Reading the language costs a settings lookup: once per tick, not per row.
    const QString pattern = brinova::tr(QStringLiteral("home_row_traffic"));
    for (AdapterRow* r : _cards) {
        const std::string alias = r->alias().toStdString();
        const auto found = by_name.find(alias);
        // An adapter the payload does not mention is set to zero, so an old speed does not stay on
        // its row.
        if (found == by_name.end())
            r->update_telemetry(0.0, 0, pattern);
        else
            r->update_telemetry(found->second->down_mbps, found->second->connections, pattern);
    }
}

// Clears the live figures on the page and in the rows. The accelerated total stays readable after
// a stop; set_engine_state() clears it at the next start.
void HomePage::reset_telemetry()
{
    _speed_value->setText(QStringLiteral("0.00"));
    _show_up_conn(0.0, 0);
    _show_connections(0);
    _last_up_mbps = 0.0;
    _last_connections = 0;
    for (AdapterRow* r : _cards)
        r->reset_telemetry();
}

// A result for an adapter whose row has gone since the check began is dropped.
void HomePage::update_health(const QString& alias, const QString& status)
{
    if (AdapterRow* r = row(alias))
        r->update_health(status);
}

QString HomePage::_format_bytes(double value)
{
    static constexpr std::array<const char*, 5> units{"B", "KB", "MB", "GB", "TB"};
    double size = std::max(0.0, value);
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Divides by 1024 until the value is below it or the units run out: 1536 becomes "1.50
        // KB", while 2048 TB stays "2048.00 TB". Negative values and NaN were turned into 0 above
        // and give "0.00 B".
        if (size < 1024.0 || i + 1 == units.size())
            return QString::number(size, 'f', 2) + QLatin1Char(' ') + QLatin1String(units[i]);
        size /= 1024.0;
    }
    return {};  // not reached: the last unit always returns
}

// ---- engine, mode and scheduler ---------------------------------------------

void HomePage::set_engine_state(bool running, int socks_port, int http_port)
{
    // Read before it is overwritten: the total restarts when the engine goes from stopped to
    // running, and a repeated report of a running engine leaves it alone.
    const bool was_running = _engine_running;
    _engine_running = running;
    if (running && !was_running) {
        _accelerated_bytes = 0.0;
        traffic_metric->set_value(QStringLiteral("0.00 MB"));
    }
    {
        // Without the blocker, showing the state would emit engine_toggled as if the user had
        // flipped the switch. The inner scope ends the blocking right after the change.
        const QSignalBlocker block(engine_switch);
        engine_switch->setChecked(running);
    }
    // The switch depends on the busy state alone, so it can still stop a running engine, while
    // mode and adapters are locked for the length of the run.
    engine_switch->setEnabled(!_engine_busy);
    mode_segment->setEnabled(!running);
    set_adapter_controls_enabled(!running);
    _set_engine_status(on_off_text(running));
    kernel_metric->set_mode(_current_mode, running);
    // If either port is 0, the last known pair and its text are kept.
    if (socks_port != 0 && http_port != 0) {
        _last_socks_port = socks_port;
        _last_http_port = http_port;
        _engine_ports->setText(brinova::tr(QStringLiteral("home_engine_ports"),
                                           {{QStringLiteral("socks"), socks_port}, {QStringLiteral("http"), http_port}}));
    }
}

void HomePage::_set_engine_status(const QString& text)
{
    static_cast<EngineStatusLabel*>(_engine_status)->set_full_text(text);
}

// Brackets a start or stop: true locks the switch and shows the ring, false undoes both and puts
// the on/off word back from _engine_running. For the word to be right, the new state must be
// reported by set_engine_state() before or after the busy phase ends.
void HomePage::set_engine_busy(bool busy)
{
    _engine_busy = busy;
    if (busy) {
        // A locked switch loses the focus, which Qt would pass on to the next
        // control: it waits on the busy ring beside it instead, and comes back.
        _engine_loading->setVisible(true);
        // Has to be asked before the switch is disabled, as disabling takes the focus away. The
        // ring is made visible first, because a hidden widget cannot hold the focus.
        if (engine_switch->hasFocus()) {
            _engine_loading->setFocus(Qt::OtherFocusReason);
            _focus_waits_on_ring = true;
        }
        engine_switch->setEnabled(false);
    } else {
        // Enabled before the focus returns, since a disabled widget cannot take it. The focus
        // comes back if it is still on the ring or nowhere; if the user has moved to another
        // control it stays there. The ring is hidden last, or hiding it would send the focus
        // elsewhere first.
        engine_switch->setEnabled(true);
        if (_focus_waits_on_ring && (_engine_loading->hasFocus() || !QApplication::focusWidget()))
            engine_switch->setFocus(Qt::OtherFocusReason);
        _focus_waits_on_ring = false;
        _engine_loading->setVisible(false);
    }
    _set_engine_status(busy ? brinova::tr(QStringLiteral("home_engine_transitioning")) : on_off_text(_engine_running));
}

// A phase text that arrives after the busy state has ended is dropped, so it cannot replace the
// on/off word.
void HomePage::set_engine_startup_status(const QString& text)
{
    if (!_engine_busy)
        return;
    _engine_loading->setVisible(true);
    _set_engine_status(text);
}

void HomePage::set_adapter_controls_enabled(bool enabled)
{
    // Remembered for rebuild_cards(), which gives new rows the same state.
    _adapter_controls_enabled = enabled;
    select_all_btn->setEnabled(enabled);
    deselect_all_btn->setEnabled(enabled);
    refresh_btn->setEnabled(enabled);
    // The rows are locked through their holder; the scroll area itself stays
    // usable, so a long list can still be scrolled to watch each adapter's
    // traffic while acceleration runs.
    _rows_host->setEnabled(enabled);
    // Enabling the holder is not enough for the boxes: a widget disabled by its own
    // setEnabled(false), as in rebuild_cards(), stays disabled when its parent is enabled. The
    // weight boxes are not set on their own and follow the holder.
    for (AdapterRow* r : _cards)
        r->checkbox->setEnabled(enabled);
}

// Locks everything that must not change during a run, but not the engine switch, which follows the
// busy state. The scheduler text comes last because its wording depends on whether its switch is
// enabled.
void HomePage::set_controls_enabled(bool enabled)
{
    mode_segment->setEnabled(enabled);
    engine_switch->setEnabled(!_engine_busy);
    set_adapter_controls_enabled(enabled);
    _weighted_switch->setEnabled(enabled);
    _show_weighted_status();
}

void HomePage::_show_weighted_status()
{
    const QString state = on_off_text(_weighted_switch->isChecked());
    // Reads the enabled state from the switch itself, so callers have to change that state before
    // calling this.
    if (_weighted_switch->isEnabled()) {
        _weighted_status->setText(state);
        _weighted_status->setToolTip(QString());
        _weighted_switch->setToolTip(QString());
        return;
    }
    // Locked while acceleration runs: say so, or a dimmed switch reads as "off".
    _weighted_status->setText(brinova::tr(QStringLiteral("home_weighted_locked"), {{QStringLiteral("state"), state}}));
    const QString why = brinova::tr(QStringLiteral("home_weighted_locked_hint"));
    _weighted_status->setToolTip(why);
    _weighted_switch->setToolTip(why);
}

// Asks the segment rather than _current_mode; with no item selected the answer is TUN.
QString HomePage::current_mode() const
{
    const QString key = mode_segment->currentRouteKey();
    return key.isEmpty() ? kTun : key;
}

void HomePage::_show_ports_for_mode()
{
    // Only system-proxy mode listens on these ports; TUN mode uses its pool's own.
    _engine_ports->setVisible(_current_mode != kTun);
}

// Sets the mode from outside without emitting mode_changed. As the blocked signal also skips
// _on_mode_changed(), the ports line and the kernel card are updated here.
void HomePage::set_mode(const QString& key)
{
    _current_mode = key;
    _show_ports_for_mode();
    {
        const QSignalBlocker block(mode_segment);
        mode_segment->setCurrentItem(key);
    }
    kernel_metric->set_mode(key, _engine_running);
}

void HomePage::set_weighted_scheduler(bool enabled)
{
    {
        // Blocking keeps weighted_toggled from being emitted, but it also skips the slot that
        // words the status, so that is done by hand below.
        const QSignalBlocker block(_weighted_switch);
        _weighted_switch->setChecked(enabled);
    }
    _show_weighted_status();
}

bool HomePage::is_weighted_scheduler() const
{
    return _weighted_switch->isChecked();
}

// The page's own state and cards are updated before the signal goes out, so a receiver that calls
// back into the page finds the new mode in place.
void HomePage::_on_mode_changed(const QString& key)
{
    _current_mode = key;
    _show_ports_for_mode();
    kernel_metric->set_mode(key, _engine_running);
    emit mode_changed(key);
}

void HomePage::_on_weighted_toggled(bool enabled)
{
    _show_weighted_status();
    emit weighted_toggled(enabled);
}

void HomePage::_apply_hero_color()
{
    // Going through the "#rrggbb" name drops any transparency of the theme colour. Both arguments
    // of setTextColor() get the same accent.
    const QColor accent(kit::themeColor().name(QColor::HexRgb));
    _speed_value->setTextColor(accent, accent);
    _speed_unit->setTextColor(accent, accent);
}

void HomePage::refresh_theme()
{
    _apply_hero_color();
    for (AdapterRow* r : _cards)
        r->refresh_theme();
}

// ---- language ---------------------------------------------------------------

void HomePage::retranslate_ui()
{
    _engine_title->setText(brinova::tr(QStringLiteral("home_engine_title")));
    _mode_label->setText(brinova::tr(QStringLiteral("mode_label")));
    // Items are found by their fixed keys, so new words do not change the selected mode.
    mode_segment->setItemText(kProxy, brinova::tr(QStringLiteral("mode_proxy")));
    mode_segment->setItemText(kTun, brinova::tr(QStringLiteral("mode_tun")));
    _engine_label->setText(brinova::tr(QStringLiteral("home_engine_control")));
    static_cast<EngineStatusLabel*>(_engine_hint)->set_full_text(brinova::tr(QStringLiteral("home_engine_control_hint")));
    engine_switch->setOnText(QString());
    engine_switch->setOffText(QString());
    engine_switch->setToolTip(QString());
    // While busy, the general text replaces a start-phase text, which arrived as finished wording;
    // the next phase report overwrites it.
    _set_engine_status(_engine_busy ? brinova::tr(QStringLiteral("home_engine_transitioning"))
                                    : on_off_text(engine_switch->isChecked()));
    _speed_caption->setText(brinova::tr(QStringLiteral("home_total_speed")));
    _speed_unit->setText(brinova::tr(QStringLiteral("home_speed_unit")));
    // The line is composed from the last figures, so a language change does not have to wait for
    // the next tick.
    _show_up_conn(_last_up_mbps, _last_connections);
    _adapters_title->setText(brinova::tr(QStringLiteral("home_adapters_title")));
    select_all_btn->setText(brinova::tr(QStringLiteral("home_select_all")));
    deselect_all_btn->setText(brinova::tr(QStringLiteral("home_deselect_all")));
    refresh_btn->setToolTip(brinova::tr(QStringLiteral("home_refresh_tip")));
    _empty_label->setText(brinova::tr(QStringLiteral("home_no_adapters")));
    _weighted_label->setText(brinova::tr(QStringLiteral("home_weighted_toggle")));
    static_cast<EngineStatusLabel*>(_weighted_hint)->set_full_text(brinova::tr(QStringLiteral("home_weighted_hint")));
    _weighted_switch->setOnText(QString());
    _weighted_switch->setOffText(QString());
    _weighted_switch->setToolTip(QString());
    // Must follow the clearing of the tool tip above: when the switch is locked, this puts the
    // reason back in the new language.
    _show_weighted_status();
    _show_connections(_last_connections);
    _engine_ports->setText(brinova::tr(QStringLiteral("home_engine_ports"),
                                       {{QStringLiteral("socks"), _last_socks_port}, {QStringLiteral("http"), _last_http_port}}));
    conn_metric->retranslate_ui();
    traffic_metric->retranslate_ui();
    latency_metric->retranslate_ui();
    kernel_metric->retranslate_ui();
    for (AdapterRow* r : _cards)
        r->retranslate_ui();
    // Last, because the names are copied from the labels and the refresh tip translated above.
    _apply_accessible_names();
}

}  // namespace brinova
