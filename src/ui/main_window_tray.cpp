/*
 * Runs the window's tray icon, its way out of the program, its notification bars and the stop of
 * its threads. A close or the tray's exit entry first stores the rules and configuration. Then the
 * window either stays alive, hidden or minimised, or waits for the controller's shutdown before it
 * quits. _force_exit decides between the two when the setting says "tray", and _quit_requested
 * keeps the final quit to a single run. The message helpers end in show_bar, which translates the
 * title but takes the message as finished text.
 */
#include "ui/main_window.h"

#include "app/settings.h"
#include "app/thread_stop.h"
#include "ui/i18n.h"
#include "ui/pages/about_page.h"
#include "ui/pages/routing_page.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/log.h"
#include "utils/stored_file.h"
#include "utils/system_proxy.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QThread>
#include <QTimer>

#include <exception>
#include <functional>

namespace brinova {

// ---- tray -----------------------------------------------------------------------

namespace {
// Empty means the system is asked; a value replaces its answer. It belongs to the process, not to
// one window, so it holds until it is set again.
std::optional<bool> g_tray_override;
// The translation key of a tray menu entry, so a language switch can re-text it.
constexpr const char* kTextKey = "brinova_text_key";
}

bool MainWindow::tray_available()
{
    return g_tray_override.value_or(QSystemTrayIcon::isSystemTrayAvailable());
}

void MainWindow::override_tray_availability(std::optional<bool> available)
{
    g_tray_override = available;
}

void MainWindow::_init_system_tray()
{
    tray_icon = new QSystemTrayIcon(this);
    const QString icon_file = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets/icon.ico"));
    // Without the icon file beside the program the window's own icon is used, so the tray entry is
    // not left blank.
    tray_icon->setIcon(QFileInfo::exists(icon_file) ? QIcon(icon_file) : windowIcon());
    tray_icon->setToolTip(brinova::tr(QStringLiteral("tray_tooltip")));

    // QSystemTrayIcon does not take ownership of its context menu, so the window holds it. The
    // actions are children of the window and the menu only refers to them.
    _tray_menu = std::make_unique<QMenu>();
    auto* show_action = new QAction(brinova::tr(QStringLiteral("tray_show_main")), this);
    show_action->setProperty(kTextKey, QStringLiteral("tray_show_main"));
    connect(show_action, &QAction::triggered, this, [this] { _show_from_tray(); });
    auto* exit_action = new QAction(brinova::tr(QStringLiteral("tray_exit")), this);
    exit_action->setProperty(kTextKey, QStringLiteral("tray_exit"));
    connect(exit_action, &QAction::triggered, this, [this] { _exit_from_tray(); });
    _tray_menu->addAction(show_action);
    _tray_menu->addSeparator();
    _tray_menu->addAction(exit_action);

    tray_icon->setContextMenu(_tray_menu.get());
    connect(tray_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { _on_tray_activated(reason); });
    tray_icon->show();
}

// Re-texts the existing entries in place, so their connections stay. The separator carries no key,
// gives an empty string and is passed over. Both null checks allow a call while there is no tray.
void MainWindow::_retranslate_tray()
{
    if (tray_icon)
        tray_icon->setToolTip(brinova::tr(QStringLiteral("tray_tooltip")));
    if (!_tray_menu)
        return;
    for (QAction* action : _tray_menu->actions()) {
        const QString key = action->property(kTextKey).toString();
        if (!key.isEmpty())
            action->setText(brinova::tr(key));
    }
}

void MainWindow::_on_tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    // Other reasons, such as a single click, do nothing here; Qt opens the context menu by itself.
    if (reason == QSystemTrayIcon::DoubleClick)
        _show_from_tray();
}

void MainWindow::_show_from_tray()
{
    apply_standard_geometry();
    show();
    // Only the minimised bit is cleared, so a window that was both minimised and maximised comes
    // back maximised.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    activateWindow();
    raise();
}

void MainWindow::_exit_from_tray()
{
    // Set before anything else, so a closeEvent from here on takes the exit branch even when the
    // close behaviour is "tray".
    _force_exit = true;
    // The same way out as a close: what the pages hold is stored first.
    _store_before_exit();
    hide();
    _exit_after_shutdown();
}

void MainWindow::_store_before_exit()
{
    try {
        // If reading or setting the rules throws, the configuration below is still written.
        _settings->set_routing_rules(routing_page->get_rules());
    } catch (const std::exception&) {
        // The rules held before stay.
    }
    _persist_config();
}

void MainWindow::_exit_after_shutdown()
{
    // The shutdown runs its steps on the event loop; the program ends after the last.
    auto finish = [this] {
        // Can run more than once, for example when two exits were asked for before the shutdown
        // ended; quit_application lets only the first through.
        if (tray_icon)
            tray_icon->hide();
        quit_application();
    };
    // After a completed shutdown there is no further finish to wait for, so the program ends at
    // once.
    if (_controller->shutdown_done()) {
        finish();
        return;
    }
    // Connected before the shutdown is started, so a shutdown that completes within the call is
    // still noticed. The connection drops itself after one signal.
    connect(_controller, &AccelerationController::shutdown_finished, this, finish, Qt::SingleShotConnection);
    try {
        shutdown_backend_workers();
    } catch (const std::exception&) {
        // The program ends all the same; the quit clean-up reports nothing more.
        finish();
    }
}

