/*
 * Cards that show a translated title over a value text. The base card keeps the title's key so the
 * title can be looked up again when the language changes, while the value stays the caller's text.
 * KernelMetricCard remembers a mode and a running flag as well, and set_mode turns them into the
 * value.
 */
#include "ui/pages/metric_card.h"

#include "ui/i18n.h"

#include <QVBoxLayout>

namespace brinova {

MetricCard::MetricCard(const QString& title_key, const QString& value, QWidget* parent)
    : kit::ElevatedCardWidget(parent),
      title_label(new kit::CaptionLabel(brinova::tr(title_key), this)),
      value_label(new kit::StrongBodyLabel(value, this)),
      _title_key(title_key)
{
    // Plain text, so a value with angle brackets in it is shown as written, not read as markup.
    value_label->setTextFormat(Qt::PlainText);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(8);
    layout->addWidget(title_label);
    layout->addWidget(value_label);
    layout->addStretch();
    setAccessibleName(title_label->text());
}

void MetricCard::set_value(const QString& value)
{
    value_label->setText(value);
}

void MetricCard::retranslate_ui()
{
    title_label->setText(brinova::tr(_title_key));
    setAccessibleName(title_label->text());
}

KernelMetricCard::KernelMetricCard(QWidget* parent)
    : MetricCard(QStringLiteral("home_metric_kernel"), brinova::tr(QStringLiteral("home_kernel_proxy")), parent)
{
}

void KernelMetricCard::set_mode(const QString& mode, bool running)
{
    _mode = mode;
    _running = running;
    QString key;
    // A stopped kernel reads as idle whatever its mode; while running, every mode but tun, an
    // empty one included, reads as proxy.
    if (!running)
        key = QStringLiteral("home_kernel_idle");
    else if (mode == QLatin1String("tun"))
        key = QStringLiteral("home_kernel_tun");
    else
        key = QStringLiteral("home_kernel_proxy");
    set_value(brinova::tr(key));
}

void KernelMetricCard::retranslate_ui()
{
    // The base call renews only the title; replaying the stored state rewords the value.
    MetricCard::retranslate_ui();
    set_mode(_mode, _running);
}

}  // namespace brinova
