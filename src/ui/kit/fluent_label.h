#pragma once

#include <QColor>
#include <QLabel>

namespace brinova::kit {

// A label in one of the kit's typographic roles. It draws in the colour of the
// theme in effect; setTextColor() picks a light- and a dark-theme colour.
class FluentLabelBase : public QLabel {
    Q_OBJECT
public:
    // Colours for the light and the dark theme. With no arguments (or invalid
    // colours) the kit's default text colour is used again.
    void setTextColor(const QColor& light = QColor(), const QColor& dark = QColor());
    QColor lightColor() const { return light_; }
    QColor darkColor() const { return dark_; }
    // A label that reports live figures keeps its colour inside a locked
    // (disabled) container: it is read, not operated. Off by default.
    void setKeepsColourWhenDisabled(bool keep);

protected:
    FluentLabelBase(const QString& text, QWidget* parent, int pixel_size, QFont::Weight weight, bool secondary = false);

private:
    void apply_colour();
    QColor light_;
    QColor dark_;
    bool secondary_;
    bool keeps_colour_ = false;
};

// Captions: status words, ports lines, small hints. 12 px.
class CaptionLabel : public FluentLabelBase {
    Q_OBJECT
public:
    explicit CaptionLabel(const QString& text = QString(), QWidget* parent = nullptr);
    explicit CaptionLabel(QWidget* parent) : CaptionLabel(QString(), parent) {}
};

// Body text. 14 px.
class BodyLabel : public FluentLabelBase {
    Q_OBJECT
public:
    explicit BodyLabel(const QString& text = QString(), QWidget* parent = nullptr);
    explicit BodyLabel(QWidget* parent) : BodyLabel(QString(), parent) {}
};

// Emphasised body text. 14 px semibold.
class StrongBodyLabel : public FluentLabelBase {
    Q_OBJECT
public:
    explicit StrongBodyLabel(const QString& text = QString(), QWidget* parent = nullptr);
    explicit StrongBodyLabel(QWidget* parent) : StrongBodyLabel(QString(), parent) {}
};

// Card and section titles. 20 px semibold.
class SubtitleLabel : public FluentLabelBase {
    Q_OBJECT
public:
    explicit SubtitleLabel(const QString& text = QString(), QWidget* parent = nullptr);
    explicit SubtitleLabel(QWidget* parent) : SubtitleLabel(QString(), parent) {}
};

// Page titles. 28 px semibold.
class TitleLabel : public FluentLabelBase {
    Q_OBJECT
public:
    explicit TitleLabel(const QString& text = QString(), QWidget* parent = nullptr);
    explicit TitleLabel(QWidget* parent) : TitleLabel(QString(), parent) {}
};

// Hero numbers. 68 px semibold.
class DisplayLabel : public FluentLabelBase {
    Q_OBJECT
public:
    explicit DisplayLabel(const QString& text = QString(), QWidget* parent = nullptr);
    explicit DisplayLabel(QWidget* parent) : DisplayLabel(QString(), parent) {}
};

// A label that shows a picture, or a text when there is none. Centred contents.
class ImageLabel : public FluentLabelBase {
    Q_OBJECT
public:
    explicit ImageLabel(QWidget* parent = nullptr);
};

}  // namespace brinova::kit
