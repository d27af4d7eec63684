#include "ui/pages/toolbar_card.h"

#include <QBoxLayout>
#include <QEvent>

namespace brinova {

namespace {
constexpr int kSpacing = 10;
}

ToolbarCard::ToolbarCard(QWidget* parent)
    : kit::ElevatedCardWidget(parent),
      leading(new QHBoxLayout()),
      trailing(new QHBoxLayout()),
      rows_(new QBoxLayout(QBoxLayout::LeftToRight, this))
{
    rows_->setContentsMargins(14, 10, 14, 10);
    rows_->setSpacing(kSpacing);
    for (QHBoxLayout* row : {leading, trailing}) {
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(kSpacing);
    }
    rows_->addLayout(leading, 1);
    rows_->addLayout(trailing);
}

int ToolbarCard::side_by_side_width() const
{
    const QMargins m = rows_->contentsMargins();
    return m.left() + leading->sizeHint().width() + kSpacing + trailing->sizeHint().width() + m.right();
}

void ToolbarCard::arrange()
{
    const bool wrap = width() < side_by_side_width();
    if (wrap == wrapped_)
        return;
    wrapped_ = wrap;
    rows_->setDirection(wrap ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    // Wrapped, the trailing row starts at the left edge like the one above it.
    rows_->setAlignment(trailing, wrap ? Qt::AlignLeft : Qt::Alignment());
}

void ToolbarCard::resizeEvent(QResizeEvent* event)
{
    kit::ElevatedCardWidget::resizeEvent(event);
    arrange();
}

bool ToolbarCard::event(QEvent* event)
{
    const bool handled = kit::ElevatedCardWidget::event(event);
    // A control re-texted (a language switch) may no longer fit, or fit again.
    if (event->type() == QEvent::LayoutRequest)
        arrange();
    return handled;
}

}  // namespace brinova
