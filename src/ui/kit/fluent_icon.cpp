/*
 * Turns the kit's SVG files into icons that take their colour when they are painted. A FluentIcon
 * holds just a name and a file name; converting it creates a QIcon around an engine that also
 * stores only the file name. Both the engine and drawIcon() end in render_svg(), which fills the
 * colour into a cached source. The name that the engine reports is how drawIcon() recognises a kit
 * icon and finds its file again.
 */
#include "ui/kit/fluent_icon.h"

#include "ui/kit/style.h"

#include <array>
#include <memory>

#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

// Q_INIT_RESOURCE cannot be used inside a namespace, so this helper has to stay outside
// brinova::kit. The call makes the resources available even when they are linked from a static
// library.
static void init_kit_resources() { Q_INIT_RESOURCE(kit_icons); }

namespace brinova::kit {

// The constructor is constexpr and its arguments are literals, so the members are ready before
// dynamic initialisers run in other source files.
const FluentIcon FluentIcon::ADD{"ADD", "add"};
const FluentIcon FluentIcon::APPLICATION{"APPLICATION", "application"};
const FluentIcon FluentIcon::BLOCK{"BLOCK", "block"};
const FluentIcon FluentIcon::BRUSH{"BRUSH", "brush"};
const FluentIcon FluentIcon::CANCEL{"CANCEL", "cancel"};
const FluentIcon FluentIcon::CERTIFICATE{"CERTIFICATE", "certificate"};
const FluentIcon FluentIcon::CLOSE{"CLOSE", "close"};
const FluentIcon FluentIcon::CONNECT{"CONNECT", "connect"};
const FluentIcon FluentIcon::CONSTRACT{"CONSTRACT", "constract"};
const FluentIcon FluentIcon::DELETE{"DELETE", "delete"};
const FluentIcon FluentIcon::DICTIONARY{"DICTIONARY", "dictionary"};
const FluentIcon FluentIcon::DOCUMENT{"DOCUMENT", "document"};
const FluentIcon FluentIcon::EMBED{"EMBED", "embed"};
const FluentIcon FluentIcon::FOLDER{"FOLDER", "folder"};
const FluentIcon FluentIcon::GITHUB{"GITHUB", "github"};
const FluentIcon FluentIcon::GLOBAL{"GLOBAL", "global"};
const FluentIcon FluentIcon::GLOBE{"GLOBE", "globe"};
const FluentIcon FluentIcon::HISTORY{"HISTORY", "history"};
const FluentIcon FluentIcon::HOME{"HOME", "home"};
const FluentIcon FluentIcon::INFO{"INFO", "info"};
const FluentIcon FluentIcon::IOT{"IOT", "iot"};
const FluentIcon FluentIcon::LANGUAGE{"LANGUAGE", "language"};
const FluentIcon FluentIcon::LINK{"LINK", "link"};
const FluentIcon FluentIcon::PALETTE{"PALETTE", "palette"};
const FluentIcon FluentIcon::POWER_BUTTON{"POWER_BUTTON", "power_button"};
const FluentIcon FluentIcon::SETTING{"SETTING", "setting"};
const FluentIcon FluentIcon::SPEED_HIGH{"SPEED_HIGH", "speed_high"};
const FluentIcon FluentIcon::SYNC{"SYNC", "sync"};
const FluentIcon FluentIcon::TILES{"TILES", "tiles"};
const FluentIcon FluentIcon::UPDATE{"UPDATE", "update"};
const FluentIcon FluentIcon::WIFI{"WIFI", "wifi"};

namespace {

// A new member needs a definition above, an entry here and a higher array size. A size larger than
// the number of entries would leave null pointers, which fromName() dereferences.
const std::array<const FluentIcon*, 31>& all_icons() {
    static const std::array<const FluentIcon*, 31> icons{
        &FluentIcon::ADD,        &FluentIcon::APPLICATION, &FluentIcon::BLOCK,   &FluentIcon::BRUSH,
        &FluentIcon::CANCEL,     &FluentIcon::CERTIFICATE, &FluentIcon::CLOSE,   &FluentIcon::CONNECT,
        &FluentIcon::CONSTRACT,  &FluentIcon::DELETE,      &FluentIcon::DICTIONARY, &FluentIcon::DOCUMENT,
        &FluentIcon::EMBED,      &FluentIcon::FOLDER,      &FluentIcon::GITHUB,  &FluentIcon::GLOBAL,
        &FluentIcon::GLOBE,      &FluentIcon::HISTORY,     &FluentIcon::HOME,    &FluentIcon::INFO,
        &FluentIcon::IOT,        &FluentIcon::LANGUAGE,    &FluentIcon::LINK,    &FluentIcon::PALETTE,
        &FluentIcon::POWER_BUTTON, &FluentIcon::SETTING,   &FluentIcon::SPEED_HIGH, &FluentIcon::SYNC,
        &FluentIcon::TILES,      &FluentIcon::UPDATE,      &FluentIcon::WIFI};
    return icons;
}

// Links KitIconEngine::iconName() to drawIcon(): the first adds the prefix, the second strips it,
// so "brinova-kit:chevron_down" leads back to "chevron_down".
const QString kIconNamePrefix = QStringLiteral("brinova-kit:");

QString resource_path(const QString& file) { return QStringLiteral(":/kit/icons/%1.svg").arg(file); }

// SVG source of a kit file, loaded once. The files draw in "currentColor",
// which is replaced by a concrete colour before rendering.
const QByteArray& svg_source(const QString& file) {
    static QHash<QString, QByteArray> sources;
    auto it = sources.find(file);
    if (it == sources.end()) {
        init_kit_resources();
        QFile f(resource_path(file));
        // A file that cannot be opened is stored as an empty array, so it is not tried again and
        // its icon counts as null.
        it = sources.insert(file, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
    }
    return *it;
}

void render_svg(const QString& file, QPainter* painter, const QRectF& rect, const QColor& color) {
    // Works on a copy: the cached source must keep its "currentColor" for the next colour, and a
    // later insert may move the values in the hash.
    QByteArray data = svg_source(file);
    if (data.isEmpty()) return;
    // HexRgb leaves out alpha, so transparency is applied through the painter instead. Alpha 128
    // on a painter at opacity 0.5 gives about 0.25.
    data.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(data);
    painter->save();
    if (color.alpha() < 255) painter->setOpacity(painter->opacity() * color.alphaF());
    renderer.render(painter, rect);
    painter->restore();
}

// Active and selected icons look like normal ones; only the disabled mode differs.
QColor icon_colour(QIcon::Mode mode) {
    const KitColors c = kit_colors();
    return mode == QIcon::Disabled ? c.text_disabled : c.text;
}

class KitIconEngine : public QIconEngine {
public:
    explicit KitIconEngine(QString file) : file_(std::move(file)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        render_svg(file_, painter, rect, icon_colour(mode));
    }

    // Starts from a transparent pixmap, since a new QPixmap has undefined contents, and then
    // reuses paint().
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm(size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }

    QIconEngine* clone() const override { return new KitIconEngine(file_); }
    QString key() const override { return QStringLiteral("brinova-kit"); }
    QString iconName() override { return kIconNamePrefix + file_; }
    bool isNull() override { return svg_source(file_).isEmpty(); }
    // A nominal size for callers that ask; as vectors the icons fit other sizes too, so
    // actualSize() accepts what is requested.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {QSize(24, 24)}; }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

private:
    QString file_;
};

}  // namespace

// The match is exact and case-sensitive: "HOME" is found, "home" is not.
std::optional<FluentIcon> FluentIcon::fromName(const QString& name) {
    for (const FluentIcon* icon : all_icons())
        if (name == QLatin1String(icon->name_)) return *icon;
    return std::nullopt;
}

QString FluentIcon::path() const { return resource_path(QString::fromLatin1(file_)); }

QIcon FluentIcon::icon() const { return kit_svg_icon(QString::fromLatin1(file_)); }

// QIcon takes ownership of the engine.
QIcon kit_svg_icon(const QString& file) { return QIcon(new KitIconEngine(file)); }

void drawIcon(const QIcon& icon, QPainter* painter, const QRectF& rect, const QColor& color) {
    if (icon.isNull() || !painter) return;
    const QString name = icon.name();
    if (name.startsWith(kIconNamePrefix)) {
        // Rendering the SVG straight into rect keeps it sharp at fractional positions and lets the
        // caller's colour replace the theme's, which going through the pixmap would not.
        render_svg(name.mid(kIconNamePrefix.size()), painter, rect, color.isValid() ? color : kit_colors().text);
        return;
    }
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // Asks for device pixels: a 12 by 12 rect on a screen with ratio 2 requests 24 by 24. The
    // source rectangle below uses the size actually returned, so the whole picture is fitted into
    // rect.
    const QPixmap pm = icon.pixmap((rect.size() * dpr).toSize());
    painter->drawPixmap(rect, pm, QRectF(QPointF(0, 0), QSizeF(pm.size())));
}

}  // namespace brinova::kit
