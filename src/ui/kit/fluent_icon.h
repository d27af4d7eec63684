#pragma once

#include <optional>

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QString>

class QPainter;

namespace brinova::kit {

// The kit's icon set. Each member converts to a QIcon drawn from the kit's own
// SVG file, in the text colour of the theme in effect at paint time, so icons
// follow light and dark without being rebuilt.
class FluentIcon {
public:
    static const FluentIcon ADD, APPLICATION, BLOCK, BRUSH, CANCEL, CERTIFICATE, CLOSE, CONNECT, CONSTRACT,
        DELETE, DICTIONARY, DOCUMENT, EMBED, FOLDER, GITHUB, GLOBAL, GLOBE, HISTORY, HOME, INFO, IOT,
        LANGUAGE, LINK, PALETTE, POWER_BUTTON, SETTING, SPEED_HIGH, SYNC, TILES, UPDATE, WIFI;

    // The member of that name ("HOME", "SPEED_HIGH", ...), or nothing when the
    // kit has no such member.
    static std::optional<FluentIcon> fromName(const QString& name);

    // Member name, e.g. "HOME".
    QString name() const { return QString::fromLatin1(name_); }
    // Resource path of the SVG file.
    QString path() const;
    QIcon icon() const;
    operator QIcon() const { return icon(); }

    bool operator==(const FluentIcon& other) const { return qstrcmp(name_, other.name_) == 0; }

private:
    constexpr FluentIcon(const char* name, const char* file) : name_(name), file_(file) {}
    const char* name_;
    const char* file_;
};

// A themed icon from one of the kit's SVG files (also used for the kit's own
// glyphs such as chevrons). `file` is the base name, e.g. "chevron_down".
QIcon kit_svg_icon(const QString& file);

// Draws an icon into `rect`. A kit icon is drawn in the theme's icon colour,
// or in `color` when given; any other icon is drawn as it is.
void drawIcon(const QIcon& icon, QPainter* painter, const QRectF& rect, const QColor& color = QColor());

}  // namespace brinova::kit
