/*
 * Builds the main window and keeps its colours in step with the theme. create_main_window sets
 * accent and theme first, then the constructor makes the settings store, the controller, the
 * pages, the navigation and the tray, and wires controller and settings signals to the slots that
 * redraw them. A desktop colour change enters through eventFilter, is queued as one sync and
 * emitted as the kit's themeChanged, the same signal a theme change in the program uses. From
 * there _on_theme_changed recolours the pages and the window background. Styling steps swallow
 * standard exceptions, while a failure to build a page reaches the caller.
 */
#include "ui/main_window.h"

#include "app/settings.h"
#include "ui/i18n.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/push_button.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/switch_button.h"
#include "ui/kit/teardown.h"
#include "ui/kit/navigation_interface.h"
#include "ui/kit/navigation_push_button.h"
#include "ui/pages/about_page.h"
#include "ui/pages/blocked_domains_page.h"
#include "ui/pages/home_page.h"
#include "ui/pages/resolve_icon.h"
#include "ui/pages/routing_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/tools_page.h"
#include "ui/popup_material.h"
#include "ui/scan_worker.h"
#include "proxy_worker/traffic_payload_metatype.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFont>
#include <QMenu>
#include <QPainter>
#include <QThread>
#include <QTimer>

#include <exception>
#include <utility>