// Several paths may arrive here; the flag makes the signal and the quit happen once.
void MainWindow::quit_application()
{
    if (_quit_requested)
        return;
    _quit_requested = true;
    emit quit_requested();
    QCoreApplication::quit();
}

// ---- closing --------------------------------------------------------------------

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Storing happens on both branches below, so a close that only hides the window saves too.
    const QString close_behavior = _settings->close_behavior();
    _store_before_exit();

    if (close_behavior == QLatin1String("tray") && !_force_exit) {
        // An ignored close event keeps the window alive; what follows only changes how it is
        // shown.
        event->ignore();
        if (!tray_available()) {
            // Nothing to hide into: a hidden window could not be reached again.
            showMinimized();
            return;
        }
        hide();
        // The balloon appears on the first hide only. Later closes hide the window silently, since
        // _tray_tip_shown is not reset here.
        if (!_tray_tip_shown && tray_icon) {
            _last_tray_balloon = brinova::tr(QStringLiteral("tray_still_running"));
            tray_icon->showMessage(QStringLiteral("Brinova"), _last_tray_balloon, QSystemTrayIcon::Information, 2000);
            ++_tray_balloons_shown;
            _tray_tip_shown = true;
        }
        return;
    }

    hide();
    event->accept();
    // The tray holds the program open, so the ordered exit ends it explicitly.
    _exit_after_shutdown();
}

// ---- notifications ----------------------------------------------------------------

void MainWindow::show_bar(kit::InfoBarIcon icon, const QString& title_key, const QString& message, int duration)
{
    // Here title_key goes through tr() and message does not, so callers must pass message already
    // translated.
    kit::InfoBar::create(icon, brinova::tr(title_key), message, Qt::Horizontal, true, kit::InfoBarPosition::TOP_RIGHT,
                         duration, this);
}

void MainWindow::_show_stored_file_notices()
{
    for (const StoredFileNotice& notice : take_stored_file_notices()) {
        const QString file = QString::fromStdString(notice.file.string());
        const QString aside = QString::fromStdString(notice.aside.string());
        QString text;
        // A new kind needs a case here, or its text stays empty in both the log and the bar.
        switch (notice.kind) {
        case StoredFileNotice::Kind::moved_aside:
            text = brinova::tr(QStringLiteral("stored_file_moved_aside"),
                               {{QStringLiteral("file"), file}, {QStringLiteral("aside"), aside}});
            break;
        case StoredFileNotice::Kind::over_limit:
            text = brinova::tr(QStringLiteral("stored_file_over_limit"),
                               {{QStringLiteral("file"), file},
                                {QStringLiteral("aside"), aside},
                                {QStringLiteral("limit"), static_cast<qulonglong>(notice.limit)}});
            break;
        case StoredFileNotice::Kind::left_unread:
            text = brinova::tr(QStringLiteral("stored_file_left_unread"),
                               {{QStringLiteral("file"), file}, {QStringLiteral("reason"), QString::fromStdString(notice.reason)}});
            break;
        }
        print_warn(text.toStdString());
        // It stays until closed: a path takes longer to read than a passing notice
        // lasts, and a window that starts in the tray is seen later.
        if (notice.kind == StoredFileNotice::Kind::left_unread)
            show_bar(kit::InfoBarIcon::ERROR, QStringLiteral("infobar_error"), text, -1);
        else
            show_bar(kit::InfoBarIcon::WARNING, QStringLiteral("infobar_warning"), text, -1);
    }
}

void MainWindow::show_info(const QString& message)
{
    show_bar(kit::InfoBarIcon::INFORMATION, QStringLiteral("infobar_info"), message, 2000);
}

void MainWindow::show_success(const QString& message)
{
    show_bar(kit::InfoBarIcon::SUCCESS, QStringLiteral("infobar_success"), message, 2200);
}

void MainWindow::show_warning(const QString& message)
{
    show_bar(kit::InfoBarIcon::WARNING, QStringLiteral("infobar_warning"), message, 2200);
}

void MainWindow::show_error(const QString& message)
{
    show_bar(kit::InfoBarIcon::ERROR, QStringLiteral("infobar_error"), message, 3000);
}

// Maps the level to the matching helper, which also fixes how long the bar stays: 2000 for info,
// 2200 for success and warning, 3000 for an error.
void MainWindow::show_notice(const Notice& notice)
{
    switch (notice.level) {
    case Notice::Level::info:
        show_info(notice.text);
        break;
    case Notice::Level::success:
        show_success(notice.text);
        break;
    case Notice::Level::warning:
        show_warning(notice.text);
        break;
    case Notice::Level::error:
        show_error(notice.text);
        break;
    }
}

// ---- shutdown ---------------------------------------------------------------------

void MainWindow::stop_child_threads(int wait_ms)
{
    // The controller ends its own threads (the desktop proxy switch finishes
    // what it was asked first). The backup's threads are the window's own; the
    // settings store's start-at-logon thread finishes the change under way.
    QList<QThread*> threads = findChildren<QThread*>(Qt::FindDirectChildrenOnly);
    // Added by hand because the search above covers direct children of the window only. TUN
    // workers created with the window as parent are found by it, retired ones included, as
    // retiring does not change the parent.
    if (QThread* autostart = _settings ? _settings->autostart_thread() : nullptr)
        threads << autostart;
    stop_threads(threads, wait_ms);
}

}  // namespace brinova
