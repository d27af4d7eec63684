#pragma once

#include <QMargins>

class QVBoxLayout;
class QWidget;

namespace brinova {

namespace kit {
class SingleDirectionScrollArea;
}

// The parts of a page that scrolls as one column.
struct PageScroll {
    kit::SingleDirectionScrollArea* scroll = nullptr;
    QWidget* content = nullptr;   // the column's widget; the page's parts are its children
    QVBoxLayout* column = nullptr;
};

// Fills `page` edge to edge with a frameless, transparent vertical scroll area
// holding one transparent column laid out with `margins` and `spacing`.
PageScroll make_page_scroll(QWidget* page, const QMargins& margins, int spacing);

}  // namespace brinova
