#pragma once

#include "ui/kit/card_widget.h"
#include "ui/kit/info_badge.h"
#include "utils/diagnostic_runner.h"

#include <QString>

namespace brinova::kit {
class BodyLabel;
class CaptionLabel;
}  // namespace brinova::kit

namespace brinova {

// The badge level of a health word (HEALTH_LEVEL, shared with the home page's
// rows); other words take the neutral level.
kit::InfoLevel health_badge_level(const QString& status);

// "✓", "⚠" or "✕" for a check level, "•" for any other word. An empty level
// counts as "warn".
QString check_marker(const QString& level);

// "Packet Loss 0%  ·  Avg Latency 23ms  ·  Jitter 4ms" in the current language.
QString diag_metrics_line(const DiagnosticResult& result);

// One configuration check as a line: marker, label, ": ", detail.
QString diag_check_line(const ConfigurationCheck& check);

// One adapter's check result: name and address, loss, latency and jitter, a
// verdict, the configuration checks and a badge coloured by the health word.
// It keeps its record, so a language switch words it again.
class DiagResultCard : public kit::ElevatedCardWidget {
    Q_OBJECT
public:
    explicit DiagResultCard(const DiagnosticResult& result, QWidget* parent = nullptr);

    // Every composed text again, in the current language.
    void retranslate_ui();

private:
    DiagnosticResult _result;
    QString _status;
    kit::BodyLabel* _metrics = nullptr;
    kit::CaptionLabel* _verdict = nullptr;
    kit::CaptionLabel* _checks = nullptr;
    kit::InfoBadge* _badge = nullptr;
};

}  // namespace brinova
