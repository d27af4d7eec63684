// The main window with its navigation: each page selected in turn, and one
// with notifications over it.
#include "page_gallery.h"

#include "app/user_messages.h"
#include "ui/kit/navigation_interface.h"
#include "ui/kit/navigation_push_button.h"
#include "ui/kit/theme.h"
#include "ui/main_window.h"
#include "ui/pages/routing_page.h"
#include "utils/stored_file.h"

#include <QApplication>
#include <QKeyEvent>
#include <QSettings>

namespace {

using brinova::MainWindow;

// Makes a main window with the page whose object name equals route, such as "routingPage", brought
// to the front. If no child has that name, the switch is skipped and the window stays on the page
// it opened with, so a misspelt route still gives a picture, but of the wrong page.
QWidget* window_on(const QString& route)
{
    // The factory applies the stored theme: store the one the gallery is showing.
    const bool dark = brinova::kit::qconfig().themeMode.value == brinova::kit::Theme::DARK;
    QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"))
        .setValue(QStringLiteral("theme"), dark ? QStringLiteral("dark") : QStringLiteral("light"));
    MainWindow* window = brinova::create_main_window();
    // switchTo shows the page; the navigation's own highlight follows it.
    if (auto* page = window->findChild<QWidget*>(route))
        window->switchTo(page);
    return window;
}

}  // namespace

BRINOVA_GALLERY_SHOT(main_window_home, QSize(1120, 800), [] { return window_on("homePage"); });
// What the window says at start when stored files could not be taken whole.
BRINOVA_GALLERY_SHOT(main_window_stored_file_notices, QSize(1120, 800), [] {
    using brinova::StoredFileNotice;
    (void)brinova::take_stored_file_notices();
    // Older notices were taken off the queue just above, so the picture shows these two and not
    // leftovers from earlier shots. They are posted before window_on() because the window reports
    // them at its start. A moved_aside notice carries both the old and the new path; for
    // left_unread the second path is empty, as the file stays where it was.
    brinova::post_stored_file_notice({StoredFileNotice::Kind::moved_aside, "/home/user/.brinova/config.json",
                                      "/home/user/.brinova/config.json.damaged-20261217-093012",
                                      "syntax error while parsing object key", 0});
    brinova::post_stored_file_notice({StoredFileNotice::Kind::left_unread, "/home/user/.brinova/blocked_domains.json",
                                      {}, "/home/user/.brinova/blocked_domains.json is a symbolic link", 0});
    return window_on("homePage");
});
BRINOVA_GALLERY_SHOT(main_window_routing, QSize(1120, 800), [] { return window_on("routingPage"); });
BRINOVA_GALLERY_SHOT(main_window_tools, QSize(1120, 800), [] { return window_on("toolsPage"); });
BRINOVA_GALLERY_SHOT(main_window_settings, QSize(1120, 800), [] { return window_on("settingsPage"); });
BRINOVA_GALLERY_SHOT(main_window_about, QSize(1120, 800), [] { return window_on("aboutPage"); });
BRINOVA_GALLERY_SHOT_THEN(main_window_notifications, QSize(1120, 800), [] { return window_on("homePage"); },
                          [](QWidget* widget) {
                              auto* window = static_cast<MainWindow*>(widget);
                              // The placeholders are filled with complete address and port pairs,
                              // so the text needs no further formatting.
                              window->show_success(brinova::mw_tr(QStringLiteral("proxy_started_success"),
                                                                  {{QStringLiteral("http"), QStringLiteral("127.0.0.1:10801")},
                                                                   {QStringLiteral("socks"), QStringLiteral("127.0.0.1:10800")}}));
                              // The error takes the route of an engine failure: a notice kind with
                              // named string values, turned into text by engine_error_text(). The
                              // ports are therefore passed as strings.
                              window->show_error(brinova::engine_error_text(brinova::EngineNotice(
                                  brinova::NoticeKind::proxy_listen_failed, {{"host", "127.0.0.1"},
                                                                              {"socks_port", "10800"},
                                                                              {"http_port", "10801"},
                                                                              {"error", "Address already in use"}})));
                          });

namespace {

// Presses Tab `times` at the focus, starting on the page's navigation item.
void tab_into(QWidget* widget, const QString& route, int times)
{
    // The cast is unchecked: widget must come from window_on(), which returns a MainWindow as a
    // plain QWidget.
    auto* window = static_cast<MainWindow*>(widget);
    // Qt gives keyboard focus only inside the active window, so the window is activated before
    // setFocus. The tab reason tells the item that the focus came from the keyboard, not from a
    // click.
    QApplication::setActiveWindow(window);
    window->navigationInterface->widget(route)->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < times; ++i) {
        // Each press goes to whichever widget holds the focus at that moment, because the press
        // before it may have moved it. The window itself receives the key when nothing inside has
        // the focus.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(window->focusWidget() ? window->focusWidget() : window, &press);
    }
}

}  // namespace

// Keyboard focus: on the settings page's first choice, then its second; on
// the routing table (one Tab stop), its second rule made current by Down.
BRINOVA_GALLERY_SHOT_THEN(main_window_keyboard_page, QSize(1120, 800), [] { return window_on("settingsPage"); },
                          [](QWidget* widget) { tab_into(widget, QStringLiteral("settingsPage"), 3); });
// One Tab more than the shot above, which moves the focus from the first choice to the second.
BRINOVA_GALLERY_SHOT_THEN(main_window_keyboard_choice, QSize(1120, 800), [] { return window_on("settingsPage"); },
                          [](QWidget* widget) { tab_into(widget, QStringLiteral("settingsPage"), 4); });
BRINOVA_GALLERY_SHOT_THEN(
    main_window_keyboard_rule, QSize(1120, 800),
    [] {
        auto* window = static_cast<MainWindow*>(window_on("routingPage"));
        // Two rules are loaded so that Down has a second row to go to. This happens while the
        // window is built, before any key is sent.
        window->routing_page->load_rules(brinova::ordered_json::parse(
            R"([{"process_name": ["firefox"], "outbound": "direct"},
                                      {"process_name": ["steam"], "outbound": "aggregation"}])"));
        return static_cast<QWidget*>(window);
    },
    [](QWidget* widget) {
        // The ten presses count the Tab stops from the navigation item to the table. Adding or
        // removing a focusable control on that way changes the number needed here.
        tab_into(widget, QStringLiteral("routingPage"), 10);
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        QApplication::sendEvent(widget->focusWidget(), &down);
    });
