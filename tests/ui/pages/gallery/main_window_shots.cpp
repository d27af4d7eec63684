// The main window with its navigation: each page selected in turn, and one
// with notifications over it.
#include "page_gallery.h"

#include "ui/kit/navigation_interface.h"
#include "ui/kit/theme.h"
#include "ui/main_window.h"
#include "utils/stored_file.h"

#include <QSettings>

namespace {

using brinova::MainWindow;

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
                              window->show_success(QStringLiteral("已接管系统代理 · HTTP/HTTPS 127.0.0.1:10801 · SOCKS 127.0.0.1:10800"));
                              window->show_error(QStringLiteral("Failed to listen on 127.0.0.1:10800 (address in use)"));
                          });
