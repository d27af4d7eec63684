/*
 * Builds a side pane whose items are addressed by route key and spread over a top, a scrolling and
 * a bottom layout. A click on a selectable item, the return button and setCurrentItem() all end in
 * select(), which moves the highlight, updates the current key and emits currentItemChanged. Only
 * changes made by the user feed the history that the return button walks back. The item, position
 * and order containers are filled together in addItem(), so a key found in one is in the others.
 */
#include "ui/kit/navigation_interface.h"

#include "ui/kit/fluent_icon.h"
#include "ui/kit/navigation_push_button.h"
#include "ui/kit/scroll_area.h"
#include "ui/kit/style.h"

#include <QAccessible>
#include <QVBoxLayout>
#include <stdexcept>

namespace brinova::kit {

namespace {
constexpr int kCompactWidth = 48;
}

NavigationInterface::NavigationInterface(QWidget* parent)
    : QWidget(parent),
      menuButton(new NavigationToolButton(kit_svg_icon(QStringLiteral("menu")), this)),
      returnButton(new NavigationToolButton(kit_svg_icon(QStringLiteral("arrow_back")), this)),
      top_layout_(new QVBoxLayout()),
      scroll_layout_(new QVBoxLayout()),
      bottom_layout_(new QVBoxLayout()) {
    setAttribute(Qt::WA_StyledBackground, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 0, 4, 5);
    layout->setSpacing(4);
    layout->addWidget(returnButton, 0, Qt::AlignLeft);
    layout->addWidget(menuButton, 0, Qt::AlignLeft);
    layout->addLayout(top_layout_);

    auto* scroll = new SingleDirectionScrollArea(this, Qt::Vertical);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("background: transparent;"));
    // Its items take the focus themselves; the holder is no Tab stop of its own.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* scroll_host = new QWidget(scroll);
    // The layout goes on the host before setWidget(), since a scroll area does not show a host
    // whose layout arrives later.
    scroll_host->setLayout(scroll_layout_);
    scroll->setWidget(scroll_host);
    // The stretch gives spare height to the scroll area, which keeps the bottom items at the lower
    // edge.
    layout->addWidget(scroll, 1);
    layout->addLayout(bottom_layout_);

    for (QVBoxLayout* l : {top_layout_, scroll_layout_, bottom_layout_}) {
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(4);
        l->setAlignment(Qt::AlignTop);
    }
    returnButton->hide();
    follow_language(this, [this] {
        menuButton->setToolTip(tr("Open or close navigation"));
        returnButton->setToolTip(tr("Back"));
    });
    connect(menuButton, &NavigationPushButton::clicked, this, [this] { setCompacted(!compacted_); });
    connect(returnButton, &NavigationPushButton::clicked, this, [this] {
        // After the user picks A, B and C the history is [A, B]. Back takes B, select() appends C,
        // and removing that entry leaves [A]. An entry equal to the current item, possible after
        // setCurrentItem(), is dropped and the loop tries the one before it.
        while (!history_.isEmpty()) {
            const QString key = history_.takeLast();
            if (items_.contains(key) && key != current_) {
                select(key, true);
                history_.removeLast();  // going back adds no history of its own
                break;
            }
        }
    });
    setFixedWidth(expand_width_);
}

NavigationPushButton* NavigationInterface::addItem(const QString& routeKey, const QIcon& icon, const QString& text,
                                                   std::function<void()> onClick, bool selectable,
                                                   NavigationItemPosition position) {
    // Both checks run before the button exists, so a throw leaves the pane unchanged.
    if (routeKey.isEmpty()) throw std::invalid_argument("navigation item needs a route key");
    if (items_.contains(routeKey))
        throw std::invalid_argument("navigation route key already used: " + routeKey.toStdString());
    auto* button = new NavigationPushButton(icon, text, selectable, this);
    button->setCompacted(compacted_);
    button->setToolTip(text);
    items_.insert(routeKey, button);
    positions_.insert(routeKey, position);
    order_.append(routeKey);
    layout_for(position)->addWidget(button);
    // Selection comes first, so onClick already sees the new currentRouteKey(). Clicking the
    // current item again changes no selection but still runs onClick.
    connect(button, &NavigationPushButton::clicked, this, [this, routeKey, selectable, onClick] {
        if (selectable) select(routeKey, true);
        if (onClick) onClick();
    });
    return button;
}

QVBoxLayout* NavigationInterface::layout_for(NavigationItemPosition position) const {
    switch (position) {
    case NavigationItemPosition::SCROLL: return scroll_layout_;
    case NavigationItemPosition::BOTTOM: return bottom_layout_;
    case NavigationItemPosition::TOP: break;
    }
    return top_layout_;
}

QStringList NavigationInterface::routeKeys(NavigationItemPosition position) const {
    QStringList keys;
    for (const QString& key : order_)
        if (positions_.value(key) == position) keys.append(key);
    return keys;
}

void NavigationInterface::setCurrentItem(const QString& routeKey) { select(routeKey, false); }

void NavigationInterface::setItemText(const QString& routeKey, const QString& text) {
    NavigationPushButton* item = items_.value(routeKey);
    if (!item) return;
    item->setText(text);
    item->setToolTip(text);
    // The label is painted by hand, so assistive technology must be told of the new name.
    QAccessibleEvent renamed(item, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&renamed);
}

// An unknown, unselectable or already current key leaves everything as it was, with no signal. On
// the first selection there is no old item, so nothing enters the history.
void NavigationInterface::select(const QString& routeKey, bool from_user) {
    NavigationPushButton* item = items_.value(routeKey);
    if (!item || !item->isSelectable() || routeKey == current_) return;
    if (NavigationPushButton* old = items_.value(current_)) {
        old->setSelected(false);
        if (from_user) history_.append(current_);
    }
    current_ = routeKey;
    item->setSelected(true);
    emit currentItemChanged(routeKey);
}

void NavigationInterface::setExpandWidth(int width) {
    // A width of 30 becomes 48; while compacted it is only stored for the next expansion.
    expand_width_ = qMax(width, kCompactWidth);
    if (!compacted_) setFixedWidth(expand_width_);
}

void NavigationInterface::setReturnButtonVisible(bool visible) { returnButton->setVisible(visible); }

// isVisible() would be false while the pane itself is not shown; isHidden() reports just the
// button's own setting.
bool NavigationInterface::isReturnButtonVisible() const { return !returnButton->isHidden(); }

void NavigationInterface::setCompacted(bool compacted) {
    compacted_ = compacted;
    setFixedWidth(compacted ? kCompactWidth : expand_width_);
    for (NavigationPushButton* item : std::as_const(items_)) item->setCompacted(compacted);
}

}  // namespace brinova::kit
