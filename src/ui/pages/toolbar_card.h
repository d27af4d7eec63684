#pragma once

#include "ui/kit/card_widget.h"

class QBoxLayout;
class QHBoxLayout;

namespace brinova {

// A card with a row of leading controls and a row of trailing ones: side by
// side (the trailing row at the right edge) while both fit, the trailing row
// under the leading one when the card is narrower, so no control is ever cut
// short, whatever the language and the window's width.
class ToolbarCard : public kit::ElevatedCardWidget {
    Q_OBJECT
public:
    explicit ToolbarCard(QWidget* parent = nullptr);

    QHBoxLayout* leading;
    QHBoxLayout* trailing;
    bool is_wrapped() const { return wrapped_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    // The width both rows need side by side.
    int side_by_side_width() const;
    void arrange();

    QBoxLayout* rows_;
    bool wrapped_ = false;
};

}  // namespace brinova
