#pragma once

#include "app/settings.h"

#include <QString>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QButtonGroup;

namespace brinova {

namespace kit {
class CaptionLabel;
class ComboBox;
class LineEdit;
class PushSettingCard;
class RadioButton;
class SettingCard;
class SettingCardGroup;
class SpinBox;
class SwitchSettingCard;
class TitleLabel;
}  // namespace kit


// Language, theme, window material, close behaviour, local ports, DNS fallback
// and DNS-over-HTTPS provider, blocked-domain switches, start at logon and the
// configuration folder. Each control hands its value to the settings store
// (which writes the files, the tracker and the autostart entry) before it tells
// the main window by a signal; it writes no file and never touches an engine.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int DEFAULT_SOCKS_PORT = 10800;
    static constexpr int DEFAULT_HTTP_PORT = 10801;
    static constexpr int PORT_MIN = 1;
    static constexpr int PORT_MAX = 65534;

    // `settings` outlives the page.
    explicit SettingsPage(Settings& settings, QWidget* parent = nullptr);
    ~SettingsPage() override;

    // Locks the settings that reach under the running engines (DNS, provider and
    // the blocked-domain cards); everything else stays usable.
    void set_controls_enabled(bool enabled);
    void retranslate_ui();

    // The address rule that config.json applies to dns_server: four dot-separated
    // decimal parts 0..255 without leading zeros, blanks allowed only around it.
    static bool _is_valid_ipv4(const QString& value);

    kit::TitleLabel* _page_title = nullptr;
    kit::SettingCardGroup* global_group = nullptr;
    kit::SettingCardGroup* network_group = nullptr;
    kit::SettingCardGroup* advanced_network_group = nullptr;
    kit::SettingCardGroup* startup_group = nullptr;

    kit::SettingCard* lang_card = nullptr;
    kit::SettingCard* theme_card = nullptr;
    kit::SwitchSettingCard* mica_card = nullptr;
    kit::SettingCard* close_card = nullptr;
    kit::SettingCard* port_card = nullptr;
    kit::SettingCard* dns_card = nullptr;
    kit::SettingCard* doh_card = nullptr;
    kit::SwitchSettingCard* blocked_enable_card = nullptr;
    kit::SwitchSettingCard* blocked_expiry_card = nullptr;
    kit::PushSettingCard* blocked_manage_card = nullptr;
    kit::SwitchSettingCard* autostart_card = nullptr;
    kit::PushSettingCard* config_path_card = nullptr;

    kit::ComboBox* lang_combo = nullptr;
    kit::ComboBox* theme_combo = nullptr;
    kit::RadioButton* close_tray_radio = nullptr;
    kit::RadioButton* close_exit_radio = nullptr;
    QButtonGroup* close_group = nullptr;
    kit::SpinBox* socks_spin = nullptr;
    kit::SpinBox* http_spin = nullptr;
    kit::CaptionLabel* _socks_label = nullptr;
    kit::CaptionLabel* _http_label = nullptr;
    kit::LineEdit* dns_edit = nullptr;
    kit::ComboBox* doh_combo = nullptr;

signals:
    void language_changed(const QString& lang_code);
    void ports_changed(int socks, int http);
    void info_message(const QString& text);
    void success_message(const QString& text);
    void warning_message(const QString& text);
    void dns_changed(const QString& dns_server, const QString& doh_provider);
    void mica_effect_changed(bool enabled);
    void blocked_domain_settings_changed();
    void blocked_domains_requested();

private:
    void _init_ui();
    void _on_language_changed(int index);
    void _on_theme_changed(int index);
    void _on_mica_effect_changed(bool enabled);
    void _on_close_behavior_changed(QAbstractButton* button);
    void _on_port_changed();
    void _on_dns_edit_finished();
    void _on_doh_policy_changed(int index);
    void _on_blocked_enable_changed(bool checked);
    void _on_blocked_expiry_changed(bool checked);
    void _on_autostart_known(bool enabled);
    void _on_autostart_changed(bool checked);
    void _on_autostart_set(bool enabled, bool done);
    void _open_config_dir();
    // Names that assistive technology reads for controls whose own text says nothing.
    void _update_accessible_names();

    Settings& _settings;
};

}  // namespace brinova
