// Development gallery of the program's pages and windows (see page_gallery.h).
//   page_gallery --screenshots DIR      every shot, zh/en × light/dark
//   page_gallery --only NAME ...        the same, for the shots whose name starts with NAME
//   page_gallery --list                 the registered shots
#include "page_gallery.h"
#include "support/settings_home.h"

#include "ui/i18n.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace brinova::gallery {

namespace {

// The list lives inside the function because shots register from other source files during static
// initialisation, whose order across files is not fixed. The first call creates it, whichever file
// that comes from.
std::vector<Shot>& shots()
{
    static std::vector<Shot> all;
    return all;
}

}  // namespace

// Returns the number of shots so far, 1 for the first, which gives a registration at namespace
// scope a value to initialise a variable with.
int register_shot(Shot shot)
{
    shots().push_back(std::move(shot));
    return int(shots().size());
}

const std::vector<Shot>& all_shots()
{
    return shots();
}

// Runs a nested event loop for ms milliseconds, so painting, timers and queued events go on during
// the wait; a plain sleep would hold them up.
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace brinova::gallery

namespace {

using namespace brinova;
using namespace brinova::gallery;

// Writes each chosen shot four times, two languages by two themes, so 10 shots give 40 files,
// named like about_wide_zh_light.png. Language and theme are set before build() because widgets
// may take their texts and colours while being made. The first failed save ends the run with 1 and
// leaves the earlier pictures in place.
int take_screenshots(const QString& dir, const QString& only)
{
    QDir().mkpath(dir);
    kit::setThemeColor(QColor("#0078d4"));
    int written = 0;
    for (const char* lang : {"zh", "en"}) {
        set_language(QString::fromLatin1(lang));
        for (kit::Theme theme : {kit::Theme::LIGHT, kit::Theme::DARK}) {
            kit::setTheme(theme);
            const QString suffix = theme == kit::Theme::DARK ? QStringLiteral("dark") : QStringLiteral("light");
            for (const Shot& shot : all_shots()) {
                // A prefix match: "main_window_keyboard" picks the page, choice and rule shots
                // together.
                if (!only.isEmpty() && !shot.name.startsWith(only)) continue;
                QWidget* widget = shot.build();
                widget->resize(shot.size);
                widget->show();
                // The widget is given time to appear before after_show acts on it; what that step
                // opens gets its own wait below.
                settle();
                if (shot.after_show) {
                    shot.after_show(widget);
                    settle(200);
                }
                const QString file = QStringLiteral("%1/%2_%3_%4.png").arg(dir, shot.name, QString::fromLatin1(lang), suffix);
                // On a display server the screen holds what a user sees (popups and
                // dialogs included); offscreen, grab() is all there is.
                const bool on_screen = QGuiApplication::platformName() != QLatin1String("offscreen");
                const QPixmap pixmap = on_screen ? widget->screen()->grabWindow(0, widget->x(), widget->y(),
                                                                                 widget->frameGeometry().width(),
                                                                                 widget->frameGeometry().height())
                                                 : widget->grab();
                if (!pixmap.save(file)) {
                    std::fprintf(stderr, "page_gallery: cannot write %s\n", qPrintable(file));
                    return 1;
                }
                ++written;
                // Closing comes before deleting so that the close handling still runs on a whole
                // widget. The short wait lets queued events finish before the next shot is built.
                widget->close();
                delete widget;
                settle(20);
            }
        }
    }
    std::printf("page_gallery: %d screenshots in %s\n", written, qPrintable(dir));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The gallery never touches the user's own settings or data folder.
    const QTemporaryDir home;
    // Done before QApplication exists, so nothing the application reads at startup comes from the
    // user's folders. home is declared before app and so outlives it; its folder is removed last.
    if (!brinova::test::use_settings_home(home))
        return 1;
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("--list"))) {
        for (const Shot& shot : brinova::gallery::all_shots()) std::printf("%s\n", qPrintable(shot.name));
        return 0;
    }
    const int only_at = args.indexOf(QStringLiteral("--only"));
    // A trailing --only without a name leaves this empty, which selects every shot.
    const QString only = only_at >= 0 && only_at + 1 < args.size() ? args[only_at + 1] : QString();
    const int shots_at = args.indexOf(QStringLiteral("--screenshots"));
    const QString dir = shots_at >= 0 && shots_at + 1 < args.size() ? args[shots_at + 1] : QStringLiteral("page_shots");
    return take_screenshots(dir, only);
}
