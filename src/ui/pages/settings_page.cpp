/*
 * Builds the settings page and carries each change from a control to the Settings object and on to
 * the rest of the program by signals. _init_ui() creates the cards group by group from stored
 * values; after that a control's change signal runs its handler, which stores the value and then
 * emits or applies it. Autostart is different: the request is answered later through signals of
 * Settings, and the switch stays disabled in between. Combo items are addressed by position in
 * several places, so their order is shared between construction, handlers and retranslate_ui().
 */
#include "ui/pages/settings_page.h"
#include "ui/pages/page_scroll.h"

#include "ui/i18n.h"
#include "ui/kit/check_box.h"
#include "ui/kit/combo_box.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/scroll_area.h"
#include "ui/kit/setting_card.h"
#include "ui/kit/spin_box.h"
#include "ui/kit/teardown.h"
#include "ui/kit/theme.h"
#include "ui/pages/resolve_icon.h"
#include "utils/config_manager.h"

#include <QButtonGroup>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include <array>
#include <utility>

namespace brinova {

namespace {

// Theme code to theme combo index (construction).
int theme_index(const QString& code)
{
    // These indexes are the positions at which _init_ui() adds the theme items. A code outside the
    // table gives 0, the same as "auto".
    static const std::array<std::pair<const char*, int>, 3> table{{{"auto", 0}, {"light", 1}, {"dark", 2}}};
    for (const auto& [name, index] : table)
        if (code == QLatin1String(name)) return index;
    return 0;
}

// Theme combo index to the kit's theme (handler): keyed by index, not by code.
kit::Theme theme_for_index(int index)
{
    // Entry i must be the theme of combo item i: 0 auto, 1 light, 2 dark. The range check also
    // covers -1, which a combo reports when nothing is selected, and answers AUTO.
    static const std::array<kit::Theme, 3> table{kit::Theme::AUTO, kit::Theme::LIGHT, kit::Theme::DARK};
    return index >= 0 && index < int(table.size()) ? table[size_t(index)] : kit::Theme::AUTO;
}

// Appends controls to the right end of a card's row, in the order given. Each pair is a widget and
// the extra pixels after it: {{_socks_label, 0}, {socks_spin, 10}} adds no gap between label and
// box and 10 pixels behind the box.
void place(kit::SettingCard* card, std::initializer_list<std::pair<QWidget*, int>> controls)
{
    for (const auto& [widget, spacing_after] : controls) {
        card->hBoxLayout->addWidget(widget, 0, Qt::AlignRight);
        if (spacing_after > 0) card->hBoxLayout->addSpacing(spacing_after);
    }
}

// Long hints (the English ones above all) wrap inside the card instead of
// widening the page past its window and pushing the controls out of sight: the
// text column takes the free width of the row and the card grows in height.
void wrap_content(kit::SettingCard* card)
{
    card->contentLabel->setWordWrap(true);
    // An empty alignment lets the label fill the column's width; an aligned label would keep to
    // its size hint and have less room to wrap in.
    card->vBoxLayout->setAlignment(card->contentLabel, Qt::Alignment());
    for (int i = 0; i < card->hBoxLayout->count(); ++i) {
        QLayoutItem* item = card->hBoxLayout->itemAt(i);
        // layout() is null for widget and spacer items, so only the item that holds the text
        // column gets stretch 1. The controls get 0 and keep the width they ask for.
        card->hBoxLayout->setStretch(i, item->layout() == card->vBoxLayout ? 1 : 0);
    }
    card->hBoxLayout->setAlignment(Qt::Alignment());
    // The right margin is 0 because place() already ends a card's row with its own spacing, 16
    // pixels after the last control.
    card->hBoxLayout->setContentsMargins(16, 10, 0, 10);
}

}  // namespace

// The page keeps a reference to `settings`, not a copy, so the object must outlive the page.
SettingsPage::SettingsPage(Settings& settings, QWidget* parent) : QWidget(parent), _settings(settings)
{
    setObjectName(QStringLiteral("settingsPage"));
    _init_ui();
}

// The QWidget base destructor deletes the child widgets after this class's own part has gone.
// Their callbacks into the page therefore have to end here, while its members still exist.
SettingsPage::~SettingsPage()
{
    // The address field loses its focus as the page goes and would call back.
    kit::detachChildren(this);
}

// Creates all cards and wires them, once, from the constructor. The handlers, retranslate_ui() and
// set_controls_enabled() use the widgets without null checks, so each of those must be created
// here.
void SettingsPage::_init_ui()
{
    const PageScroll page = make_page_scroll(this, QMargins(36, 28, 36, 28), 20);
    kit::style_scroll_bars(page.scroll);
    QWidget* content = page.content;
    QVBoxLayout* layout = page.column;

    _page_title = new kit::TitleLabel(brinova::tr(QStringLiteral("nav_settings")), content);
    layout->addWidget(_page_title);
    layout->addSpacing(8);

    // Every control takes its stored value before its change signal is wired, so
    // building the page never runs a handler, writes a store or emits.
    global_group = new kit::SettingCardGroup(brinova::tr(QStringLiteral("settings_global")), content);

    lang_card = new kit::SettingCard(resolve_icon({QStringLiteral("LANGUAGE"), QStringLiteral("DICTIONARY")}),
                                     brinova::tr(QStringLiteral("settings_language")), QString(), global_group);
    lang_combo = new kit::ComboBox(lang_card);
    lang_combo->addItem(brinova::tr(QStringLiteral("settings_language_zh")), QStringLiteral("zh"));
    lang_combo->addItem(brinova::tr(QStringLiteral("settings_language_en")), QStringLiteral("en"));
    const int lang_index = lang_combo->findData(Settings::stored_language());
    // findData() gives -1 for a stored code that is not in the list; the first item, "zh", is
    // shown then.
    lang_combo->setCurrentIndex(lang_index < 0 ? 0 : lang_index);
    connect(lang_combo, &QComboBox::currentIndexChanged, this, &SettingsPage::_on_language_changed);
    place(lang_card, {{lang_combo, 16}});
    global_group->addSettingCard(lang_card);

    theme_card = new kit::SettingCard(
        resolve_icon({QStringLiteral("PALETTE"), QStringLiteral("CONSTRACT"), QStringLiteral("BRUSH")}),
        brinova::tr(QStringLiteral("settings_theme")), brinova::tr(QStringLiteral("settings_theme_hint")), global_group);
    theme_combo = new kit::ComboBox(theme_card);
    // theme_index(), theme_for_index() and retranslate_ui() all rely on this order, so a new or
    // moved item has to be matched in each of them.
    theme_combo->addItem(brinova::tr(QStringLiteral("settings_theme_auto")), QStringLiteral("auto"));
    theme_combo->addItem(brinova::tr(QStringLiteral("settings_theme_light")), QStringLiteral("light"));
    theme_combo->addItem(brinova::tr(QStringLiteral("settings_theme_dark")), QStringLiteral("dark"));
    // Only the item is selected here; the main window applies the stored theme at start.
    theme_combo->setCurrentIndex(theme_index(Settings::stored_theme()));
    connect(theme_combo, &QComboBox::currentIndexChanged, this, &SettingsPage::_on_theme_changed);
    place(theme_card, {{theme_combo, 16}});
    global_group->addSettingCard(theme_card);

    mica_card = new kit::SwitchSettingCard(
        resolve_icon({QStringLiteral("BRUSH"), QStringLiteral("PALETTE"), QStringLiteral("CONSTRACT")}),
        brinova::tr(QStringLiteral("settings_mica_effect")), brinova::tr(QStringLiteral("settings_mica_effect_hint")),
        global_group);
    mica_card->setChecked(Settings::stored_mica_enabled());
    connect(mica_card, &kit::SwitchSettingCard::checkedChanged, this, &SettingsPage::_on_mica_effect_changed);
    global_group->addSettingCard(mica_card);

    close_card = new kit::SettingCard(
        resolve_icon({QStringLiteral("CLOSE"), QStringLiteral("POWER_BUTTON"), QStringLiteral("EMBED")}),
        brinova::tr(QStringLiteral("settings_close_behavior")), QString(), global_group);
    close_tray_radio = new kit::RadioButton(brinova::tr(QStringLiteral("settings_close_to_tray")), close_card);
    close_exit_radio = new kit::RadioButton(brinova::tr(QStringLiteral("settings_close_to_exit")), close_card);
    close_group = new QButtonGroup(this);
    close_group->setExclusive(true);
    // The ids 0 and 1 are what _on_close_behavior_changed() tells the two choices apart by.
    close_group->addButton(close_tray_radio, 0);
    close_group->addButton(close_exit_radio, 1);
    // Only the exact text "exit" selects the exit button; any other stored value shows as close to
    // tray.
    const bool close_exits = _settings.close_behavior() == QLatin1String("exit");
    (close_exits ? close_exit_radio : close_tray_radio)->setChecked(true);
    // buttonClicked reports clicks, not setChecked(), and also comes when the button already
    // chosen is clicked again; the same value is then stored once more.
    connect(close_group, &QButtonGroup::buttonClicked, this, &SettingsPage::_on_close_behavior_changed);
    place(close_card, {{close_tray_radio, 12}, {close_exit_radio, 16}});
    global_group->addSettingCard(close_card);

    port_card = new kit::SettingCard(
        resolve_icon({QStringLiteral("CONNECT"), QStringLiteral("GLOBE"), QStringLiteral("WIFI")}),
        brinova::tr(QStringLiteral("settings_proxy_port")), QString(), global_group);
    socks_spin = new kit::SpinBox(port_card);
    // The range comes before the value: QSpinBox starts with a maximum of 99, and setValue() would
    // cut a port such as 1080 down to it.
    socks_spin->setRange(PORT_MIN, PORT_MAX);
    socks_spin->setValue(_settings.socks_port());
    // Both port boxes share one handler, which reads the two values itself and so does not need to
    // know which box changed.
    connect(socks_spin, &QSpinBox::valueChanged, this, &SettingsPage::_on_port_changed);
    http_spin = new kit::SpinBox(port_card);
    http_spin->setRange(PORT_MIN, PORT_MAX);
    http_spin->setValue(_settings.http_port());
    connect(http_spin, &QSpinBox::valueChanged, this, &SettingsPage::_on_port_changed);
    _socks_label = new kit::CaptionLabel(brinova::tr(QStringLiteral("settings_socks_label")), port_card);
    _http_label = new kit::CaptionLabel(brinova::tr(QStringLiteral("settings_http_label")), port_card);
    place(port_card, {{_socks_label, 0}, {socks_spin, 10}, {_http_label, 0}, {http_spin, 16}});
    global_group->addSettingCard(port_card);

    layout->addWidget(global_group);

    network_group = new kit::SettingCardGroup(brinova::tr(QStringLiteral("settings_network_dns")), content);

    dns_card = new kit::SettingCard(
        resolve_icon({QStringLiteral("CONNECT"), QStringLiteral("GLOBE"), QStringLiteral("WIFI")}),
        brinova::tr(QStringLiteral("settings_dns_server")), brinova::tr(QStringLiteral("settings_dns_fallback_hint")),
        network_group);
    dns_edit = new kit::LineEdit(dns_card);
    dns_edit->setPlaceholderText(brinova::tr(QStringLiteral("settings_dns_placeholder")));
    dns_edit->setText(_settings.dns_server());
    // editingFinished comes on Enter or when the field loses focus, so a half-typed address is not
    // checked at every key.
    connect(dns_edit, &QLineEdit::editingFinished, this, &SettingsPage::_on_dns_edit_finished);
    place(dns_card, {{dns_edit, 16}});
    network_group->addSettingCard(dns_card);

    doh_card = new kit::SettingCard(
        resolve_icon({QStringLiteral("GLOBE"), QStringLiteral("CONNECT"), QStringLiteral("WIFI")}),
        brinova::tr(QStringLiteral("settings_doh_policy")), brinova::tr(QStringLiteral("settings_doh_hint")),
        network_group);
    doh_combo = new kit::ComboBox(doh_card);
    // The item data is the provider code that gets stored, and retranslate_ui() renames the items
    // by position, so this order has to match the one there.
    doh_combo->addItem(brinova::tr(QStringLiteral("settings_doh_auto")), QStringLiteral("auto"));
    doh_combo->addItem(brinova::tr(QStringLiteral("settings_doh_alidns")), QStringLiteral("alidns"));
    doh_combo->addItem(brinova::tr(QStringLiteral("settings_doh_dnspod")), QStringLiteral("dnspod"));
    doh_combo->addItem(brinova::tr(QStringLiteral("settings_doh_google")), QStringLiteral("google"));
    // The stored code is lowered first because the item codes are lower case and findData()
    // compares case-sensitively: "Google" finds item 3. An unknown provider shows as item 0,
    // "auto".
    const int doh_index = doh_combo->findData(_settings.doh_provider().toLower());
    doh_combo->setCurrentIndex(doh_index < 0 ? 0 : doh_index);
    connect(doh_combo, &QComboBox::currentIndexChanged, this, &SettingsPage::_on_doh_policy_changed);
    place(doh_card, {{doh_combo, 16}});
    network_group->addSettingCard(doh_card);

    layout->addWidget(network_group);

    advanced_network_group = new kit::SettingCardGroup(brinova::tr(QStringLiteral("settings_advanced_network")), content);
    blocked_enable_card = new kit::SwitchSettingCard(
        resolve_icon({QStringLiteral("BLOCK"), QStringLiteral("CANCEL"), QStringLiteral("CLOSE")}),
        brinova::tr(QStringLiteral("blocked_enable")), brinova::tr(QStringLiteral("blocked_enable_hint")),
        advanced_network_group);
    blocked_enable_card->setChecked(_settings.blocked_domain_bypass());
    connect(blocked_enable_card, &kit::SwitchSettingCard::checkedChanged, this,
            &SettingsPage::_on_blocked_enable_changed);
    advanced_network_group->addSettingCard(blocked_enable_card);

    blocked_expiry_card = new kit::SwitchSettingCard(
        resolve_icon({QStringLiteral("HISTORY"), QStringLiteral("SYNC"), QStringLiteral("UPDATE")}),
        brinova::tr(QStringLiteral("blocked_expiry_toggle")), brinova::tr(QStringLiteral("blocked_expiry_hint")),
        advanced_network_group);
    blocked_expiry_card->setChecked(_settings.blocked_domain_expiry());
    connect(blocked_expiry_card, &kit::SwitchSettingCard::checkedChanged, this,
            &SettingsPage::_on_blocked_expiry_changed);
    advanced_network_group->addSettingCard(blocked_expiry_card);

    blocked_manage_card = new kit::PushSettingCard(
        brinova::tr(QStringLiteral("settings_blocked_domains_open")),
        resolve_icon({QStringLiteral("BLOCK"), QStringLiteral("CANCEL"), QStringLiteral("CLOSE")}),
        brinova::tr(QStringLiteral("settings_blocked_domains_manage")),
        brinova::tr(QStringLiteral("settings_blocked_domains_manage_hint")), advanced_network_group);
    // The click is passed straight on as the page's own signal; the page neither opens nor holds
    // the list of domains.
    connect(blocked_manage_card, &kit::PushSettingCard::clicked, this, &SettingsPage::blocked_domains_requested);
    advanced_network_group->addSettingCard(blocked_manage_card);

    layout->addWidget(advanced_network_group);

    startup_group = new kit::SettingCardGroup(brinova::tr(QStringLiteral("settings_config_group")), content);

    autostart_card = new kit::SwitchSettingCard(
        resolve_icon({QStringLiteral("POWER_BUTTON"), QStringLiteral("EMBED"), QStringLiteral("APPLICATION")}),
        brinova::tr(QStringLiteral("settings_autostart")), brinova::tr(QStringLiteral("settings_autostart_hint")),
        startup_group);
    // The stored choice until the system answers (off when it cannot tell);
    // the switch waits for that answer, and for each change, before it takes a click.
    autostart_card->setChecked(_settings.stored_autostart());
    autostart_card->switchButton->setEnabled(false);
    connect(autostart_card, &kit::SwitchSettingCard::checkedChanged, this, &SettingsPage::_on_autostart_changed);
    connect(&_settings, &Settings::autostart_known, this, &SettingsPage::_on_autostart_known);
    connect(&_settings, &Settings::autostart_set, this, &SettingsPage::_on_autostart_set);
    // The query goes out only after both answer signals are connected and the switch is disabled.
    // An answer given during the call itself would otherwise be missed, or the switch would be
    // disabled after it and stay so.
    _settings.query_autostart();
    startup_group->addSettingCard(autostart_card);

    // Shown on the card only if get_config_path() or the conversion of its result throws; a
    // failure there must not stop the page from being built.
    QString config_path = QStringLiteral("~/.brinova/config.json");
    try {
        config_path = QString::fromStdString(get_config_path().string());
    } catch (...) {
    }
    config_path_card = new kit::PushSettingCard(QStringLiteral("\u2026"),
                                                resolve_icon({QStringLiteral("FOLDER"), QStringLiteral("DOCUMENT")}),
                                                brinova::tr(QStringLiteral("settings_config_path")), config_path,
                                                startup_group);
    connect(config_path_card, &kit::PushSettingCard::clicked, this, &SettingsPage::_open_config_dir);
    startup_group->addSettingCard(config_path_card);

    layout->addWidget(startup_group);
    layout->addStretch(1);

    // findChildren() searches the whole tree below `content` and also returns the switch and push
    // cards, which are SettingCards too. It has to run after the last card is added, since a card
    // made later would keep its unwrapped hint.
    for (kit::SettingCard* card : content->findChildren<kit::SettingCard*>()) wrap_content(card);

    _update_accessible_names();
}

// Stores the language, renews this page's texts, then tells the listeners. retranslate_ui() also
// renames the items of lang_combo, the sender of this change, but renaming leaves the current
// index alone, so this handler is not entered again.
void SettingsPage::_on_language_changed(int index)
{
    const QString code = lang_combo->itemData(index).toString();
    _settings.set_language(code);  // `language` and `ui/language`
    retranslate_ui();
    emit language_changed(code);
    emit info_message(brinova::tr(QStringLiteral("settings_lang_saved")));
}

void SettingsPage::_on_theme_changed(int index)
{
    // The code in the item data is what is stored, while the index picks the theme to apply. The
    // two agree only while the item order and the table in theme_for_index() do.
    _settings.set_theme(theme_combo->itemData(index).toString());
    kit::setTheme(theme_for_index(index));
}

void SettingsPage::_on_mica_effect_changed(bool enabled)
{
    _settings.set_mica_enabled(enabled);
    emit mica_effect_changed(enabled);
}

void SettingsPage::_on_close_behavior_changed(QAbstractButton* button)
{
    // Only id 1, the exit button, stores "exit"; id 0 stores "tray".
    _settings.set_close_behavior(close_group->id(button) == 1 ? QStringLiteral("exit") : QStringLiteral("tray"));
}

void SettingsPage::_on_port_changed()
{
    // The two ports are stored and announced as a pair, even when one has changed: moving SOCKS
    // from 1080 to 1081 with HTTP at 8080 sends (1081, 8080). This runs at each step of a box's
    // arrows, so listeners must cope with a series of close values.
    const int socks = socks_spin->value();
    const int http = http_spin->value();
    _settings.set_ports(socks, http);
    emit ports_changed(socks, http);
}

bool SettingsPage::_is_valid_ipv4(const QString& value)
{
    // The shared checker takes a JSON value, so the trimmed text is wrapped in one. Surrounding
    // blanks do not make an address invalid.
    return is_valid_ipv4(ordered_json(value.trimmed().toStdString()));
}

void SettingsPage::_on_dns_edit_finished()
{
    // Checks, stores and then announces the typed address. Each failure returns early, so
    // dns_changed is emitted only for a server that was accepted and saved.
    const QString text = dns_edit->text().trimmed();
    if (!_is_valid_ipv4(text)) {
        // The field goes back to the stored server, so a refused text does not stay on show as if
        // it were in use. setText() does not emit editingFinished, so this does not start the
        // handler again.
        dns_edit->setText(_settings.dns_server());
        emit warning_message(brinova::tr(QStringLiteral("settings_dns_invalid")));
        return;
    }
    if (!_settings.set_dns_server(text)) {
        // Here the typed text stays in the field, unlike after an invalid address, so the user can
        // try to save it again without retyping.
        emit warning_message(brinova::tr(QStringLiteral("settings_dns_save_failed")));
        return;
    }
    // dns_changed carries server and provider together; the half that did not change is read from
    // the store.
    emit dns_changed(text, _settings.doh_provider());
    emit success_message(brinova::tr(QStringLiteral("settings_dns_saved")));
}

void SettingsPage::_on_doh_policy_changed(int index)
{
    // itemData() is invalid for an index without an item, such as -1; that and an empty code both
    // fall back to DEFAULT_DOH_PROVIDER, so an empty provider is never stored.
    const QVariant data = doh_combo->itemData(index);
    const QString provider = data.isValid() && !data.toString().isEmpty() ? data.toString()
                                                                          : QString::fromUtf8(DEFAULT_DOH_PROVIDER);
    // The stored server, not the field's text, which may hold an unsaved edit.
    const QString dns = _settings.dns_server();
    if (!_settings.set_doh_provider(provider)) {
        emit warning_message(brinova::tr(QStringLiteral("settings_dns_save_failed")));
        return;
    }
    emit dns_changed(dns, provider);
    emit success_message(brinova::tr(QStringLiteral("settings_dns_saved")));
}

void SettingsPage::_on_blocked_enable_changed(bool checked)
{
    // The engines see the switch from here on.
    _settings.set_blocked_domain_bypass(checked);
    emit blocked_domain_settings_changed();
}

void SettingsPage::_on_blocked_expiry_changed(bool checked)
{
    _settings.set_blocked_domain_expiry(checked);
    // The bypass switch emits this same signal, which carries no value, so a listener has to read
    // the settings to learn which switch changed. They are therefore stored first.
    emit blocked_domain_settings_changed();
}

// Shows the system's answer to the query made in _init_ui() and opens the switch for clicks.
void SettingsPage::_on_autostart_known(bool enabled)
{
    {
        // With the switch's signals blocked, the answer is not taken for a user's choice;
        // _on_autostart_changed() would otherwise request the state just reported. The inner block
        // ends the blocking as soon as the value is set.
        const QSignalBlocker blocker(autostart_card->switchButton);
        autostart_card->setChecked(enabled);
    }
    autostart_card->switchButton->setEnabled(true);
}

void SettingsPage::_on_autostart_changed(bool checked)
{
    // The switch is disabled until _on_autostart_set() runs, so a second click cannot start
    // another request meanwhile. It is disabled before the request because an answer given within
    // the call enables it again, and that must come last.
    autostart_card->switchButton->setEnabled(false);
    _settings.request_autostart(checked);
}

// Ends a request: `enabled` is the state that was asked for and `done` tells whether it was
// reached. The switch takes clicks again in both cases, since a failed change may be retried.
void SettingsPage::_on_autostart_set(bool enabled, bool done)
{
    autostart_card->switchButton->setEnabled(true);
    if (done) {
        if (enabled)
            emit success_message(brinova::tr(QStringLiteral("settings_autostart_on")));
        else
            emit info_message(brinova::tr(QStringLiteral("settings_autostart_off")));
        return;
    }
    {
        const QSignalBlocker blocker(autostart_card->switchButton);
        // The switch already shows the state asked for, so a failure puts it back to the opposite:
        // after a failed switch-on, `enabled` is true and the box returns to off. Signals are
        // blocked so that this does not request the opposite change.
        autostart_card->setChecked(!enabled);
    }
    emit warning_message(brinova::tr(QStringLiteral("settings_autostart_failed")));
}

void SettingsPage::_open_config_dir()
{
    // If the path cannot be found or converted, the exception ends here and the click has no
    // effect; it must not travel out through Qt's event handling.
    try {
        const auto folder = get_config_path().parent_path();
        // The desktop's file manager opens on its own; nothing here waits for it.
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
    } catch (...) {
    }
}

// Covers the DNS, DoH and blocked-domain controls only; the language, theme, window, port and
// startup cards stay as they are. The autostart switch in particular follows its own enabling,
// tied to pending requests.
void SettingsPage::set_controls_enabled(bool enabled)
{
    dns_edit->setEnabled(enabled);
    doh_combo->setEnabled(enabled);
    blocked_enable_card->setEnabled(enabled);
    blocked_expiry_card->setEnabled(enabled);
    blocked_manage_card->setEnabled(enabled);
}

void SettingsPage::retranslate_ui()
{
    // Texts are replaced in place and nothing is rebuilt, so values, selections and connections
    // survive. Items are renamed by the position _init_ui() gave them, and their data, the stored
    // codes, are untouched. A text added in _init_ui() needs its line here too, or it keeps the
    // former language.
    const auto t = [](const char* key) { return brinova::tr(QString::fromLatin1(key)); };
    _page_title->setText(t("nav_settings"));
    global_group->titleLabel->setText(t("settings_global"));
    lang_card->titleLabel->setText(t("settings_language"));
    lang_combo->setItemText(0, t("settings_language_zh"));
    lang_combo->setItemText(1, t("settings_language_en"));
    theme_card->titleLabel->setText(t("settings_theme"));
    theme_card->contentLabel->setText(t("settings_theme_hint"));
    theme_combo->setItemText(0, t("settings_theme_auto"));
    theme_combo->setItemText(1, t("settings_theme_light"));
    theme_combo->setItemText(2, t("settings_theme_dark"));
    mica_card->titleLabel->setText(t("settings_mica_effect"));
    mica_card->contentLabel->setText(t("settings_mica_effect_hint"));
    close_card->titleLabel->setText(t("settings_close_behavior"));
    close_tray_radio->setText(t("settings_close_to_tray"));
    close_exit_radio->setText(t("settings_close_to_exit"));
    port_card->titleLabel->setText(t("settings_proxy_port"));
    _socks_label->setText(t("settings_socks_label"));
    _http_label->setText(t("settings_http_label"));
    network_group->titleLabel->setText(t("settings_network_dns"));
    dns_card->titleLabel->setText(t("settings_dns_server"));
    dns_card->contentLabel->setText(t("settings_dns_fallback_hint"));
    dns_edit->setPlaceholderText(t("settings_dns_placeholder"));
    doh_card->titleLabel->setText(t("settings_doh_policy"));
    doh_card->contentLabel->setText(t("settings_doh_hint"));
    doh_combo->setItemText(0, t("settings_doh_auto"));
    doh_combo->setItemText(1, t("settings_doh_alidns"));
    doh_combo->setItemText(2, t("settings_doh_dnspod"));
    doh_combo->setItemText(3, t("settings_doh_google"));
    advanced_network_group->titleLabel->setText(t("settings_advanced_network"));
    blocked_enable_card->titleLabel->setText(t("blocked_enable"));
    blocked_enable_card->contentLabel->setText(t("blocked_enable_hint"));
    blocked_expiry_card->titleLabel->setText(t("blocked_expiry_toggle"));
    blocked_expiry_card->contentLabel->setText(t("blocked_expiry_hint"));
    blocked_manage_card->titleLabel->setText(t("settings_blocked_domains_manage"));
    blocked_manage_card->contentLabel->setText(t("settings_blocked_domains_manage_hint"));
    blocked_manage_card->setButtonText(t("settings_blocked_domains_open"));
    startup_group->titleLabel->setText(t("settings_config_group"));
    autostart_card->titleLabel->setText(t("settings_autostart"));
    autostart_card->contentLabel->setText(t("settings_autostart_hint"));
    config_path_card->titleLabel->setText(t("settings_config_path"));
    // The accessible names are derived from the card titles and port labels, so they are renewed
    // after all of those.
    _update_accessible_names();
}

void SettingsPage::_update_accessible_names()
{
    // The size must equal the number of pairs: too many do not compile, but too few leave null
    // pointers at the end, which the loop below would follow. The two close buttons are absent
    // because they carry their own text, and the port boxes because they share one card and are
    // named further down.
    const std::array<std::pair<QWidget*, kit::SettingCard*>, 10> controls{{
        {lang_combo, lang_card},
        {theme_combo, theme_card},
        {mica_card->switchButton, mica_card},
        {dns_edit, dns_card},
        {doh_combo, doh_card},
        {blocked_enable_card->switchButton, blocked_enable_card},
        {blocked_expiry_card->switchButton, blocked_expiry_card},
        {blocked_manage_card->button, blocked_manage_card},
        {autostart_card->switchButton, autostart_card},
        {config_path_card->button, config_path_card},
    }};
    for (const auto& [control, card] : controls)
        control->setAccessibleName(card->titleLabel->text());
    // "SOCKS5:" alone does not say which setting the box holds.
    const auto port_name = [this](const kit::CaptionLabel* label) {
        // Trailing colons, the ASCII one and the full-width one, are cut off: a title "Proxy port"
        // and a label "SOCKS5:" give "Proxy port SOCKS5". The loop ends on empty text, since that
        // ends with neither.
        QString text = label->text().trimmed();
        while (text.endsWith(QLatin1Char(':')) || text.endsWith(QChar(0xFF1A))) text.chop(1);
        return port_card->titleLabel->text() + QLatin1Char(' ') + text;
    };
    socks_spin->setAccessibleName(port_name(_socks_label));
    http_spin->setAccessibleName(port_name(_http_label));
    // The buddy link ties each label to its box for assistive tools. It does not depend on the
    // language, so setting it again at each retranslation changes nothing.
    _socks_label->setBuddy(socks_spin);
    _http_label->setBuddy(http_spin);
}

}  // namespace brinova
