#include "ui/main_window.h"

#include "ui/i18n.h"
#include "ui/kit/fluent_icon.h"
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
#include "utils/blocked_domain_tracker.h"
#include "utils/system_proxy.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFont>
#include <QMenu>
#include <QPainter>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <exception>
#include <utility>

namespace brinova {

namespace {

QSettings ui_settings()
{
    return QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"));
}

struct TextRow {
    const char* key;
    const char* zh;
    const char* en;
};

// The window's own log and notice texts, in both languages.
constexpr TextRow kWindowTexts[] = {
    {"log_scan_thread_error", "[ERROR] 扫描线程异常: {error}", "[ERROR] Adapter scan thread error: {error}"},
    {"log_starting", "[启动] 准备启动双协议分流引擎，SOCKS {socks}，HTTP/HTTPS {http}，参与网卡: {nics}",
     "[Start] Starting dual-protocol engine, SOCKS {socks}, HTTP/HTTPS {http}, adapters: {nics}"},
    {"log_start_exception", "[启动] 分流引擎启动异常: {error}", "[Start] Engine start exception: {error}"},
    {"log_stop_requested", "[停止] 已发送安全停止指令，正在关闭监听并清理在途连接...",
     "[Stop] Stop requested, closing listeners and cleaning active connections..."},
    {"log_proxy_disabled", "[系统代理] 已强制关闭桌面的系统代理", "[System Proxy] Desktop system proxy has been disabled"},
    {"log_proxy_enabled", "[系统代理] 已接管桌面的系统代理: http={http};https={http};socks={socks}",
     "[System Proxy] Desktop system proxy enabled: http={http};https={http};socks={socks}"},
    {"log_proxy_enable_failed", "[系统代理] 启用失败，正在停止引擎: {error}",
     "[System Proxy] Enable failed, stopping engine: {error}"},
    {"log_error", "[错误] {message}", "[Error] {message}"},
    {"log_start_failed_cleanup", "[系统代理] 启动失败，已强制关闭桌面的系统代理",
     "[System Proxy] Start failed, desktop system proxy has been disabled"},
    {"log_start_cleanup_error", "[系统代理] 启动失败后的清理异常: {error}",
     "[System Proxy] Cleanup after start failure failed: {error}"},
    {"log_stopped", "[已停止] {message}", "[Stopped] {message}"},
    {"log_stop_cleanup_error", "[系统代理] 停止后的清理异常: {error}", "[System Proxy] Cleanup after stop failed: {error}"},
    {"log_stop_fallback", "[停止] 后台连接清理耗时过长，已释放界面并保持系统代理关闭",
     "[Stop] Background cleanup took too long; UI released and system proxy remains disabled"},
    {"log_stop_fallback_error", "[系统代理] 超时兜底清理异常: {error}",
     "[System Proxy] Timeout fallback cleanup failed: {error}"},
    {"log_close_cleanup_error", "[ERROR] 退出清理异常: {error}", "[ERROR] Exit cleanup failed: {error}"},
    {"log_close_proxy_error", "[ERROR] 系统代理关闭异常: {error}", "[ERROR] System proxy cleanup failed: {error}"},
    {"log_steam_running", "[警告] 检测到 Steam 正在运行，请重启 Steam 客户端以使多链路加速完全生效。",
     "[Warning] Steam is running. Please restart the Steam client for multi-link acceleration to take full effect."},
    {"log_mode_changed", "[模式] 已切换为 {mode}", "[Mode] Switched to {mode}"},
    {"log_tun_config_failed", "[TUN] 生成 sing-box 配置失败: {error}", "[TUN] Failed to generate sing-box config: {error}"},
    {"log_tun_dns_plan", "[TUN] DNS 上游: 系统自动出口 | 进程直连规则: {paths}",
     "[TUN] DNS upstream: automatic system outbound | Process direct rules: {paths}"},
    {"log_tun_pool_ready", "[TUN] 出站池 ready: {info}", "[TUN] Outbound pool ready: {info}"},
    {"log_tun_pool_failed", "[TUN] 出站池启动失败: {message}", "[TUN] Outbound pool startup failed: {message}"},
    {"log_tun_pool_timeout", "[TUN] 出站池启动超时，已取消虚拟网卡接管",
     "[TUN] Outbound pool startup timed out; Virtual NIC takeover was cancelled"},
    {"log_diag_result", "[体检] {name} -> {status} · {loss_label} {loss}% · {jitter_label} {jitter}ms",
     "[Health] {name} -> {status} · {loss_label} {loss}% · {jitter_label} {jitter}ms"},
    {"proxy_started_success", "已接管系统代理 · HTTP/HTTPS {http} · SOCKS {socks}",
     "System proxy enabled · HTTP/HTTPS {http} · SOCKS {socks}"},
};

// Engine stop and failure messages rendered whole in English.
constexpr std::pair<const char*, const char*> kExactMap[] = {
    {"代理已停止", "Proxy stopped"},
    {"多端口出站池已停止", "Multi-port outbound pool stopped"},
    {"TUN 内核已停止", "TUN kernel stopped"},
};

// Message beginnings rendered in English; the rest of the message is kept.
constexpr std::pair<const char*, const char*> kPrefixMap[] = {
    {"代理内核异常退出: ", "Proxy engine exited unexpectedly: "},
    {"无法监听 ", "Failed to listen on "},
    {"多端口出站池异常退出: ", "Multi-port outbound pool exited unexpectedly: "},
    {"多端口出站池监听失败: ", "Multi-port outbound pool failed to listen: "},
    {"TUN 内核守护异常: ", "TUN kernel watchdog failed: "},
    {"sing-box 配置不存在: ", "sing-box config does not exist: "},
    {"未找到 sing-box: ", "sing-box was not found: "},
    {"启动 sing-box 失败: ", "Failed to start sing-box: "},
    {"sing-box 内核意外退出 ", "sing-box kernel exited unexpectedly "},
};


QString json_text(const ordered_json& value, const char* fallback)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromLatin1(fallback);
}

}  // namespace

