#pragma once

// Development gallery of the program's pages and windows. Each page registers its
// shots in a file of its own beside this one (<page>_shots.cpp):
//
//   BRINOVA_GALLERY_SHOT(home_three_adapters, QSize(1120, 800), [] {
//       auto* page = new brinova::HomePage();
//       ... fill it with sample data ...
//       return page;
//   });
//
// page_gallery --screenshots DIR writes DIR/<name>_<lang>_<theme>.png for every shot
// in Chinese and English, light and dark; run it under xvfb-run to see what a display
// server shows, or with QT_QPA_PLATFORM=offscreen.

#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace brinova::gallery {

struct Shot {
    QString name;
    QSize size;
    // Builds the widget in the current language and theme; the gallery owns it.
    std::function<QWidget*()> build;
    // Optional: runs after the widget is shown and settled, before the grab
    // (open a dialog, start a state that needs a visible widget).
    std::function<void(QWidget*)> after_show;
};

int register_shot(Shot shot);
const std::vector<Shot>& all_shots();

// Lets queued events, timers and animations run for `ms` milliseconds.
void settle(int ms = 80);

}  // namespace brinova::gallery

#define BRINOVA_GALLERY_CAT2(a, b) a##b
#define BRINOVA_GALLERY_CAT(a, b) BRINOVA_GALLERY_CAT2(a, b)
#define BRINOVA_GALLERY_SHOT(name, size, ...)                                                  \
    static const int BRINOVA_GALLERY_CAT(gallery_shot_, __LINE__) =                             \
        ::brinova::gallery::register_shot({QStringLiteral(#name), size, __VA_ARGS__, {}})
#define BRINOVA_GALLERY_SHOT_THEN(name, size, build, after)                                     \
    static const int BRINOVA_GALLERY_CAT(gallery_shot_, __LINE__) =                             \
        ::brinova::gallery::register_shot({QStringLiteral(#name), size, build, after})
