// Acceleration control as the user meets it: the administrator question when
// Virtual NIC mode is picked without the rights, and the warnings a start
// gives for adapters that cannot carry pinned connections.
#include "page_gallery.h"

#include "ui/i18n.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/theme.h"
#include "ui/main_window.h"
#include "ui/pages/home_page.h"

#include <QSettings>

namespace {

using brinova::MainWindow;

// Builds the main window on which both shots below act. Each call makes a new window and puts its
// controller in proxy mode, so the start is the same whichever shot runs first.
MainWindow* window_on_home()
{
    const bool dark = brinova::kit::qconfig().themeMode.value == brinova::kit::Theme::DARK;
    // create_main_window() applies the stored theme, so the gallery's current one has to be stored
    // before the call; otherwise a dark shot could come out light.
    QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"))
        .setValue(QStringLiteral("theme"), dark ? QStringLiteral("dark") : QStringLiteral("light"));
    MainWindow* window = brinova::create_main_window();
    window->controller().on_mode_changed(QStringLiteral("proxy"));
    return window;
}

}  // namespace

BRINOVA_GALLERY_SHOT_THEN(accel_tun_needs_admin, QSize(1120, 800), [] { return window_on_home(); },
                          [](QWidget* widget) {
                              auto* window = static_cast<MainWindow*>(widget);
                              // The forced answer covers just the setCurrentItem call, so the
                              // rights must be read while that call runs. The override is static:
                              // without the reset to std::nullopt it would carry over into the
                              // shots taken afterwards.
                              brinova::AccelerationController::override_admin_rights(false);
                              window->home_page->mode_segment->setCurrentItem(QStringLiteral("tun"));
                              brinova::AccelerationController::override_admin_rights(std::nullopt);
                          });
BRINOVA_GALLERY_SHOT_THEN(accel_adapter_warnings, QSize(1120, 800), [] { return window_on_home(); },
                          [](QWidget* widget) {
                              auto* window = static_cast<MainWindow*>(widget);
                              // Posted after the window is up; the gallery then waits before it
                              // takes the picture.
                              window->show_warning(brinova::tr(QStringLiteral("pinning_no_default_route"),
                                                               {{QStringLiteral("name"), QStringLiteral("wlp3s0")}}));
                              window->show_warning(brinova::tr(QStringLiteral("pinning_strict_rp_filter"),
                                                               {{QStringLiteral("name"), QStringLiteral("enp0s31f6")}}));
                          });
