#pragma once

#include <QColor>
#include <QObject>

namespace brinova::kit {

// Theme modes a user can choose. AUTO follows the desktop's light or dark palette.
enum class Theme { AUTO, LIGHT, DARK };

// The kit's process-wide configuration: the chosen theme mode, the theme in
// effect, the accent colour and the change notifications every kit widget
// listens to. Reached through qconfig().
class QConfig : public QObject {
    Q_OBJECT
public:
    struct ThemeModeItem {
        Theme value = Theme::LIGHT;
    };

    // The mode the user chose (AUTO, LIGHT or DARK).
    ThemeModeItem themeMode;

    // The theme in effect: LIGHT or DARK, never AUTO.
    Theme theme() const { return theme_; }
    // Assigning AUTO re-reads the desktop's light or dark mode. Emits nothing.
    void setThemeValue(Theme theme);

    QColor accent() const { return accent_; }

signals:
    // Emitted by setTheme() when the chosen mode changes.
    void themeChanged(brinova::kit::Theme theme);
    // Emitted whenever kit widgets must restyle: every setTheme() call and
    // every accent change. Kit widgets connect to this one.
    void appearanceChanged();

private:
    friend QConfig& qconfig();
    friend void setTheme(Theme);
    friend void setThemeColor(const QColor&);
    QConfig();

    Theme theme_ = Theme::LIGHT;
    QColor accent_{0x00, 0x78, 0xd4};
};

QConfig& qconfig();

// Chooses the theme mode and restyles every kit widget at once. themeChanged is
// emitted only when the mode differs from the current one.
void setTheme(Theme theme);
// Sets the process-wide accent colour.
void setThemeColor(const QColor& color);
QColor themeColor();
bool isDarkTheme();
// The colour for the current theme; an invalid one falls back to the accent.
QColor autoFallbackThemeColor(const QColor& light, const QColor& dark);

// Whether the desktop palette is dark: the platform palette's window colour is
// darker than its text colour. Used while the theme follows the system.
bool system_prefers_dark();

// Semantic colours with a light and a dark value.
class FluentSystemColor {
public:
    static const FluentSystemColor CRITICAL_FOREGROUND;

    QColor color(Theme theme = Theme::AUTO) const;

private:
    FluentSystemColor(QColor light, QColor dark) : light_(light), dark_(dark) {}
    QColor light_;
    QColor dark_;
};

}  // namespace brinova::kit

Q_DECLARE_METATYPE(brinova::kit::Theme)
