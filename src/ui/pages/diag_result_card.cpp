#include "ui/pages/diag_result_card.h"

#include "ui/i18n.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/icon_widget.h"
#include "ui/pages/adapter_row.h"
#include "ui/pages/elided_label.h"
#include "utils/text_util.h"

#include <QHBoxLayout>
#include <QStringList>
#include <QVBoxLayout>

namespace brinova {

namespace {

QString text_of(const std::string& s)
{
    return QString::fromStdString(s);
}

// The record's status word; a record that carries none reads as "unavailable".
QString status_of(const DiagnosticResult& result)
{
    return result.status.empty() ? QStringLiteral("unavailable") : text_of(result.status);
}

// What to do when the check could not run: the missing probe program has its
// own advice; anything else is worth another try.
QString not_run_advice(const std::string& reason)
{
    return brinova::tr(reason == "diagnostic not found" ? QStringLiteral("diag_not_run_missing")
                                                        : QStringLiteral("diag_not_run_retry"));
}

}  // namespace

kit::InfoLevel health_badge_level(const QString& status)
{
    return HEALTH_LEVEL().value(status, DEFAULT_INFO_LEVEL);
}

QString check_marker(const QString& level)
{
    if (level == QLatin1String("pass"))
        return QStringLiteral("\u2713");
    if (level == QLatin1String("warn") || level.isEmpty())
        return QStringLiteral("\u26A0");
    if (level == QLatin1String("fail"))
        return QStringLiteral("\u2715");
    return QStringLiteral("\u2022");
}

QString diag_metrics_line(const DiagnosticResult& result)
{
    const QString sep = QStringLiteral("  \u00B7  ");
    return brinova::tr(QStringLiteral("diag_metric_loss")) + QLatin1Char(' ') + QString::number(result.loss_rate) +
           QLatin1Char('%') + sep + brinova::tr(QStringLiteral("diag_metric_latency")) + QLatin1Char(' ') +
           QString::number(result.avg_latency_ms) + QStringLiteral("ms") + sep +
           brinova::tr(QStringLiteral("diag_metric_jitter")) + QLatin1Char(' ') + QString::number(result.jitter_ms) +
           QStringLiteral("ms");
}

QString diag_check_line(const ConfigurationCheck& check)
{
    const QString key = text_of(check.key);
    const QString label = brinova::tr(QStringLiteral("diag_check_") + key);
    QString detail = text_of(check.detail).trimmed();
    if (key == QLatin1String("metric") && !detail.isEmpty()) {
        const QString mode = check.mode && *check.mode == "auto" ? QStringLiteral("auto") : QStringLiteral("fixed");
        detail = brinova::tr(QStringLiteral("diag_check_metric_") + mode) + QLatin1Char(' ') + detail;
    } else if (key == QLatin1String("source_binding") && text_of(check.level) == QLatin1String("fail")) {
        // The probe's note as it stands, then what it means on a line of its own.
        detail = (detail.isEmpty() ? brinova::tr(QStringLiteral("diag_check_missing")) : detail) + QLatin1Char('\n') +
                 brinova::tr(QStringLiteral("diag_check_source_bind_failed"));
    } else if (detail.isEmpty()) {
        detail = brinova::tr(QStringLiteral("diag_check_missing"));
    }
    return check_marker(text_of(check.level)) + QLatin1Char(' ') + label + QStringLiteral(": ") + detail;
}

DiagResultCard::DiagResultCard(const DiagnosticResult& result, QWidget* parent)
    : kit::ElevatedCardWidget(parent), _result(result), _status(status_of(result))
{
    const QString& status = _status;
    const QString name = text_of(result.name.empty() ? result.src_ip : result.name);
    const QString address = text_of(result.ip.empty() ? result.src_ip : result.ip);

    setFixedHeight(184);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 14, 20, 14);
    row->setSpacing(16);

    auto* icon = new kit::IconWidget(kit::FluentIcon::WIFI, this);
    icon->setFixedSize(22, 22);
    row->addWidget(icon);

    auto* identity = new QVBoxLayout();
    identity->setSpacing(4);
    auto* name_label = new ElidedLabel<kit::StrongBodyLabel>(name, this);
    name_label->setObjectName(QStringLiteral("diagName"));
    auto* address_label = new ElidedLabel<kit::CaptionLabel>(address, this);
    address_label->setObjectName(QStringLiteral("diagAddress"));
    // Both columns sit in the middle of the card's height, not spread over it.
    identity->addStretch();
    identity->addWidget(name_label);
    identity->addWidget(address_label);
    identity->addStretch();
    // One width for every card, so the results line up from card to card; a
    // longer name is cut rather than squeezing them.
    name_label->setFixedWidth(200);
    address_label->setFixedWidth(200);
    row->addLayout(identity);

    auto* results = new QVBoxLayout();
    results->setSpacing(4);
    results->addStretch();
    _metrics = new kit::BodyLabel(this);
    _metrics->setObjectName(QStringLiteral("diagMetrics"));
    _metrics->setTextFormat(Qt::PlainText);
    _metrics->setWordWrap(true);
    results->addWidget(_metrics);
    _verdict = new kit::CaptionLabel(this);
    _verdict->setObjectName(QStringLiteral("diagVerdict"));
    _verdict->setTextFormat(Qt::PlainText);
    // The result lines wrap, so a narrow window keeps the whole card in view.
    _verdict->setWordWrap(true);
    results->addWidget(_verdict);
    if (!result.checks.empty()) {
        _checks = new kit::CaptionLabel(this);
        _checks->setObjectName(QStringLiteral("diagChecks"));
        // Details come from the adapter's own settings: never read as markup.
        _checks->setTextFormat(Qt::PlainText);
        _checks->setWordWrap(true);
        results->addWidget(_checks);
    }
    results->addStretch();
    // The results take the width left between the name and the badge.
    row->addLayout(results, 1);

    // A check that could not run measured nothing: no loss, no verdict on the link.
    _badge = kit::InfoBadge::make(QString(), this,
                                  health_badge_level(probe_ran(result) ? status : QStringLiteral("unstable")));
    _badge->setObjectName(QStringLiteral("diagBadge"));
    _badge->setTextFormat(Qt::PlainText);
    row->addWidget(_badge, 0, Qt::AlignVCenter);

    setAccessibleName(name);
    retranslate_ui();
}

void DiagResultCard::retranslate_ui()
{
    if (probe_ran(_result)) {
        _metrics->setText(diag_metrics_line(_result));
        _verdict->setText(brinova::tr(QStringLiteral("diag_desc_") + _status));
        _badge->setText(brinova::tr(QStringLiteral("diag_status_") + _status));
    } else {
        _metrics->setText(
            brinova::tr(QStringLiteral("diag_not_run"), {{QStringLiteral("reason"), text_of(_result.note).trimmed()}}));
        _verdict->setText(not_run_advice(strip_whitespace(_result.note)));
        _badge->setText(brinova::tr(QStringLiteral("diag_status_not_run")));
    }
    if (_checks) {
        QStringList lines;
        for (const auto& check : _result.checks)
            lines << diag_check_line(check);
        _checks->setText(lines.join(QLatin1Char('\n')));
    }
    _badge->updateGeometry();
}

}  // namespace brinova
