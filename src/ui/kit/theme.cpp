/*
 * Holds the one process-wide QConfig and resolves the chosen mode to the light or dark theme that
 * isDarkTheme() reports. The setters store their values before emitting, so a slot that reads the
 * colours back gets the new ones.
 */
#include "ui/kit/theme.h"

#include "ui/kit/style.h"

#include <QGuiApplication>
#include <QPalette>

namespace brinova::kit {

QConfig::QConfig() {
    qRegisterMetaType<Theme>("brinova::kit::Theme");
    ensure_font_fallbacks();
}

QConfig& qconfig() {
    static QConfig* config = new QConfig();  // lives as long as the process
    return *config;
}

void QConfig::setThemeValue(Theme theme) {
    // AUTO is resolved at the moment of the call and only the result is kept here; the choice
    // itself stays in themeMode.
    theme_ = theme == Theme::AUTO ? (system_prefers_dark() ? Theme::DARK : Theme::LIGHT) : theme;
}

void setTheme(Theme theme) {
    QConfig& config = qconfig();
    // Compared before the mode is overwritten. Going from AUTO to AUTO skips themeChanged but
    // still restyles, as the desktop may have changed meanwhile.
    const bool mode_changed = config.themeMode.value != theme;
    config.themeMode.value = theme;
    config.setThemeValue(theme);
    if (mode_changed) emit config.themeChanged(theme);
    emit config.appearanceChanged();
}

void setThemeColor(const QColor& color) {
    if (!color.isValid()) return;
    QConfig& config = qconfig();
    config.accent_ = color;
    emit config.appearanceChanged();
}

QColor themeColor() { return qconfig().accent(); }

bool isDarkTheme() { return qconfig().theme() == Theme::DARK; }

QColor autoFallbackThemeColor(const QColor& light, const QColor& dark) {
    const QColor& chosen = isDarkTheme() ? dark : light;
    return chosen.isValid() ? chosen : themeColor();
}

bool system_prefers_dark() {
    // The kit never sets the application palette, so this is the platform's.
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

const FluentSystemColor FluentSystemColor::CRITICAL_FOREGROUND{QColor(0xc4, 0x2b, 0x1c), QColor(0xff, 0x99, 0xa4)};

QColor FluentSystemColor::color(Theme theme) const {
    const bool dark = theme == Theme::AUTO ? isDarkTheme() : theme == Theme::DARK;
    return dark ? dark_ : light_;
}

}  // namespace brinova::kit
