#pragma once

#include "ui/kit/card_widget.h"
#include "ui/kit/fluent_label.h"

#include <QString>

namespace brinova {

// A small counter card: a translated title over a value text that the page
// formats; the card never formats or remembers figures of its own.
class MetricCard : public kit::ElevatedCardWidget {
    Q_OBJECT
public:
    MetricCard(const QString& title_key, const QString& value, QWidget* parent = nullptr);

    void set_value(const QString& value);
    QString value() const { return value_label->text(); }
    QString title_key() const { return _title_key; }
    // Re-reads the title; the value stays as it is.
    virtual void retranslate_ui();

    kit::CaptionLabel* title_label;
    kit::StrongBodyLabel* value_label;

private:
    QString _title_key;
};

// The card that words the engine's state: idle, or which mode is managing traffic.
class KernelMetricCard : public MetricCard {
    Q_OBJECT
public:
    explicit KernelMetricCard(QWidget* parent = nullptr);

    void set_mode(const QString& mode, bool running);
    QString mode() const { return _mode; }
    bool running() const { return _running; }
    void retranslate_ui() override;

private:
    QString _mode = QStringLiteral("proxy");
    bool _running = false;
};

}  // namespace brinova
