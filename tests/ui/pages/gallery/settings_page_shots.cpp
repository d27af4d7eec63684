// Settings page shots: first start, and a tall window with every card while
// acceleration runs (network settings locked, tracking on).
#include "page_gallery.h"

#include "ui/i18n.h"
#include "ui/kit/combo_box.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/fluent_window.h"
#include "ui/pages/settings_page.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/config_manager.h"

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QSettings>

namespace {

using namespace brinova;

QWidget* in_window(SettingsPage* page)
{
    auto* window = new kit::FluentWindow();
    window->addSubInterface(page, kit::FluentIcon::SETTING, brinova::tr(QStringLiteral("nav_settings")));
    window->switchTo(page);
    return window;
}

// No real autostart entry is read or written by the gallery.
AutostartService sample_autostart(bool on)
{
    return {[on] { return on; }, [](bool) { return true; }};
}

// The page over a store of its own, which it keeps.
SettingsPage* sample_page(bool autostart)
{
    auto* settings = new Settings(nullptr, sample_autostart(autostart));
    auto* page = new SettingsPage(*settings);
    settings->setParent(page);
    return page;
}

void reset_stores()
{
    QSettings settings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"));
    for (const char* key : {"theme", "mica_enabled", "close_behavior", "socks_port", "http_port"})
        settings.remove(QString::fromLatin1(key));
    settings.sync();
    AppConfig config = default_config();
    save_config(config);
    get_tracker().set_enabled(false);
    get_tracker().set_use_expiry(true);
}

// Acceleration running: the network cards are locked. Shown from the top and
// scrolled to the end, so every card is seen.
QWidget* locked_page()
{
    reset_stores();
    QSettings settings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"));
    settings.setValue(QStringLiteral("close_behavior"), QStringLiteral("exit"));
    settings.setValue(QStringLiteral("socks_port"), 20800);
    settings.setValue(QStringLiteral("http_port"), 20801);
    settings.setValue(QStringLiteral("mica_enabled"), false);
    settings.sync();
    AppConfig config = load_config();
    config["dns_server"] = "114.114.114.114";
    config["doh_provider"] = "dnspod";
    config["socks_port"] = 20800;
    config["http_port"] = 20801;
    config["blocked_domain_bypass"] = true;
    config["blocked_domain_expiry"] = false;
    save_config(config);
    auto* page = sample_page(true);
    page->set_controls_enabled(false);
    return in_window(page);
}

}  // namespace

BRINOVA_GALLERY_SHOT(settings_page_first_start, QSize(1120, 800), [] {
    reset_stores();
    return in_window(sample_page(false));
});

BRINOVA_GALLERY_SHOT(settings_page_locked_top, QSize(1120, 900), locked_page);
BRINOVA_GALLERY_SHOT_THEN(settings_page_locked_end, QSize(900, 900), locked_page, [](QWidget* window) {
    for (auto* area : window->findChildren<QAbstractScrollArea*>())
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
});

// The theme list open: on a display server the popup is in the grab.
BRINOVA_GALLERY_SHOT_THEN(
    settings_page_theme_list_open, QSize(1120, 800),
    [] {
        reset_stores();
        return in_window(sample_page(false));
    },
    [](QWidget* window) { window->findChild<SettingsPage*>()->theme_combo->showPopup(); });

// Built in the other language and switched live to this one: every combo
// fits its new texts, as on a fresh start.
BRINOVA_GALLERY_SHOT_THEN(
    settings_page_language_switched, QSize(1120, 800),
    [] {
        reset_stores();
        const QString shown = get_language();
        set_language(shown == QLatin1String("zh") ? QStringLiteral("en") : QStringLiteral("zh"));
        QWidget* window = in_window(sample_page(false));
        window->setProperty("shown_language", shown);
        return window;
    },
    [](QWidget* window) {
        auto* combo = window->findChild<SettingsPage*>()->lang_combo;
        combo->setCurrentIndex(combo->findData(window->property("shown_language")));
    });
