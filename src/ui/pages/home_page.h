#pragma once

#include "ui/pages/adapter_row.h"
#include "ui/pages/metric_card.h"
#include "utils/network_utils.h"
#include "utils/shared_types.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

class QVBoxLayout;

namespace brinova {

struct TrafficPayload;

namespace kit {
class BodyLabel;
class CaptionLabel;
class DisplayLabel;
class ElevatedCardWidget;
class IndeterminateProgressRing;
class PushButton;
class SegmentedWidget;
class SmoothScrollArea;
class SubtitleLabel;
class StrongBodyLabel;
class SwitchButton;
class TransparentToolButton;
}  // namespace kit

// The dashboard: run mode, engine switch, weighted scheduler, the adapter rows
// with their weights and health, live speeds and four counters. It only shows
// what the main window hands it and reports the user's intent by signals; its
// setters emit nothing.
class HomePage : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(QWidget* parent = nullptr);

    // Adapter rows.
    void rebuild_cards(const std::vector<AdapterInfo>& adapters, const QStringList& checked_aliases = {},
                       const ScheduleWeights& schedule_weights = {});
    void set_all_checked(bool checked);
    void set_card_checked(const QString& alias, bool checked);
    QStringList get_checked_aliases() const;
    ScheduleWeights get_schedule_weights() const;

    // Live traffic and health.
    void update_total(double down_mbps, double up_mbps, int connections);
    void update_telemetry(const TrafficPayload& payload);
    void reset_telemetry();
    void update_health(const QString& alias, const QString& status);
    // A byte count in steps of 1024 with its unit, two decimals: "1.50 KB".
    static QString _format_bytes(double value);

    // Engine, mode and scheduler.
    void set_engine_state(bool running, int socks_port = 0, int http_port = 0);
    void set_engine_busy(bool busy);
    void set_engine_startup_status(const QString& text);
    void set_adapter_controls_enabled(bool enabled);
    void set_controls_enabled(bool enabled);
    QString current_mode() const;
    void set_mode(const QString& key);
    void set_weighted_scheduler(bool enabled);
    bool is_weighted_scheduler() const;

    void refresh_theme();
    void retranslate_ui();

    // The rows in the order shown.
    const std::vector<AdapterRow*>& rows() const { return _cards; }
    AdapterRow* row(const QString& alias) const;

    // Read-only views of the page's state, for the window's tests and the gallery.
    bool engine_running() const { return _engine_running; }
    bool engine_busy() const { return _engine_busy; }
    bool adapter_controls_enabled() const { return _adapter_controls_enabled; }
    double accelerated_bytes() const { return _accelerated_bytes; }
    QString stored_mode() const { return _current_mode; }

    // Used directly by the main window.
    kit::SwitchButton* engine_switch;
    kit::TransparentToolButton* refresh_btn;

    kit::SegmentedWidget* mode_segment;
    kit::PushButton* select_all_btn;
    kit::PushButton* deselect_all_btn;
    MetricCard* conn_metric;
    MetricCard* traffic_metric;
    MetricCard* latency_metric;
    KernelMetricCard* kernel_metric;

signals:
    void engine_toggled(bool checked);
    void select_all_clicked();
    void deselect_all_clicked();
    void refresh_clicked();
    void adapter_checked(const QString& alias, bool checked);
    void adapter_weight_changed(const QString& alias, int weight);
    void mode_changed(const QString& mode);
    void weighted_toggled(bool enabled);

private:
    void _init_ui();
    kit::ElevatedCardWidget* _build_engine_card();
    kit::ElevatedCardWidget* _build_adapters_card();
    QLayout* _build_metric_matrix();
    void _on_mode_changed(const QString& key);
    void _on_weighted_toggled(bool enabled);
    void _apply_hero_color();
    void _show_up_conn(double up_mbps, int connections);
    void _show_connections(int connections);
    void _apply_accessible_names();
    void _set_engine_status(const QString& text);
    // The ports line shows only in system-proxy mode.
    void _show_ports_for_mode();
    // The scheduler's state word, and that it is locked while acceleration runs.
    void _show_weighted_status();
    // The focus left the engine switch for the busy ring and returns when work ends.
    bool _focus_waits_on_ring = false;

    std::vector<AdapterRow*> _cards;
    bool _adapter_controls_enabled = true;
    double _accelerated_bytes = 0.0;
    double _last_down_mbps = 0.0;
    double _last_up_mbps = 0.0;
    int _last_connections = 0;
    QString _current_mode = QStringLiteral("tun");
    int _last_socks_port = 10800;
    int _last_http_port = 10801;
    bool _engine_running = false;
    bool _engine_busy = false;

    kit::SubtitleLabel* _engine_title = nullptr;
    kit::CaptionLabel* _mode_label = nullptr;
    kit::StrongBodyLabel* _engine_label = nullptr;
    kit::CaptionLabel* _engine_hint = nullptr;
    kit::IndeterminateProgressRing* _engine_loading = nullptr;
    kit::CaptionLabel* _engine_status = nullptr;
    kit::SwitchButton* _weighted_switch = nullptr;
    kit::StrongBodyLabel* _weighted_label = nullptr;
    kit::CaptionLabel* _weighted_hint = nullptr;
    kit::CaptionLabel* _weighted_status = nullptr;
    kit::CaptionLabel* _engine_ports = nullptr;
    kit::DisplayLabel* _speed_value = nullptr;
    kit::SubtitleLabel* _speed_unit = nullptr;
    kit::CaptionLabel* _speed_caption = nullptr;
    kit::CaptionLabel* _up_conn = nullptr;
    kit::SubtitleLabel* _adapters_title = nullptr;
    QWidget* _rows_host = nullptr;
    QVBoxLayout* _rows_layout = nullptr;
    kit::SmoothScrollArea* _rows_scroll = nullptr;
    kit::BodyLabel* _empty_label = nullptr;
};

}  // namespace brinova
