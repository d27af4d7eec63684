#pragma once

#include "ui/kit/info_badge.h"
#include "utils/network_utils.h"

#include <QMap>
#include <QString>
#include <QWidget>

#include <optional>

class QHBoxLayout;

namespace brinova {

namespace kit {
class CaptionLabel;
class BodyLabel;
class CheckBox;
class IconWidget;
class SpinBox;
class StrongBodyLabel;
}  // namespace kit

// Badge level of each health word a diagnosis can give.
const QMap<QString, kit::InfoLevel>& HEALTH_LEVEL();
// The level of every other word: not checked yet, or not a health word.
inline constexpr kit::InfoLevel DEFAULT_INFO_LEVEL = kit::InfoLevel::INFOAMTION;

// One adapter on the home page: pick it (check box), set its share of new
// connections (weight 1..100), and see its address, live traffic and health.
// It reports by signals and is driven through its methods; it owns no state
// beyond what it shows.
class AdapterRow : public QWidget {
    Q_OBJECT
public:
    AdapterRow(const AdapterInfo& adapter, double schedule_weight = 1, QWidget* parent = nullptr);

    // A missing, zero or non-finite weight counts as 1; otherwise its whole part,
    // truncated toward zero, brought into 1..100.
    static int weight_rule(std::optional<double> weight);

    QString alias() const { return _alias; }
    int schedule_weight() const;

    // Sets the check box without a signal and re-styles the row.
    void set_checked(bool checked);
    bool is_checked() const;
    void refresh_theme();
    void update_telemetry(double speed_mbps, int connections);
    // The same with the traffic text's pattern (tr of "home_row_traffic") read
    // once by the caller: the page reads it once per tick for all its rows.
    void update_telemetry(double speed_mbps, int connections, const QString& traffic_pattern);
    void reset_telemetry();
    // Replaces the badge: a health word gets its level, anything else "not checked".
    void update_health(const QString& status);
    void retranslate_ui();

    std::optional<QString> last_status() const { return _last_status; }
    double last_speed_mbps() const { return _last_speed_mbps; }

    kit::CheckBox* checkbox;

    // The row's parts, for the page's tests and the gallery.
    kit::IconWidget* icon_widget() const { return _icon; }
    kit::StrongBodyLabel* name_label() const { return _name_label; }
    kit::CaptionLabel* ip_label() const { return _ip_label; }
    kit::BodyLabel* speed_label() const { return _speed_label; }
    kit::SpinBox* weight_spin() const { return _bw_spin; }
    kit::InfoBadge* health_badge() const { return _health_badge; }

signals:
    void toggled(const QString& alias, bool checked);
    void weight_changed(const QString& alias, int weight);

private:
    void _on_toggled(bool checked);
    void _on_bw_changed(int value);
    void _apply_active_style(bool active);
    QString _address_text() const;
    QString _traffic_text() const;
    QString _traffic_text(const QString& pattern) const;
    void _apply_accessible_names();

    QString _alias;
    QString _ip;
    bool _is_ppp = false;
    std::optional<QString> _last_status;
    double _last_speed_mbps = 0.0;
    int _last_connections = 0;

    QHBoxLayout* _layout;
    kit::IconWidget* _icon;
    kit::StrongBodyLabel* _name_label;
    kit::CaptionLabel* _ip_label;
    kit::BodyLabel* _speed_label;
    kit::CaptionLabel* _bw_unit;
    kit::SpinBox* _bw_spin;
    kit::InfoBadge* _health_badge;
};

}  // namespace brinova