const MainWindowTextTable& MAIN_WINDOW_TEXT()
{
    static const MainWindowTextTable table = [] {
        MainWindowTextTable t;
        for (const TextRow& row : kWindowTexts) {
            t[QStringLiteral("zh")][QString::fromUtf8(row.key)] = QString::fromUtf8(row.zh);
            t[QStringLiteral("en")][QString::fromUtf8(row.key)] = QString::fromUtf8(row.en);
        }
        return t;
    }();
    return table;
}

QString main_language()
{
    QSettings settings = ui_settings();
    const QString base = settings.value(QStringLiteral("language"), QStringLiteral("zh")).toString();
    const QString lang = settings.value(QStringLiteral("ui/language"), base).toString();
    return (lang == QLatin1String("zh") || lang == QLatin1String("en")) ? lang : QStringLiteral("zh");
}

QString mw_tr(const QString& key, const QVariantMap& values)
{
    const MainWindowTextTable& table = MAIN_WINDOW_TEXT();
    const auto lang_table = table.value(main_language(), table.value(QStringLiteral("zh")));
    const auto found = lang_table.constFind(key);
    const QString text = found != lang_table.constEnd() ? *found : brinova::tr(key);
    if (values.isEmpty())
        return text;
    QString filled;
    return fill_placeholders(text, values, filled) ? filled : text;
}

QString localize_runtime_message(const QString& message)
{
    if (main_language() != QLatin1String("en"))
        return message;
    for (const auto& [zh, en] : kExactMap) {
        if (message == QString::fromUtf8(zh))
            return QString::fromUtf8(en);
    }
    for (const auto& [zh, en] : kPrefixMap) {
        const QString prefix = QString::fromUtf8(zh);
        if (message.startsWith(prefix))
            return QString::fromUtf8(en) + message.mid(prefix.size());
    }
    return message;
}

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
    if (button->isPressed)
        painter.setOpacity(0.7);
    if (!button->isEnabled())
        painter.setOpacity(0.4);

    const int c = kit::isDarkTheme() ? 255 : 0;
    const QMargins margins = button->_margins();
    const int pl = margins.left();
    const int pr = margins.right();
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

    kit::drawIcon(button->_icon, &painter, QRectF(10 + pl, (button->height() - 20) / 2.0, 20, 20));

    if (button->isCompacted)
        return;
    painter.setFont(button->font());
    painter.setPen(button->textColor());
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

MainWindow* create_main_window()
{
    kit::setThemeColor(QColor(QStringLiteral("#0078d4")));
    QSettings theme_settings = ui_settings();
    kit::setTheme(theme_for_setting(theme_settings.value(QStringLiteral("theme"), QStringLiteral("auto")).toString()));
    _patch_navigation_icon_paint();
    return new MainWindow();
}

// ---- construction -------------------------------------------------------------

