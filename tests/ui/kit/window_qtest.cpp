/*
 * Drives the kit's frameless windows much as a user would, often with mouse events sent to shown
 * windows, and checks pages, the navigation pane, the title bar, moving and resizing. A page is
 * registered under its object name, which then serves as its route key, so the page stack and the
 * pane can be compared with each other. State that passes through the window system is polled with
 * the QTRY_ macros, because it may change only after the call that asked for it. Each test builds
 * its own window, and the class-wide paint hook is cleared by the test that sets it.
 */
#include "ui/kit/fluent_icon.h"
#include "ui/kit/fluent_window.h"
#include "ui/kit/navigation_push_button.h"
#include "ui/kit/title_bar.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <stdexcept>

using namespace brinova::kit;

namespace {

// The page starts without a parent, so until a window accepts it the caller has to delete it.
QWidget* page_named(const QString& name) {
    auto* page = new QWidget();
    page->setObjectName(name);
    return page;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT
private slots:
    void pagesBecomeNavigationItemsKeyedByObjectName() {
        FluentWindow window;
        QWidget* home = page_named(QStringLiteral("homePage"));
        QWidget* routing = page_named(QStringLiteral("routingPage"));
        QWidget* about = page_named(QStringLiteral("aboutPage"));
        window.addSubInterface(home, FluentIcon::HOME, QStringLiteral("Home"), NavigationItemPosition::TOP, true);
        window.addSubInterface(routing, FluentIcon::GLOBE, QStringLiteral("Routing"), NavigationItemPosition::TOP, true);
        window.addSubInterface(about, FluentIcon::INFO, QStringLiteral("About"), NavigationItemPosition::BOTTOM);
        NavigationInterface* nav = window.navigationInterface;
        QCOMPARE(nav->routeKeys(NavigationItemPosition::TOP),
                 QStringList({QStringLiteral("homePage"), QStringLiteral("routingPage")}));
        QCOMPARE(nav->routeKeys(NavigationItemPosition::BOTTOM), QStringList({QStringLiteral("aboutPage")}));
        // Nothing has switched pages yet: the first page added becomes the current one by itself.
        QCOMPARE(window.currentInterface(), home);
        QCOMPARE(nav->currentRouteKey(), QStringLiteral("homePage"));

        window.resize(1000, 700);
        window.show();
        // The click below needs a window that is laid out and on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::mouseClick(nav->widget(QStringLiteral("routingPage")), Qt::LeftButton);
        QCOMPARE(window.currentInterface(), routing);
        QVERIFY(nav->widget(QStringLiteral("routingPage"))->isSelected);
        QVERIFY(!nav->widget(QStringLiteral("homePage"))->isSelected);
        // The opposite direction to the click: the page is changed in code and the pane's
        // selection has to follow.
        window.switchTo(about);
        QCOMPARE(nav->currentRouteKey(), QStringLiteral("aboutPage"));
    }

    void pagesWithoutAnObjectNameOrWithATakenOneAreRefused() {
        FluentWindow window;
        // Given the window as parent, so the refused page is still destroyed with it.
        QWidget* unnamed = new QWidget(&window);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, window.addSubInterface(unnamed, FluentIcon::HOME, QStringLiteral("x")));
        window.addSubInterface(page_named(QStringLiteral("homePage")), FluentIcon::HOME, QStringLiteral("Home"));
        QWidget* twin = page_named(QStringLiteral("homePage"));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, window.addSubInterface(twin, FluentIcon::HOME, QStringLiteral("y")));
        // The refused page was not taken over by the window, so the test still owns it.
        delete twin;
        QCOMPARE(window.stackedWidget->count(), 1);
    }

    void paneAppearanceAndCompactMode() {
        FluentWindow window;
        window.addSubInterface(page_named(QStringLiteral("homePage")), FluentIcon::HOME, QStringLiteral("Home"));
        NavigationInterface* nav = window.navigationInterface;
        nav->setExpandWidth(220);
        QCOMPARE(nav->width(), 220);
        nav->setReturnButtonVisible(false);
        QVERIFY(!nav->isReturnButtonVisible());
        window.show();
        // The menu button toggles: the first click folds the pane and its items, the second brings
        // back the width of 220 set above.
        QTest::mouseClick(nav->menuButton, Qt::LeftButton);
        QVERIFY(nav->isCompacted());
        QVERIFY(nav->widget(QStringLiteral("homePage"))->isCompacted);
        QVERIFY(nav->width() < 220);
        QTest::mouseClick(nav->menuButton, Qt::LeftButton);
        QCOMPARE(nav->width(), 220);
    }

    void paintHookReplacesThePaintingOfEveryNavigationButton() {
        FluentWindow window;
        window.addSubInterface(page_named(QStringLiteral("homePage")), FluentIcon::HOME, QStringLiteral("Home"));
        QList<NavigationPushButton*> painted;
        // The hook is static and shared by all the buttons, and this one refers to a local list.
        // It has to be cleared before the list goes out of scope, or a later paint would write to
        // a dead object.
        NavigationPushButton::setPaintHook([&](NavigationPushButton* button, QPaintEvent*) { painted.append(button); });
        // grab() renders the widget at once, so the paint runs without the window being shown.
        window.navigationInterface->widget(QStringLiteral("homePage"))->grab();
        window.navigationInterface->menuButton->grab();
        NavigationPushButton::setPaintHook({});
        QCOMPARE(painted.size(), 2);
        QCOMPARE(painted[0], window.navigationInterface->widget(QStringLiteral("homePage")));
        QCOMPARE(painted[1], static_cast<NavigationPushButton*>(window.navigationInterface->menuButton));
        // With the hook cleared, this paint must add nothing, so the list stays at two.
        window.navigationInterface->menuButton->grab();
        QCOMPARE(painted.size(), 2);
    }

    void titleBarFollowsTheWindowAndDrivesItsState() {
        FluentWidget window;
        window.resize(700, 500);
        window.setWindowTitle(QStringLiteral("Blocked domains"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.titleBar->titleLabel->text(), QStringLiteral("Blocked domains"));
        QCOMPARE(window.titleBar->width(), window.width());
        QTest::mouseClick(window.titleBar->maxBtn, Qt::LeftButton);
        QTRY_VERIFY(window.isMaximized());
        // A double click on the bar itself undoes the maximizing done by the button.
        QTest::mouseDClick(window.titleBar, Qt::LeftButton, {}, QPoint(200, 20));
        QTRY_VERIFY(!window.isMaximized());
        QTest::mouseClick(window.titleBar->minBtn, Qt::LeftButton);
        QTRY_VERIFY(window.windowState() & Qt::WindowMinimized);
        // Brings the window back from the minimized state before its close button is clicked.
        window.showNormal();
        QTest::mouseClick(window.titleBar->closeBtn, Qt::LeftButton);
        QTRY_VERIFY(!window.isVisible());
    }

    void draggingTheTitleBarMovesTheWindow() {
        FluentWidget window;
        window.setGeometry(100, 100, 700, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QPoint start = window.pos();
        QTest::mousePress(window.titleBar, Qt::LeftButton, {}, QPoint(200, 20));
        // The pointer goes from (200, 20) to (260, 50), so the window has to move by (60, 30).
        QTest::mouseMove(window.titleBar, QPoint(260, 50));
        QTest::mouseRelease(window.titleBar, Qt::LeftButton, {}, QPoint(260, 50));
        QTRY_COMPARE(window.pos(), start + QPoint(60, 30));
    }

    void draggingAnEdgeResizesTheWindowNotBelowItsMinimum() {
        FluentWidget window;
        window.setMinimumSize(400, 300);
        window.setGeometry(100, 100, 700, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Edge drags are seen at the native window, before any child widget.
        QWindow* handle = window.windowHandle();
        // The window is 700 wide, so x = 698 lies in the right edge. Dragging to 748 adds 50 and
        // gives a width of 750, while the left side stays at 100.
        QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(698, 250));
        QTest::mouseMove(handle, QPoint(748, 250));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(748, 250));
        QTRY_COMPARE(window.width(), 750);
        QCOMPARE(window.x(), 100);
        // The left edge moves the window's left side and stops at the minimum width.
        QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(1, 250));
        // Going from x = 1 to x = 600 would take 599 off the width of 750 and leave 151, so the
        // minimum of 400 applies.
        QTest::mouseMove(handle, QPoint(600, 250));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(600, 250));
        QTRY_COMPARE(window.width(), 400);
        // QRect::right() is left + width - 1. The right side therefore stays at 849, where the
        // first drag put it, although the left edge stopped early.
        QCOMPARE(window.geometry().right(), 100 + 750 - 1);
    }

    void resizeEdgesOfAFramelessWindow_data() {
        QTest::addColumn<QPoint>("pos");
        QTest::addColumn<int>("edges");
        // Plain ints, so that corners can be combined with | and stored in the int column.
        const int L = Qt::LeftEdge, R = Qt::RightEdge, T = Qt::TopEdge, B = Qt::BottomEdge;
        QTest::newRow("inside") << QPoint(50, 50) << 0;
        QTest::newRow("left") << QPoint(0, 50) << L;
        QTest::newRow("last left pixel") << QPoint(5, 50) << L;
        // With a border of 6, x = 0 to 5 counts as the left edge and x = 6 is already inside.
        QTest::newRow("just inside left") << QPoint(6, 50) << 0;
        QTest::newRow("right") << QPoint(199, 50) << R;
        QTest::newRow("top") << QPoint(50, 2) << T;
        QTest::newRow("bottom") << QPoint(50, 97) << B;
        QTest::newRow("top left corner") << QPoint(1, 1) << (L | T);
        // In a 200 by 100 window the last pixel is (199, 99), so this point lies within both
        // borders.
        QTest::newRow("bottom right corner") << QPoint(198, 98) << (R | B);
        // A point beyond the window belongs to no edge, even one pixel away.
        QTest::newRow("outside") << QPoint(-1, 50) << 0;
    }
    void resizeEdgesOfAFramelessWindow() {
        QFETCH(QPoint, pos);
        QFETCH(int, edges);
        QCOMPARE(int(window_edges_at(pos, QSize(200, 100), 6)), edges);
    }
};

QTEST_MAIN(WindowTest)
#include "window_qtest.moc"
