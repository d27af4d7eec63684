// The routing page's backup questions as the main window asks them: replacing
// a file the save dialog did not ask about, and confirming an import.
#include "page_gallery.h"

#include "ui/backup_file_dialog.h"
#include "ui/i18n.h"
#include "ui/interface_language.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/theme.h"
#include "ui/main_window.h"
#include "ui/pages/routing_page.h"
#include "utils/json_writer.h"

#include <QDir>
#include <QSettings>

namespace {

using brinova::MainWindow;

// Builds the whole main window, loads three rules and brings the routing page to the front. The
// shots' after step gets this same window back as a plain QWidget.
QWidget* window_on_routing()
{
    // The theme in force is written to the settings before the window is created, so a window that
    // starts from the stored theme matches the picture being taken.
    const bool dark = brinova::kit::qconfig().themeMode.value == brinova::kit::Theme::DARK;
    QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"))
        .setValue(QStringLiteral("theme"), dark ? QStringLiteral("dark") : QStringLiteral("light"));
    MainWindow* window = brinova::create_main_window();
    brinova::ordered_json rules = brinova::ordered_json::array();
    for (const char* name : {"steam", "游戏客户端", "firefox"})
        rules.push_back({{"process_name", brinova::ordered_json::array({name})}, {"outbound", "aggregation"}});
    window->routing_page->load_rules(rules);
    window->switchTo(window->routing_page);
    return window;
}

// The widget must be the window built by window_on_routing, because the static_cast checks nothing
// at run time. Title, content and yes are text keys in plain ASCII, looked up in the current
// language, and values fills the placeholders of the content. open() returns at once, so the
// gallery goes on to its grab with the box still showing.
void show_box(QWidget* widget, const char* title, const char* content, const QVariantMap& values, const char* yes)
{
    auto* window = static_cast<MainWindow*>(widget);
    window->_make_confirm_box(brinova::tr(QString::fromLatin1(title)),
                              brinova::tr(QString::fromLatin1(content), values),
                              brinova::tr(QString::fromLatin1(yes)))
        ->open();
}

}  // namespace

BRINOVA_GALLERY_SHOT_THEN(routing_backup_overwrite_question, QSize(1120, 800), [] { return window_on_routing(); },
                          [](QWidget* widget) {
                              // This is text for the question and nothing more: filePath joins the
                              // names without touching the disk, so no such file has to exist.
                              const QString path = QDir::home().filePath(
                                  QStringLiteral("Documents/游戏分流/backups-2026/brinova-routing-rules-weekly.json"));
                              show_box(widget, "routing_export_overwrite_title", "routing_export_overwrite_content",
                                       {{QStringLiteral("name"), path}}, "routing_export_overwrite_confirm");
                          });
BRINOVA_GALLERY_SHOT_THEN(routing_backup_import_question, QSize(1120, 800), [] { return window_on_routing(); },
                          [](QWidget* widget) {
                              // The count is given directly and has no link to the three rules
                              // loaded in the page behind the box.
                              show_box(widget, "routing_import_confirm_title", "routing_import_confirm_content",
                                       {{QStringLiteral("count"), 12}}, "routing_import_confirm");
                          });

// The export's save dialog: Qt's own, in the interface language, in the home
// folder when the test home has no documents folder.
BRINOVA_GALLERY_SHOT_THEN(routing_backup_export_dialog, QSize(1120, 800), [] { return window_on_routing(); },
                          [](QWidget* widget) {
                              // The language has to be applied before the dialog is built, since
                              // the dialog takes its own words when it is made.
                              brinova::apply_interface_language(brinova::get_language());
                              const QString proposed = QDir(brinova::backup_start_folder())
                                                           .filePath(QStringLiteral("brinova-routing-rules.json"));
                              // release() takes the dialog out of its smart pointer. Without it
                              // the dialog would be destroyed at the end of this statement, before
                              // the grab.
                              brinova::make_backup_file_dialog(widget, brinova::tr(QStringLiteral("routing_export_title")),
                                                               proposed,
                                                               brinova::tr(QStringLiteral("routing_backup_file_filter")),
                                                               QFileDialog::AcceptSave)
                                  .release()
                                  ->open();
                          });