namespace brinova {

namespace {

}  // namespace

// The match is exact and case-sensitive: "dark" gives DARK, while "Dark", an empty text or an
// unknown word falls through to AUTO.
kit::Theme theme_for_setting(const QString& stored)
{
    if (stored == QLatin1String("light"))
        return kit::Theme::LIGHT;
    if (stored == QLatin1String("dark"))
        return kit::Theme::DARK;
    return kit::Theme::AUTO;
}

// ---- navigation painting ----------------------------------------------------

void paint_event(kit::NavigationPushButton* button, QPaintEvent*)
{
    QPainter painter(button);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    painter.setPen(Qt::NoPen);
    // setOpacity replaces the earlier value instead of multiplying it, so a button both pressed
    // and disabled is painted at 0.4, not 0.28.
    if (button->isPressed)
        painter.setOpacity(0.7);
    if (!button->isEnabled())
        painter.setOpacity(0.4);

    // White on a dark theme, black on a light one. With an alpha of 6 or 10 out of 255 it gives a
    // faint tint that suits both.
    const int c = kit::isDarkTheme() ? 255 : 0;
    const QMargins margins = button->_margins();
    const int pl = margins.left();
    const int pr = margins.right();
    // The button's rectangle in screen coordinates, to compare with the cursor below: isEnter
    // alone does not light the button unless the cursor really is over it.
    const QRect global_rect(button->mapToGlobal(QPoint()), button->size());

    if (button->_canDrawIndicator()) {
        painter.setBrush(QColor(c, c, c, button->isEnter ? 6 : 10));
        painter.drawRoundedRect(button->rect(), 5, 5);
        painter.setBrush(kit::autoFallbackThemeColor(button->lightIndicatorColor, button->darkIndicatorColor));
        painter.drawRoundedRect(button->indicatorRect(), 1.5, 1.5);
    } else if (button->isEnabled() &&
               (button->isAboutSelected || (button->isEnter && global_rect.contains(QCursor::pos())))) {
        painter.setBrush(QColor(c, c, c, button->isAboutSelected ? 6 : 10));
        painter.drawRoundedRect(button->rect(), 5, 5);
    }

    // The icon is a 20 x 20 square, centred by height: in a button 36 high it starts at y = 8.
    // Dividing by 2.0 keeps the half pixel of an odd height.
    kit::drawIcon(button->_icon, &painter, QRectF(10 + pl, (button->height() - 20) / 2.0, 20, 20));

    if (button->isCompacted)
        return;
    painter.setFont(button->font());
    painter.setPen(button->textColor());
    // With an icon the text starts 14 pixels after the icon's right edge (10 + 20 + 14 = 44). The
    // left margin is already part of this value, so the width below takes off only the right one:
    // a button 220 wide without margins leaves 220 - 13 - 44 = 163 for the text.
    const int left = button->icon().isNull() ? 16 + pl : 44 + pl;
    painter.drawText(QRect(left, 0, button->width() - 13 - left - pr, button->height()), Qt::AlignVCenter,
                     button->text());
}

void _patch_navigation_icon_paint()
{
    static bool installed = false;  // the process-wide installation marker
    if (installed)
        return;
    kit::NavigationPushButton::setPaintHook(&paint_event);
    installed = true;
}

MainWindow* create_main_window(AccelerationEngines engines)
{
    // Colour and theme are set before the window exists, so its pages are built under the right
    // theme and its own themeChanged connection, made later in the constructor, does not run for
    // this first change.
    kit::setThemeColor(QColor(QStringLiteral("#0078d4")));
    kit::setTheme(theme_for_setting(Settings::stored_theme()));
    _patch_navigation_icon_paint();
    return new MainWindow(std::move(engines));
}

// ---- construction -------------------------------------------------------------

MainWindow::MainWindow(AccelerationEngines engines) : kit::FluentWindow(nullptr)
{
    // The store and the controller come first: the controller's first act
    // undoes a desktop proxy setting left by a crashed run, before any page
    // is built (a page that fails to build must not leave it set).
    _settings = new Settings(this);
    // The selection callback reads home_page, which is null until _init_pages() has run, so the
    // controller must not call it while it is being constructed.
    _controller = new AccelerationController(*_settings, [this] { return acceleration_selection(); }, this,
                                             std::move(engines));
    for (const QString& alias : _settings->selected_adapters())
        _checked_aliases.insert(alias);

    // Parented to the window so shutdown finds it among the threads it waits for.
    scan_worker = new ScanWorker(this);
    _adapter_watch_timer = new QTimer(this);
    _adapter_watch_timer->setInterval(5000);

    // The tray keeps the program running; the window's exit paths end it.
    QApplication::setQuitOnLastWindowClosed(false);

    setWindowTitle(QStringLiteral("Brinova"));
    apply_standard_geometry();
    _set_mica_effect_enabled(Settings::stored_mica_enabled());

    // The order is fixed: the navigation is given the page pointers that _init_pages() sets, and
    // the signal wiring needs the pages too.
    _init_pages();
    _init_navigation();
    _refine_navigation_appearance();
    _connect_page_signals();
    // The network check, routing-rule backup and blocked-domain window slots:
    _connect_blocked_diag_backup();
    _init_system_tray();
    // Queued, so the result is handled from the window's event loop and not inside the worker's
    // emit.
    connect(scan_worker, &ScanWorker::scan_finished, this, &MainWindow::on_scan_finished, Qt::QueuedConnection);
    connect(_adapter_watch_timer, &QTimer::timeout, this, [this] { _poll_adapters(); });

    connect(_controller, &AccelerationController::changed, this, &MainWindow::_update_controls);
    connect(_controller, &AccelerationController::notice, this, &MainWindow::show_notice);
    connect(_controller, &AccelerationController::admin_rights_required, this, &MainWindow::_show_admin_required);
    connect(_controller, &AccelerationController::traffic, this, [this](const TrafficPayload& payload) {
        home_page->update_total(payload.total_down_mbps, payload.total_up_mbps, payload.total_connections);
        home_page->update_telemetry(payload);
    });
    connect(_settings, &Settings::changed, this, [this](const QString& key) {
        // These keys feed the engine display (ports and mode); a change of another key needs no
        // redraw here.
        if (key == QLatin1String("socks_port") || key == QLatin1String("http_port") ||
            key == QLatin1String("run_mode"))
            _update_controls();
    });
    AccelerationController::ShutdownParticipants participants;
    participants.prepare = {{QStringLiteral("routing page"), [this] { routing_page->prepare_for_shutdown(); }},
                            {QStringLiteral("about page"), [this] { about_page->prepare_for_shutdown(); }}};
    // The threads are looked up when shutdown asks, not now, so short-lived ones started later,
    // such as those of the backup code, are found as long as they are parented to the window.
    participants.threads = [this] {
        std::vector<QThread*> threads;
        for (QThread* thread : findChildren<QThread*>())
            threads.push_back(thread);
        return threads;
    };
    // Without this the timer could still poll the adapters while shutdown is under way.
    participants.before = [this] { _adapter_watch_timer->stop(); };
    _controller->set_shutdown_participants(std::move(participants));

    connect(&kit::qconfig(), &kit::QConfig::themeChanged, this, [this] { _on_theme_changed(); });
    _system_theme_sync_pending = false;
    // The filter on the application object sees the events of its objects, so eventFilter must
    // stay cheap. It is installed after _controller is set because a palette change makes it ask
    // the controller about shutdown.
    qApp->installEventFilter(this);

    // The controls first: a scan started below disables the refresh buttons,
    // and drawing the state afterwards keeps them so until it ends.
    _update_controls();
    load_adapters();
    _adapter_watch_timer->start();
    _show_stored_file_notices();
}

MainWindow::~MainWindow()
{
    // The application object may already be gone when the window is destroyed; qApp is null then.
    if (qApp)
        qApp->removeEventFilter(this);
    // Must come before the base destructors delete the children: destroying a QThread that still
    // runs aborts the program.
    stop_child_threads(3000);
    // Destroyed while shown (a session ending), the window is still hidden by
    // QWidget's destructor: a field in edit then loses its focus and its page
    // reports it, to a window that is gone.
    kit::detachChildren(this);
}

void MainWindow::apply_standard_geometry()
{
    setMinimumSize(960, 680);
    resize(1120, 800);
}

namespace {
std::function<void()> g_before_pages;
}

void MainWindow::override_before_pages(std::function<void()> hook)
{
    g_before_pages = std::move(hook);
}

void MainWindow::_init_pages()
{
    // Calling an empty std::function would throw, hence the test. A throw from the hook leaves the
    // constructor at the point where a failing page would, with the controller already built.
    if (g_before_pages)
        g_before_pages();
    home_page = new HomePage(this);
    routing_page = new RoutingPage(this);
    tools_page = new ToolsPage(this);
    settings_page = new SettingsPage(*_settings, this);
    about_page = new AboutPage(this);
    blocked_page = nullptr;
    _blocked_domains_dialog = nullptr;
}

// ---- navigation ---------------------------------------------------------------

namespace {

// The navigation items: route key (the page's object name) and text key.
constexpr std::pair<const char*, const char*> kNavigationTexts[] = {
    {"homePage", "nav_home"},         {"routingPage", "nav_routing"}, {"toolsPage", "nav_tools"},
    {"settingsPage", "nav_settings"}, {"aboutPage", "nav_about"},
};

}  // namespace

void MainWindow::_init_navigation()
{
    using kit::FluentIcon;
    using kit::NavigationItemPosition;
    const auto pos = NavigationItemPosition::TOP;
    // Each page added here needs a row in kNavigationTexts with the same text key, or its label
    // keeps the old language after a switch.
    addSubInterface(home_page, FluentIcon::HOME, brinova::tr(QStringLiteral("nav_home")), pos, true);
    addSubInterface(routing_page, resolve_icon({QStringLiteral("GLOBAL"), QStringLiteral("GLOBE"), QStringLiteral("IOT")}),
                    brinova::tr(QStringLiteral("nav_routing")), pos, true);
    addSubInterface(tools_page, FluentIcon::SPEED_HIGH, brinova::tr(QStringLiteral("nav_tools")), pos, true);
    addSubInterface(settings_page, FluentIcon::SETTING, brinova::tr(QStringLiteral("nav_settings")), pos, true);
    addSubInterface(about_page, FluentIcon::INFO, brinova::tr(QStringLiteral("nav_about")), pos, true);
}

void MainWindow::_retranslate_navigation()
{
    for (const auto& [route, key] : kNavigationTexts)
        navigationInterface->setItemText(QString::fromLatin1(route), brinova::tr(QString::fromLatin1(key)));
}

void MainWindow::_refine_navigation_appearance()
{
    // Styling is best effort: a failing step leaves the kit's own look.
    try {
        navigationInterface->setReturnButtonVisible(false);
    } catch (const std::exception&) {
    }
    try {
        navigationInterface->setExpandWidth(220);
    } catch (const std::exception&) {
    }
    QFont font(QStringLiteral("Microsoft YaHei"), 12);
    font.setWeight(QFont::Normal);
    try {
        navigationInterface->setFont(font);
        // A font set on the parent does not override one a child has set for itself, so each child
        // gets it directly. paint_event draws the labels with the button's own font, so this is
        // the font they show.
        for (QWidget* child : navigationInterface->findChildren<QWidget*>()) {
            try {
                child->setFont(font);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
}

// ---- theme and material -------------------------------------------------------

void MainWindow::_on_theme_changed()
{
    // Pages are recoloured at once and again after 80 ms; the background follows at 100 ms, after
    // that second pass. The timers are bound to the window and lapse if it is destroyed first.
    _refresh_theme_sensitive_pages();
    QTimer::singleShot(80, this, [this] { _refresh_theme_sensitive_pages(); });
    QTimer::singleShot(100, this, [this] { _apply_mica_visual_state(); });
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The event is only observed: the base class still decides whether it is consumed.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
        _queue_system_theme_sync();
    return kit::FluentWindow::eventFilter(watched, event);
}

void MainWindow::_queue_system_theme_sync()
{
    // Several palette events before the event loop runs again end in one sync, since the first
    // sets the flag and the rest return here.
    if (_system_theme_sync_pending || _controller->shutdown_started())
        return;
    _system_theme_sync_pending = true;
    QTimer::singleShot(0, this, [this] { _sync_system_theme(); });
}

void MainWindow::_sync_system_theme()
{
    // Cleared before the mode test: if the early return for a fixed light or dark theme left it
    // set, no later sync could be queued, even after a switch back to AUTO.
    _system_theme_sync_pending = false;
    ++_theme_syncs_run;
    if (kit::qconfig().themeMode.value != kit::Theme::AUTO)
        return;
    // setTheme ignores an unchanged mode, so re-read the desktop and announce
    // the change by hand first.
    kit::qconfig().setThemeValue(kit::Theme::AUTO);
    emit kit::qconfig().themeChanged(kit::Theme::AUTO);
    kit::setTheme(kit::Theme::AUTO);
}

void MainWindow::_set_mica_effect_enabled(bool enabled)
{
    // Stored first, because _apply_mica_visual_state() and _normalBackgroundColor() both read it.
    _mica_effect_enabled = enabled;
    // The material switch acts through the background colour alone, so the
    // kit's effect stays on and the change shows at once.
    if (!isMicaEffectEnabled())
        setMicaEffectEnabled(true);
    _apply_mica_visual_state();
    if (_blocked_domains_dialog) {
        if (auto* material = qobject_cast<kit::FluentWidget*>(_blocked_domains_dialog.data()))
            material->setMicaEffectEnabled(enabled);
    }
}

void MainWindow::_apply_mica_visual_state()
{
    // A fully transparent background lets the material show through; with the effect off, a solid
    // theme colour covers it.
    setBackgroundColor(_mica_effect_enabled ? QColor(0, 0, 0, 0) : _normalBackgroundColor());
    update();
}

QColor MainWindow::_normalBackgroundColor() const
{
    // With the effect off the kit still believes it is on, so its own answer would not fit and the
    // theme's solid colour is returned instead.
    if (_mica_effect_enabled)
        return kit::FluentWindow::_normalBackgroundColor();
    return kit::isDarkTheme() ? _darkBackgroundColor : _lightBackgroundColor;
}

QWidget* MainWindow::_apply_popup_material(QWidget* dialog)
{
    return apply_mica_popup(dialog, nullptr, _mica_effect_enabled);
}

void MainWindow::_refresh_theme_sensitive_pages()
{
    ++_theme_refreshes_run;
    // One page's failure must not keep the others from their new colours.
    auto guarded = [](auto&& refresh) {
        try {
            refresh();
        } catch (const std::exception&) {
        }
    };
    if (home_page)
        guarded([this] { home_page->refresh_theme(); });
    if (routing_page)
        guarded([this] { routing_page->refresh_theme(); });
    if (about_page)
        guarded([this] { about_page->refresh_theme(); });
    // Null while no blocked-domain page exists; the QPointer clears itself when the page is
    // destroyed.
    if (blocked_page)
        guarded([this] { blocked_page->refresh_theme(); });
    // The network check and settings pages have no theme colours of their own.
}

}  // namespace brinova
