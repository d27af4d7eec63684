#pragma once

#include <functional>

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>

#include "ui/kit/theme.h"

class QPainter;
class QWidget;

namespace brinova::kit {

// Colours shared by the kit's widgets, for the theme in effect.
struct KitColors {
    QColor text;            // primary text
    QColor text_secondary;  // captions, hints
    QColor text_disabled;
    QColor window;          // opaque window background
    QColor layer;           // page layer behind non-transparent pages
    QColor card;            // card fill
    QColor card_hover;
    QColor card_border;
    QColor control;         // button / input fill
    QColor control_hover;
    QColor control_pressed;
    QColor control_border;
    QColor control_disabled;
    QColor subtle_hover;    // transparent buttons, navigation items
    QColor subtle_pressed;
    QColor divider;
    QColor accent;
    QColor accent_hover;
    QColor accent_pressed;
    QColor on_accent;  // text and icons on an accent fill
};

KitColors kit_colors();

// Hex form "#rrggbb" or "rgba(r, g, b, a)" for style sheets.
QString css(const QColor& color);

// The kit's font at a pixel size and weight, with Latin and CJK fallbacks.
QFont kit_font(int pixel_size, QFont::Weight weight = QFont::Normal);

// Registers substitutes for font families that Linux desktops lack, so that a
// requested Windows family falls back to an installed Latin/CJK face.
void ensure_font_fallbacks();

// True while `widget` holds focus that the keyboard moved (Tab, arrows), as
// Qt's own styles decide; a focus ring is drawn only then.
bool shows_focus_ring(const QWidget* widget);
// Draws the kit's keyboard focus ring around `rect`.
void draw_focus_ring(QPainter& painter, const QRectF& rect, qreal radius);

// Runs `fn` now and after every theme or accent change, for as long as
// `context` lives.
template <class Fn>
void follow_appearance(QObject* context, Fn fn) {
    fn();
    QObject::connect(&qconfig(), &QConfig::appearanceChanged, context, fn);
}

// Runs `fn` now and again whenever `widget` is told that the interface language
// changed (QEvent::LanguageChange), for as long as `widget` lives: the kit's own
// words (button texts, tool tips, names read out) follow a switch at once.
void follow_language(QWidget* widget, std::function<void()> fn);

}  // namespace brinova::kit