MainWindow::MainWindow() : kit::FluentWindow(nullptr)
{
    _app_config = load_config();
    if (const auto& selected = _app_config["selected_adapters"]; selected.is_array()) {
        for (const auto& name : selected) {
            if (name.is_string())
                _checked_aliases.insert(QString::fromStdString(name.get<std::string>()));
        }
    }

    BlockedDomainTracker& tracker = get_tracker();
    tracker.set_enabled(coerce_bool(_app_config["blocked_domain_bypass"], false));
    tracker.set_use_expiry(coerce_bool(_app_config["blocked_domain_expiry"], true));
    tracker.set_log_callback([this](const std::string& message) {
        append_log(QString::fromStdString(message));
    });

    // Parented to the window so shutdown finds it among the threads it waits for.
    scan_worker = new ScanWorker(this);
    _run_mode = json_text(_app_config["run_mode"], "tun");
    if (_app_config["routing_rules"].is_array())
        _routing_rules = _app_config["routing_rules"];

    _acceleration_log = std::make_unique<AccelerationLogStore>();

    // The timeout slots come with acceleration control (the first five) and the
    // adapter scan (the watch); until then the timers run nothing.
    auto make_timer = [this](bool single_shot, int interval) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(single_shot);
        if (interval > 0)
            timer->setInterval(interval);
        return timer;
    };
    _stop_fallback_timer = make_timer(true, 0);
    _tun_pool_start_timer = make_timer(true, 0);
    _tun_preflight_poll_timer = make_timer(true, 0);
    _tun_health_timer = make_timer(false, 30000);
    _tun_health_deadline_timer = make_timer(true, 0);
    _adapter_watch_timer = make_timer(false, 5000);

    // The tray keeps the program running; the window's exit paths end it.
    QApplication::setQuitOnLastWindowClosed(false);

    setWindowTitle(QStringLiteral("Brinova"));
    apply_standard_geometry();
    _set_mica_effect_enabled(ui_settings().value(QStringLiteral("mica_enabled"), true).toBool());

    _init_pages();
    _init_navigation();
    _refine_navigation_appearance();
    _connect_page_signals();
    // The network check, routing-rule backup and blocked-domain window slots:
    _connect_blocked_diag_backup();
    _init_system_tray();
    connect(scan_worker, &ScanWorker::scan_finished, this, &MainWindow::on_scan_finished, Qt::QueuedConnection);
    connect(_adapter_watch_timer, &QTimer::timeout, this, [this] { _poll_adapters(); });
    _connect_acceleration_control();
    _connect_tun_mode();

    connect(&kit::qconfig(), &kit::QConfig::themeChanged, this, [this] { _on_theme_changed(); });
    _system_theme_sync_pending = false;
    qApp->installEventFilter(this);

    // The ports first: showing the engine state re-enables the adapter
    // controls, which would undo the disabled refresh buttons of a running scan.
    _sync_engine_ports();
    load_adapters();
    _adapter_watch_timer->start();
}

MainWindow::~MainWindow()
{
    if (qApp)
        qApp->removeEventFilter(this);
    get_tracker().set_log_callback({});
    stop_child_threads(3000);
}

void MainWindow::apply_standard_geometry()
{
    setMinimumSize(960, 680);
    resize(1120, 800);
}

void MainWindow::_init_pages()
{
    home_page = new HomePage(this);
    routing_page = new RoutingPage(this);
    tools_page = new ToolsPage(this);
    settings_page = new SettingsPage(this);
    about_page = new AboutPage(this);
    blocked_page = nullptr;
    _blocked_domains_dialog = nullptr;
    _blocked_domains_controls_enabled = true;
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
    _refresh_theme_sensitive_pages();
    QTimer::singleShot(80, this, [this] { _refresh_theme_sensitive_pages(); });
    QTimer::singleShot(100, this, [this] { _apply_mica_visual_state(); });
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
        _queue_system_theme_sync();
    return kit::FluentWindow::eventFilter(watched, event);
}

void MainWindow::_queue_system_theme_sync()
{
    if (_system_theme_sync_pending || _shutdown_started)
        return;
    _system_theme_sync_pending = true;
    QTimer::singleShot(0, this, [this] { _sync_system_theme(); });
}

void MainWindow::_sync_system_theme()
{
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
    setBackgroundColor(_mica_effect_enabled ? QColor(0, 0, 0, 0) : _normalBackgroundColor());
    update();
}

QColor MainWindow::_normalBackgroundColor() const
{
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
    if (blocked_page)
        guarded([this] { blocked_page->refresh_theme(); });
    // The network check and settings pages have no theme colours of their own.
}

}  // namespace brinova
