#pragma once

#include <QIcon>
#include <QStackedWidget>

#include "ui/kit/fluent_widget.h"
#include "ui/kit/navigation_interface.h"

namespace brinova::kit {

class NavigationPushButton;

// The stack of pages of a FluentWindow. Pages added as transparent show the
// window's background; the others sit on a rounded layer.
class StackedWidget : public QStackedWidget {
    Q_OBJECT
public:
    explicit StackedWidget(QWidget* parent = nullptr);
    void addPage(QWidget* page, bool isTransparent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A frameless main window with the side navigation pane and stacked pages.
class FluentWindow : public FluentWidget {
    Q_OBJECT
public:
    explicit FluentWindow(QWidget* parent = nullptr);

    // Adds a page and its navigation item. The page's objectName() is the
    // item's route key; a page without one is refused (std::invalid_argument).
    NavigationPushButton* addSubInterface(QWidget* interface, const QIcon& icon, const QString& text,
                                          NavigationItemPosition position = NavigationItemPosition::TOP,
                                          bool isTransparent = false);
    void switchTo(QWidget* interface);
    QWidget* currentInterface() const { return stackedWidget->currentWidget(); }

    NavigationInterface* navigationInterface;
    StackedWidget* stackedWidget;
};

}  // namespace brinova::kit
