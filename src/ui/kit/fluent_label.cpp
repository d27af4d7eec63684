/*
 * Gives labels a fixed font and a colour that follows the theme. The subclasses differ in size and
 * weight, while the base class keeps the colour choices and rebuilds the label's style sheet
 * whenever one of them or the appearance changes.
 */
#include "ui/kit/fluent_label.h"

#include "ui/kit/style.h"


namespace brinova::kit {

FluentLabelBase::FluentLabelBase(const QString& text, QWidget* parent, int pixel_size, QFont::Weight weight,
                                 bool secondary)
    : QLabel(text, parent), secondary_(secondary) {
    setFont(kit_font(pixel_size, weight));
    follow_appearance(this, [this] { apply_colour(); });
}

// Each theme falls back on its own: with just a light colour set, the dark theme still uses the
// default.
void FluentLabelBase::setTextColor(const QColor& light, const QColor& dark) {
    light_ = light;
    dark_ = dark;
    apply_colour();
}

void FluentLabelBase::setKeepsColourWhenDisabled(bool keep) {
    keeps_colour_ = keep;
    apply_colour();
}

void FluentLabelBase::apply_colour() {
    // A style sheet of its own wins over sheets that pages put on containers.
    const KitColors c = kit_colors();
    QColor colour = isDarkTheme() ? dark_ : light_;
    if (!colour.isValid()) colour = secondary_ ? c.text_secondary : c.text;
    // The sheet sets no font, so the one from the constructor stays in force. Keeping the colour
    // when disabled is done by writing the same value into both rules.
    setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; } QLabel:disabled { color: %2; }")
                      .arg(css(colour), css(keeps_colour_ ? colour : c.text_disabled)));
}

CaptionLabel::CaptionLabel(const QString& text, QWidget* parent)
    : FluentLabelBase(text, parent, 12, QFont::Normal) {}
BodyLabel::BodyLabel(const QString& text, QWidget* parent) : FluentLabelBase(text, parent, 14, QFont::Normal) {}
StrongBodyLabel::StrongBodyLabel(const QString& text, QWidget* parent)
    : FluentLabelBase(text, parent, 14, QFont::DemiBold) {}
SubtitleLabel::SubtitleLabel(const QString& text, QWidget* parent)
    : FluentLabelBase(text, parent, 20, QFont::DemiBold) {}
TitleLabel::TitleLabel(const QString& text, QWidget* parent) : FluentLabelBase(text, parent, 28, QFont::DemiBold) {}
DisplayLabel::DisplayLabel(const QString& text, QWidget* parent)
    : FluentLabelBase(text, parent, 68, QFont::DemiBold) {}

// The text shown in place of a picture uses the secondary colour.
ImageLabel::ImageLabel(QWidget* parent) : FluentLabelBase(QString(), parent, 14, QFont::Normal, true) {
    setAlignment(Qt::AlignCenter);
}

}  // namespace brinova::kit
