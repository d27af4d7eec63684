/*
 * Nests a layout, a scroll area and a content column inside a given page, then hands the inner
 * pieces back so the caller can fill the column.
 */
#include "ui/pages/page_scroll.h"

#include "ui/kit/scroll_area.h"

#include <QFrame>
#include <QVBoxLayout>
#include <QWidget>

namespace brinova {

PageScroll make_page_scroll(QWidget* page, const QMargins& margins, int spacing)
{
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);

    auto* scroll = new kit::SingleDirectionScrollArea(page, Qt::Vertical);
    // The content follows the viewport's width; without this it would keep a size of its own.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("background: transparent;"));
    // Only a frame: Tab goes straight to the controls, which scroll into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    page_layout->addWidget(scroll);

    // Made without a parent: setWidget below passes it to the scroll area, which then owns it.
    auto* content = new QWidget();
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(margins);
    column->setSpacing(spacing);
    scroll->setWidget(content);

    return {scroll, content, column};
}

}  // namespace brinova
