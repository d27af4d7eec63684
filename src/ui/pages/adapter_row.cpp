/*
 * Shows one network adapter as a row with its selection, address, live traffic, weight and health.
 * User changes leave through signals that carry the adapter's alias, while callers push telemetry,
 * health and the checked state in through the setters. The last speed, connection count and health
 * status are kept, so a language switch can word them again without new data. Column widths do not
 * follow the text of a single row, which keeps stacked rows aligned.
 */
#include "ui/pages/adapter_row.h"

#include "ui/i18n.h"
#include "ui/kit/check_box.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/icon_widget.h"
#include "ui/kit/spin_box.h"
#include "ui/kit/theme.h"
#include "ui/kit/tool_tip.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QSizePolicy>

#include <algorithm>
#include <cmath>

namespace brinova {

// Built on the first call and then shared by the rows. A status without an entry here is shown as
// unknown by update_health.
const QMap<QString, kit::InfoLevel>& HEALTH_LEVEL()
{
    static const QMap<QString, kit::InfoLevel> levels{
        {QStringLiteral("available"), kit::InfoLevel::SUCCESS},
        {QStringLiteral("unstable"), kit::InfoLevel::WARNING},
        {QStringLiteral("unavailable"), kit::InfoLevel::ERROR},
    };
    return levels;
}

namespace {

// Every badge of a row gets the width of the widest health text, so a change of
// health never shifts the row's columns and the weight boxes stay in line.
void fit_badge_column(kit::InfoBadge* badge)
{
    const QFontMetrics metrics = badge->fontMetrics();
    // The padding is what the size hint adds around the present text. A hint of 60 for a text of
    // 44 gives 16, so a widest text of 80 leads to a minimum of 96.
    const int padding = badge->sizeHint().width() - metrics.horizontalAdvance(badge->text());
    int widest = 0;
    for (const char* key : {"home_health_unknown", "diag_status_available", "diag_status_unstable",
                            "diag_status_unavailable"})
        widest = std::max(widest, metrics.horizontalAdvance(brinova::tr(QString::fromLatin1(key))));
    // The result holds for one badge in the current language only, so update_health fits each new
    // badge again.
    badge->setMinimumWidth(widest + padding);
}

}  // namespace

// Turns a weight into a whole number that the spin box accepts. Fractions are cut, not rounded:
// 2.9 gives 2, 0.5 gives 1 and 250 gives 100.
int AdapterRow::weight_rule(std::optional<double> weight)
{
    // A missing, zero, NaN or infinite weight counts as 1, so infinity does not end up at the
    // upper limit.
    if (!weight || *weight == 0.0 || !std::isfinite(*weight))
        return 1;
    const double whole = std::trunc(*weight);
    if (whole < 1.0)
        return 1;
    // Limiting the value while it is still a double keeps the cast below defined for numbers too
    // large for an int.
    if (whole > 100.0)
        return 100;
    return static_cast<int>(whole);
}

AdapterRow::AdapterRow(const AdapterInfo& adapter, double schedule_weight, QWidget* parent) : QWidget(parent)
{
    setFixedHeight(52);
    _alias = QString::fromStdString(adapter.alias);
    _ip = QString::fromStdString(adapter.ip());
    _is_ppp = adapter.is_ppp;

    _layout = new QHBoxLayout(this);
    _layout->setContentsMargins(12, 8, 12, 8);
    _layout->setSpacing(12);

    checkbox = new kit::CheckBox(this);
    connect(checkbox, &QCheckBox::toggled, this, &AdapterRow::_on_toggled);

    _icon = new kit::IconWidget(_is_ppp ? kit::FluentIcon::CONNECT : kit::FluentIcon::WIFI, this);
    _icon->setFixedSize(18, 18);

    // Aliases and addresses come from the system: shown as typed, never as markup.
    _name_label = new kit::StrongBodyLabel(_alias, this);
    _name_label->setTextFormat(Qt::PlainText);
    // Narrow enough that a row fits the page at the window's standard size.
    _name_label->setMinimumWidth(100);
    // The three text columns share the row by their stretch alone, not by the
    // length of their texts, so the weight boxes line up from row to row.
    _name_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _name_label->setToolTip(_alias);
    _ip_label = new kit::CaptionLabel(_address_text(), this);
    _ip_label->setTextFormat(Qt::PlainText);
    _ip_label->setMinimumWidth(96);
    _ip_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _speed_label = new kit::BodyLabel(_traffic_text(), this);
    _speed_label->setTextFormat(Qt::PlainText);
    _speed_label->setMinimumWidth(150);
    _speed_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // While acceleration runs the row is locked, yet its name, address and live
    // traffic are what the user watches: they keep their colours.
    for (kit::FluentLabelBase* label : {static_cast<kit::FluentLabelBase*>(_name_label), static_cast<kit::FluentLabelBase*>(_ip_label),
                                        static_cast<kit::FluentLabelBase*>(_speed_label)})
        label->setKeepsColourWhenDisabled(true);

    _bw_unit = new kit::CaptionLabel(brinova::tr(QStringLiteral("home_bw_column")), this);

    _bw_spin = new kit::SpinBox(this);
    _bw_spin->setRange(1, 100);
    // Set before valueChanged is connected, so the starting weight is not reported as a change.
    _bw_spin->setValue(weight_rule(schedule_weight));
    _bw_spin->setFixedWidth(124);
    _bw_spin->setToolTip(brinova::tr(QStringLiteral("home_bw_column_hint")));
    _bw_spin->installEventFilter(new kit::ToolTipFilter(_bw_spin));
    connect(_bw_spin, &QSpinBox::valueChanged, this, &AdapterRow::_on_bw_changed);

    _health_badge = kit::InfoBadge::info(brinova::tr(QStringLiteral("home_health_unknown")), this);
    fit_badge_column(_health_badge);

    _layout->addWidget(checkbox);
    _layout->addWidget(_icon);
    // The stretches 1, 2 and 3 divide the width left by the other columns: of 600 pixels the name
    // gets 100, the address 200 and the traffic 300.
    _layout->addWidget(_name_label, 1);
    _layout->addWidget(_ip_label, 2);
    _layout->addWidget(_speed_label, 3);
    _layout->addWidget(_bw_unit);
    _layout->addWidget(_bw_spin);
    _layout->addStretch();
    _layout->addWidget(_health_badge, 0, Qt::AlignRight);

    // Reads the badge text and the spin box tooltip, so both must be in place by now.
    _apply_accessible_names();
    _apply_active_style(false);
}

int AdapterRow::schedule_weight() const
{
    return _bw_spin->value();
}

// Changes the state without emitting toggled, so a caller does not hear its own change back. The
// blocker silences _on_toggled as well, which is why the style is applied here directly.
void AdapterRow::set_checked(bool checked)
{
    {
        const QSignalBlocker block(checkbox);
        checkbox->setChecked(checked);
    }
    _apply_active_style(checked);
}

bool AdapterRow::is_checked() const
{
    return checkbox->isChecked();
}

void AdapterRow::refresh_theme()
{
    _apply_active_style(is_checked());
}

// Looks up the translated pattern on each call. A caller that updates many rows can fetch it once
// and use the other overload.
void AdapterRow::update_telemetry(double speed_mbps, int connections)
{
    update_telemetry(speed_mbps, connections, brinova::tr(QStringLiteral("home_row_traffic")));
}

void AdapterRow::update_telemetry(double speed_mbps, int connections, const QString& traffic_pattern)
{
    // NaN and infinity are stored as 0, so neither reaches the text now or at a later language
    // switch.
    _last_speed_mbps = std::isfinite(speed_mbps) ? speed_mbps : 0.0;
    _last_connections = connections;
    _speed_label->setText(_traffic_text(traffic_pattern));
}

void AdapterRow::reset_telemetry()
{
    update_telemetry(0.0, 0);
}

// Puts a new badge with the right text and level into the old one's place. An empty or unlisted
// status gives the unknown text with the default level.
void AdapterRow::update_health(const QString& status)
{
    _last_status = status;
    const auto& levels = HEALTH_LEVEL();
    const auto found = levels.constFind(status);
    const kit::InfoLevel level = found != levels.cend() ? *found : DEFAULT_INFO_LEVEL;
    // The key is put together only for a listed status, so "unstable" gives diag_status_unstable
    // and an arbitrary string never becomes a translation key.
    const QString key = found != levels.cend() ? QStringLiteral("diag_status_") + status
                                               : QStringLiteral("home_health_unknown");
    kit::InfoBadge* badge = kit::InfoBadge::make(brinova::tr(key), this, level);
    fit_badge_column(badge);
    badge->setAccessibleName(QStringLiteral("%1: %2").arg(_alias, badge->text()));
    // replaceWidget hands back the old layout item, which now belongs to the caller. Deleting it
    // frees the item but not the old badge.
    delete _layout->replaceWidget(_health_badge, badge);
    // deleteLater waits for the event loop, so without hiding it first the old badge could still
    // be painted beside the new one.
    _health_badge->hide();
    _health_badge->deleteLater();
    _health_badge = badge;
}

void AdapterRow::retranslate_ui()
{
    _ip_label->setText(_address_text());
    _speed_label->setText(_traffic_text());
    _bw_unit->setText(brinova::tr(QStringLiteral("home_bw_column")));
    _bw_spin->setToolTip(brinova::tr(QStringLiteral("home_bw_column_hint")));
    // Must follow the new tooltip, which is copied into the accessible description.
    _apply_accessible_names();
    // Builds the badge again in the new language. A row that has had no health report passes an
    // empty status and shows unknown.
    update_health(_last_status.value_or(QString()));
}

void AdapterRow::_on_toggled(bool checked)
{
    _apply_active_style(checked);
    emit toggled(_alias, checked);
}

void AdapterRow::_on_bw_changed(int value)
{
    emit weight_changed(_alias, value);
}

// Checked rows show name and traffic in the accent colour. It is read from the theme on each call,
// so refresh_theme only has to call this again.
void AdapterRow::_apply_active_style(bool active)
{
    if (active) {
        const QColor accent(kit::themeColor().name(QColor::HexRgb));
        _name_label->setTextColor(accent, accent);
        _speed_label->setTextColor(accent, accent);
    } else {
        _name_label->setTextColor();
        _speed_label->setTextColor();
    }
}

// A PPP adapter gets a translated suffix after the address, so this text depends on the language
// and retranslate_ui has to set it again.
QString AdapterRow::_address_text() const
{
    if (!_is_ppp)
        return _ip;
    return _ip + QStringLiteral("  \u00b7  ") + brinova::tr(QStringLiteral("home_card_ppp"));
}

QString AdapterRow::_traffic_text() const
{
    return _traffic_text(brinova::tr(QStringLiteral("home_row_traffic")));
}

QString AdapterRow::_traffic_text(const QString& pattern) const
{
    QString out;
    // If the placeholders cannot be filled, the raw pattern is shown instead of a partly filled
    // text.
    if (!fill_placeholders(pattern, {{QStringLiteral("speed"), _last_speed_mbps}, {QStringLiteral("conn"), _last_connections}},
                           out))
        return pattern;
    return out;
}

// The alias is part of each name, so a screen reader can tell the same control in different rows
// apart.
void AdapterRow::_apply_accessible_names()
{
    checkbox->setAccessibleName(_alias);
    _bw_spin->setAccessibleName(QStringLiteral("%1 %2").arg(_alias, brinova::tr(QStringLiteral("home_bw_column"))));
    _bw_spin->setAccessibleDescription(_bw_spin->toolTip());
    _health_badge->setAccessibleName(QStringLiteral("%1: %2").arg(_alias, _health_badge->text()));
}

}  // namespace brinova
