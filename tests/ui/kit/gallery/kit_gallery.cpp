// Development gallery: every kit widget on one window, in light and dark.
//   kit_gallery                       interactive
//   kit_gallery --screenshots DIR     writes light and dark PNGs of every page
#include "kit_gallery_pages.h"
#include "ui/kit/check_box.h"
#include "ui/kit/fluent_window.h"
#include "ui/kit/info_bar.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/navigation_interface.h"
#include "ui/kit/navigation_push_button.h"
#include "ui/kit/push_button.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/switch_button.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QPainter>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>

using namespace brinova::kit;
using brinova::kit_gallery::build_window;

namespace {

// Runs a nested event loop for the given time, so that pending layouts, repaints and animation
// steps are carried out before a grab. A plain sleep would deliver none of them.
void settle(int ms = 60) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// One strip showing the keyboard focus ring of each kind of focusable kit control.
void save_focus_rings(FluentWindow* window, const QString& path) {
    // Pages are found by the object names their builders set, so a rename there has to be repeated
    // here.
    QWidget* inputs = window->stackedWidget->findChild<QWidget*>(QStringLiteral("inputsPage"));
    QWidget* basics = window->stackedWidget->findChild<QWidget*>(QStringLiteral("basicsPage"));
    window->switchTo(inputs);
    window->activateWindow();
    QApplication::setActiveWindow(window);
    settle();
    QList<QWidget*> targets;
    // value(2) yields null when there are fewer than three buttons, and the target is then left
    // out. The other lookups are guarded in the same way.
    if (auto* nav = window->navigationInterface->findChildren<NavigationPushButton*>().value(2)) targets << nav;
    if (auto* sw = inputs->findChild<SwitchButton*>()) targets << sw;
    if (auto* check = inputs->findChild<CheckBox*>()) targets << check;
    if (auto* radio = inputs->findChild<RadioButton*>()) targets << radio;
    // Takes the current segment itself, since focus sits on the item and not on the bar. A null
    // item is dropped by the check in the loop below.
    if (auto* seg = inputs->findChild<SegmentedWidget*>()) targets << seg->widget(seg->currentRouteKey());
    if (auto* button = basics->findChild<PushButton*>()) targets << button;
    QList<QPixmap> parts;
    for (QWidget* w : targets) {
        if (!w) continue;
        // A control on a hidden page can be neither focused nor grabbed, so its page is brought up
        // first. The end of the loop body goes back to the inputs page for the next target.
        if (basics->isAncestorOf(w)) window->switchTo(basics);
        w->setFocus(Qt::TabFocusReason);
        window->setAttribute(Qt::WA_KeyboardFocusChange);  // as a Tab key press would
        w->update();
        settle(20);
        // Takes 4 px more on each side, so a ring drawn around the control is not cut off: a
        // control of 100 by 32 gives a picture of 108 by 40.
        const QRect area(w->mapTo(window, QPoint(-4, -4)), w->size() + QSize(8, 8));
        parts << window->grab(area);
        window->switchTo(inputs);
    }
    int width = 0, height = 0;
    for (const QPixmap& part : parts) {
        // Each part brings its own gap of 8, the last one too. Parts 108 and 48 wide make a strip
        // of 172.
        width += part.width() + 8;
        height = qMax(height, part.height());
    }
    // A pixmap with a zero side is null and cannot be painted on, so an empty list still gives a
    // strip of 1 by 1.
    QPixmap strip(qMax(width, 1), qMax(height, 1));
    strip.fill(isDarkTheme() ? QColor(32, 32, 32) : QColor(243, 243, 243));
    QPainter painter(&strip);
    int x = 0;
    for (const QPixmap& part : parts) {
        painter.drawPixmap(x, 0, part);
        x += part.width() + 8;
    }
    painter.end();
    strip.save(path);
}

// Builds a fresh window for each theme, after the theme is set, so that colours read during
// construction match it. File names join the page's object name and the theme, as in
// basicsPage_light.png.
int take_screenshots(const QString& dir) {
    QDir().mkpath(dir);
    setThemeColor(QColor("#0078d4"));
    for (Theme theme : {Theme::LIGHT, Theme::DARK}) {
        setTheme(theme);
        const QString suffix = theme == Theme::DARK ? QStringLiteral("dark") : QStringLiteral("light");
        FluentWindow* window = build_window();
        window->show();
        settle();
        for (int i = 0; i < window->stackedWidget->count(); ++i) {
            QWidget* page = window->stackedWidget->widget(i);
            window->switchTo(page);
            settle();
            window->grab().save(QStringLiteral("%1/%2_%3.png").arg(dir, page->objectName(), suffix));
        }
        save_focus_rings(window, QStringLiteral("%1/focus_%2.png").arg(dir, suffix));
        window->switchTo(window->stackedWidget->widget(0));
        window->setMicaEffectEnabled(false);
        settle();
        window->grab().save(QStringLiteral("%1/opaque_%2.png").arg(dir, suffix));
        window->setMicaEffectEnabled(true);
        // The four bars are made together and grabbed after 60 ms, well before the shortest
        // duration of 2000 ms ends, so all of them are in the picture.
        InfoBar::info(QStringLiteral("提示"), QStringLiteral("Adapters rescanned"), Qt::Horizontal, true,
                      InfoBarPosition::TOP_RIGHT, 2000, window);
        InfoBar::success(QStringLiteral("Success"), QStringLiteral("Settings saved"), Qt::Horizontal, true,
                         InfoBarPosition::TOP_RIGHT, 2200, window);
        InfoBar::warning(QStringLiteral("警告"), QStringLiteral("加速运行中，无法切换模式"), Qt::Horizontal, true,
                         InfoBarPosition::TOP_RIGHT, 2200, window);
        InfoBar::error(QStringLiteral("Error"), QStringLiteral("Start failed:\n\nport 10800 is in use"),
                       Qt::Horizontal, true, InfoBarPosition::TOP_RIGHT, 3000, window);
        settle();
        window->grab().save(QStringLiteral("%1/infobars_%2.png").arg(dir, suffix));
        auto* box = new MessageBox(QStringLiteral("需要管理员权限"),
                                   QStringLiteral("TUN mode needs administrator rights.\n\n"
                                                  "Run the program as administrator, or use the system proxy mode."),
                                   window);
        box->setMaskColor(theme == Theme::DARK ? QColor(0, 0, 0, 112) : QColor(0, 0, 0, 72));
        // Shown with show(), because exec() would block here until somebody closed the box.
        box->show();
        settle();
        window->grab().save(QStringLiteral("%1/messagebox_%2.png").arg(dir, suffix));
        // What the display server shows (differs from grab() only on a real screen).
        if (QGuiApplication::platformName() != QLatin1String("offscreen"))
            window->screen()->grabWindow(0).save(QStringLiteral("%1/screen_%2.png").arg(dir, suffix));
        box->close();
        // The box goes first. Its destructor removes it from the parent's children, so deleting
        // the window does not delete it a second time.
        delete box;
        delete window;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int shots = args.indexOf(QStringLiteral("--screenshots"));
    // Takes precedence over the theme flags. For "kit_gallery --screenshots out" the flag is
    // argument 1 and argument 2 is the directory; when nothing follows the flag, the pictures go
    // to kit_shots.
    if (shots >= 0) return take_screenshots(shots + 1 < args.size() ? args[shots + 1] : QStringLiteral("kit_shots"));
    setThemeColor(QColor("#0078d4"));
    // The dark flag wins if both are given. The theme is set before the window is built, as in the
    // screenshot run.
    setTheme(args.contains(QStringLiteral("--dark")) ? Theme::DARK
             : args.contains(QStringLiteral("--light")) ? Theme::LIGHT
                                                         : Theme::AUTO);
    FluentWindow* window = build_window();
    window->show();
    const int rc = app.exec();
    // Widgets need a living QApplication, so the window is deleted before app goes out of scope.
    delete window;
    return rc;
}
