/*
 * Supplies the look shared by the kit's widgets: colours for the theme in effect, their style
 * sheet form, fonts, the focus ring and the language hook. Colours are computed afresh on each
 * call and nothing is cached, so a widget follows a theme change by asking again when it repaints
 * or rebuilds its style sheet. Only the font substitutions are process-wide state, registered
 * once.
 */
#include "ui/kit/style.h"

#include <QEvent>

#include <QWidget>

#include <QPainter>

#include <QStringList>

namespace brinova::kit {

KitColors kit_colors() {
    const QColor accent = themeColor();
    KitColors c;
    c.accent = accent;
    c.on_accent = QColor(255, 255, 255);
    if (isDarkTheme()) {
        c.text = QColor(255, 255, 255);
        c.text_secondary = QColor(255, 255, 255, 170);
        c.text_disabled = QColor(255, 255, 255, 92);
        c.window = QColor(32, 32, 32);
        c.layer = QColor(39, 39, 39);
        // Card, control and subtle fills are translucent, so their final shade depends on what
        // lies beneath them; window and layer are opaque.
        c.card = QColor(255, 255, 255, 13);
        c.card_hover = QColor(255, 255, 255, 21);
        c.card_border = QColor(0, 0, 0, 48);
        c.control = QColor(255, 255, 255, 15);
        c.control_hover = QColor(255, 255, 255, 21);
        c.control_pressed = QColor(255, 255, 255, 8);
        c.control_border = QColor(255, 255, 255, 20);
        c.control_disabled = QColor(255, 255, 255, 11);
        c.subtle_hover = QColor(255, 255, 255, 15);
        c.subtle_pressed = QColor(255, 255, 255, 10);
        c.divider = QColor(255, 255, 255, 21);
        // Lightened first, because the two shades below derive from c.accent and not from the raw
        // theme colour. An accent of HSV value 100 becomes 135, then 125 under the mouse and about
        // 114 when pressed.
        c.accent = accent.lighter(135);
        c.accent_hover = c.accent.darker(108);
        c.accent_pressed = c.accent.darker(118);
        c.on_accent = QColor(0, 0, 0);
    } else {
        c.text = QColor(0, 0, 0, 228);
        c.text_secondary = QColor(0, 0, 0, 158);
        c.text_disabled = QColor(0, 0, 0, 92);
        c.window = QColor(243, 243, 243);
        c.layer = QColor(249, 249, 249);
        c.card = QColor(255, 255, 255, 179);
        c.card_hover = QColor(249, 249, 249, 128);
        c.card_border = QColor(0, 0, 0, 19);
        c.control = QColor(255, 255, 255, 179);
        c.control_hover = QColor(249, 249, 249, 128);
        c.control_pressed = QColor(249, 249, 249, 77);
        c.control_border = QColor(0, 0, 0, 25);
        c.control_disabled = QColor(245, 245, 245, 77);
        c.subtle_hover = QColor(0, 0, 0, 10);
        c.subtle_pressed = QColor(0, 0, 0, 6);
        c.divider = QColor(0, 0, 0, 20);
        // In the light theme the states go the other way: hover and pressed grow lighter than the
        // accent.
        c.accent_hover = accent.lighter(110);
        c.accent_pressed = accent.lighter(120);
    }
    return c;
}

// The hex form carries no alpha, so it serves opaque colours only: (32, 32, 32) gives "#202020".
// White with alpha 15 gives "rgba(255, 255, 255, 15)", with alpha on Qt's scale of 0 to 255 and
// not as a fraction.
QString css(const QColor& color) {
    if (color.alpha() == 255) return color.name();
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

QFont kit_font(int pixel_size, QFont::Weight weight) {
    QFont font;
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Microsoft YaHei"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(pixel_size);
    font.setWeight(weight);
    return font;
}

void ensure_font_fallbacks() {
    static bool done = false;
    if (done) return;
    done = true;
    // Each list is in order of preference: Chinese families try the CJK face first, Latin families
    // a Latin one.
    const QStringList cjk_first{QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans"),
                                QStringLiteral("DejaVu Sans")};
    const QStringList latin_first{QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans"),
                                  QStringLiteral("Noto Sans CJK SC")};
    for (const char* family : {"Microsoft YaHei", "Microsoft YaHei UI", "PingFang SC", "SimHei"})
        QFont::insertSubstitutions(QString::fromLatin1(family), cjk_first);
    for (const char* family : {"Segoe UI", "Segoe UI Variable"})
        QFont::insertSubstitutions(QString::fromLatin1(family), latin_first);
}

bool shows_focus_ring(const QWidget* widget) {
    // Qt keeps this attribute on the window, not on the focused widget, hence the detour through
    // window().
    return widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

// The 1.5 px line straddles the edge of rect, 0.75 px on each side, so callers inset rect from the
// widget's border. The painter's state is restored, so a caller can go on with its own pen and
// brush.
void draw_focus_ring(QPainter& painter, const QRectF& rect, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(kit_colors().text, 1.5));
    painter.drawRoundedRect(rect, radius, radius);
    painter.restore();
}

namespace {

// A child of the widget: a widget hands QEvent::LanguageChange on to all its children.
class LanguageFollower : public QObject {
public:
    LanguageFollower(QWidget* widget, std::function<void()> fn) : QObject(widget), fn_(std::move(fn)) {}

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::LanguageChange) fn_();
        return QObject::event(event);
    }

private:
    std::function<void()> fn_;
};

}  // namespace

// The first call must come before the move, which leaves fn empty. The follower is a child of the
// widget and is deleted with it; calling this twice for one widget adds a second follower beside
// the first.
void follow_language(QWidget* widget, std::function<void()> fn) {
    fn();
    new LanguageFollower(widget, std::move(fn));
}

}  // namespace brinova::kit
