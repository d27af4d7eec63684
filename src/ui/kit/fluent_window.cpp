/*
 * Keeps the page stack and the navigation pane of the main window in step. addSubInterface()
 * registers a page in both under its object name, and a click on its item comes back through
 * switchTo(), which changes the page and then the marked item. Whether a page gets a painted layer
 * is stored as a property on the page and read by the stack at each paint.
 */
#include "ui/kit/fluent_window.h"

#include "ui/kit/navigation_push_button.h"
#include "ui/kit/style.h"
#include "ui/kit/title_bar.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVariant>
#include <stdexcept>

namespace brinova::kit {

namespace {
const char* const kTransparentPage = "brinovaKitTransparentPage";
}

StackedWidget::StackedWidget(QWidget* parent) : QStackedWidget(parent) {
    connect(this, &QStackedWidget::currentChanged, this, [this] { update(); });
    follow_appearance(this, [this] { update(); });
}

void StackedWidget::addPage(QWidget* page, bool isTransparent) {
    page->setProperty(kTransparentPage, isTransparent);
    addWidget(page);
}

void StackedWidget::paintEvent(QPaintEvent*) {
    QWidget* page = currentWidget();
    if (!page || page->property(kTransparentPage).toBool()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const KitColors c = kit_colors();
    QPainterPath path;
    // The right and bottom sides run 10 pixels past the widget, more than the radius of 8, so only
    // the top left corner shows rounded and the border shows only at the left and top.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, 10, 10), 8, 8);
    p.setPen(QPen(c.card_border, 1));
    p.setBrush(isDarkTheme() ? QColor(255, 255, 255, 13) : QColor(255, 255, 255, 128));
    p.drawPath(path);
}

FluentWindow::FluentWindow(QWidget* parent)
    : FluentWidget(parent), navigationInterface(new NavigationInterface(this)), stackedWidget(new StackedWidget(this)) {
    titleBar->setFixedHeight(48);
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, titleBar->height(), 0, 0);
    layout->addWidget(navigationInterface);
    layout->addWidget(stackedWidget, 1);
    // The pane and the stack were created after the title bar and would otherwise lie above it.
    titleBar->raise();
}

NavigationPushButton* FluentWindow::addSubInterface(QWidget* interface, const QIcon& icon, const QString& text,
                                                    NavigationItemPosition position, bool isTransparent) {
    // Both checks come before anything is added, so a refused page leaves the window unchanged.
    if (!interface) throw std::invalid_argument("addSubInterface needs a page");
    if (interface->objectName().isEmpty())
        throw std::invalid_argument("the page needs an object name: it is the navigation route key");
    const QString key = interface->objectName();
    NavigationPushButton* item =
        navigationInterface->addItem(key, icon, text, [this, interface] { switchTo(interface); }, true, position);
    stackedWidget->addPage(interface, isTransparent);
    // QStackedWidget makes the first page current by itself; only its item still has to be marked.
    if (stackedWidget->count() == 1) navigationInterface->setCurrentItem(key);
    return item;
}

void FluentWindow::switchTo(QWidget* interface) {
    if (!interface || stackedWidget->indexOf(interface) < 0) return;
    stackedWidget->setCurrentWidget(interface);
    navigationInterface->setCurrentItem(interface->objectName());
}

}  // namespace brinova::kit
