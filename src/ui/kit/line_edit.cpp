/*
 * Styles a text field from the theme's colours and builds a search field on top of it.
 * apply_style() writes the whole style sheet from the current colours and the error flag, so both
 * a change of appearance and setError() go through it. In the search field, textChanged alone
 * decides whether the clear button shows.
 */
#include "ui/kit/line_edit.h"

#include "ui/kit/fluent_icon.h"
#include "ui/kit/style.h"

#include <QAction>

namespace brinova::kit {

LineEdit::LineEdit(QWidget* parent) : QLineEdit(parent) {
    setAttribute(Qt::WA_Hover);
    setFont(kit_font(14));
    setMinimumHeight(33);
    follow_appearance(this, [this] { apply_style(); });
}

void LineEdit::setError(bool error) {
    // Setting a style sheet makes Qt restyle the widget, so an unchanged flag stops here.
    if (error_ == error) return;
    error_ = error;
    apply_style();
}

void LineEdit::apply_style() {
    const KitColors c = kit_colors();
    const QColor bottom = error_ ? FluentSystemColor::CRITICAL_FOREGROUND.color() : c.text_secondary;
    const QColor focus = error_ ? FluentSystemColor::CRITICAL_FOREGROUND.color() : c.accent;
    // The order of the rules matters: when several states apply, the later rule wins, so a focused
    // field under the mouse keeps the focus background.
    setStyleSheet(QStringLiteral(
                      "QLineEdit { background: %1; border: 1px solid %2; border-bottom: 1px solid %3;"
                      " border-radius: 5px; padding: 0px 10px; color: %4; selection-background-color: %5; }"
                      "QLineEdit:hover { background: %6; }"
                      "QLineEdit:focus { border-bottom: 2px solid %7; background: %8; }"
                      "QLineEdit:disabled { color: %9; background: %10; }")
                      .arg(css(c.control), css(c.control_border), css(bottom), css(c.text), css(c.accent),
                           css(c.control_hover), css(focus), css(isDarkTheme() ? QColor(30, 30, 30) : QColor(255, 255, 255)),
                           css(c.text_disabled), css(c.control_disabled)));
}

SearchLineEdit::SearchLineEdit(QWidget* parent) : LineEdit(parent) {
    // The glyph goes in first, so it keeps the outer place: the clear button
    // appears beside it while there is text, never in the glyph's place.
    auto* search = new QAction(kit_svg_icon(QStringLiteral("search")), QString(), this);
    addAction(search, QLineEdit::TrailingPosition);
    clear_action_ = new QAction(FluentIcon::CLOSE.icon(), QString(), this);
    // The field starts empty, and textChanged comes only with a change.
    clear_action_->setVisible(false);
    addAction(clear_action_, QLineEdit::TrailingPosition);
    follow_language(this, [this, search] {
        clear_action_->setText(tr("Clear"));
        search->setText(tr("Search"));
    });
    // The search glyph does what Enter does in the field.
    connect(search, &QAction::triggered, this, [this] { emit returnPressed(); });
    connect(clear_action_, &QAction::triggered, this, [this] {
        // clear() emits textChanged, which hides this action; the focus then returns to the field
        // for typing.
        clear();
        setFocus();
    });
    // textChanged also fires for text set by code, unlike textEdited.
    connect(this, &QLineEdit::textChanged, clear_action_, [this](const QString& text) {
        clear_action_->setVisible(!text.isEmpty());
    });
}

}  // namespace brinova::kit
