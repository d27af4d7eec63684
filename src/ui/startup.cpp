#include "ui/startup.h"

#include "app/settings.h"
#include "platform/atomic_file.h"
#include "platform/process_environment.h"
#include "platform/self_path.h"
#include "platform/termination_signals.h"
#include "ui/desktop_url_opener.h"
#include "ui/interface_language.h"
#include "ui/main_window.h"
#include "ui/rights_box.h"
#include "ui/single_instance.h"
#include "utils/log.h"
#include "utils/network_utils.h"
#include "utils/startup_cleanup.h"
#include "utils/stored_file.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocalServer>
#include <QMessageBox>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTranslator>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace brinova {

namespace {

QString in_runtime_dir(const std::filesystem::path& runtime_dir, const char* relative)
{
    return QString::fromStdString((runtime_dir / relative).string());
}

}  // namespace

std::filesystem::path normalize_working_directory()
{
    std::filesystem::path folder = platform::current_executable_path().parent_path();
    if (folder.empty()) {
        std::error_code ec;
        folder = std::filesystem::current_path(ec);
    }
    std::error_code ec;
    std::filesystem::current_path(folder, ec);
    return folder;
}

QString get_application_version(const std::filesystem::path& runtime_dir)
{
    // A regular file of a few bytes: anything else there (a FIFO would hold
    // start-up) gives the default.
    const auto text = platform::read_regular_file(runtime_dir / "brinova-version.txt", 4096);
    if (!text)
        return QString::fromLatin1(DEFAULT_APP_VERSION);
    const std::string& raw = *text;
    for (unsigned char c : raw) {
        if (c > 0x7f)  // not the ASCII the release process writes
            return QString::fromLatin1(DEFAULT_APP_VERSION);
    }
    QString version = QString::fromLatin1(raw).trimmed();
    while (version.startsWith(QLatin1Char('v')) || version.startsWith(QLatin1Char('V')))
        version.remove(0, 1);
    if (QString::fromLatin1(raw).trimmed().isEmpty())
        return QString::fromLatin1(DEFAULT_APP_VERSION);
    return version;
}

void register_windows_app_id()
{
    QGuiApplication::setDesktopFileName(QString::fromLatin1(APP_USER_MODEL_ID));
}

bool check_admin_privileges()
{
    if (is_admin()) {
        print_info("程序已以管理员身份运行");
        return true;
    }
    print_info("程序无管理员权限");
    return false;
}

std::filesystem::path ui_settings_file()
{
    // As QSettings places a user-scope file of the native format on Linux.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return std::filesystem::path((base + QStringLiteral("/Tevrandel/Brinova.conf")).toStdString());
}

bool has_silent_flag(const QStringList& arguments)
{
    return arguments.indexOf(QStringLiteral("--silent"), 1) > 0;
}

QStringList program_arguments(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc && argv[i]; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

int run_program(int argc, char** argv)
{
    const std::filesystem::path runtime_dir = normalize_working_directory();
    const QString app_version = get_application_version(runtime_dir);
    (void)network_logger();  // logging is set up before anything logs
    register_windows_app_id();

    const std::filesystem::path plugin_dir = runtime_dir / "qt-plugins";
    // A binary started with rights its caller lacks loads plug-ins only from
    // the system's own folder, never from a folder the caller could name.
    const bool secure_mode = platform::running_in_secure_mode();
    const QStringList system_plugins{QLibraryInfo::path(QLibraryInfo::PluginsPath)};
    if (secure_mode) {
        QCoreApplication::setLibraryPaths(system_plugins);
    } else if (std::filesystem::is_directory(plugin_dir)) {
        QCoreApplication::addLibraryPath(QString::fromStdString(plugin_dir.string()));
        qputenv("QT_QPA_PLATFORM_PLUGIN_PATH", QByteArray::fromStdString((plugin_dir / "platforms").string()));
    }
    const QString icon_file = in_runtime_dir(runtime_dir, "assets/icon.ico");

    // The program reads its own flags; a privileged process gives Qt none of
    // its caller's words, since Qt's options name plug-ins, themes and styles
    // to load. Qt gets the program's own path alone.
    const QStringList arguments = program_arguments(argc, argv);
    std::string own_name = platform::current_executable_path().string();
    if (own_name.empty())
        own_name = "Brinova";
    char* own_argv[] = {own_name.data(), nullptr};
    int qt_argc = 1;
    char** qt_argv = own_argv;
    if (!platform::running_privileged()) {
        qt_argc = argc;
        qt_argv = argv;
    }
    // The desktop's settings would bring in its theme plug-in (GTK's, and with
    // it the modules of the caller's GTK settings file); only before
    // QApplication exists does this take.
    if (secure_mode)
        QGuiApplication::setDesktopSettingsAware(false);

    QApplication app(qt_argc, qt_argv);
    if (secure_mode)
        QCoreApplication::setLibraryPaths(system_plugins);  // construction adds the program's folder
    QApplication::setApplicationName(QStringLiteral("Brinova"));
    QApplication::setApplicationVersion(app_version);
    QApplication::setStyle(QStringLiteral("Fusion"));
    if (QFileInfo::exists(icon_file))
        QApplication::setWindowIcon(QIcon(icon_file));

    if (try_wake_existing_instance())
        return 0;
    // Addresses and folders open as the desktop's user, never as root.
    const DesktopUrlOpener url_opener;
    // Termination requests are taken from here on, so one that comes while the
    // window is being built still ends the program the ordered way, once the loop runs.
    const int termination_fd = platform::termination_signal_fd();

    // Before anything opens QSettings, which reads its file at once and would
    // wait for ever on a FIFO there.
    std::optional<QTemporaryDir> settings_elsewhere;
    if (!check_settings_file(ui_settings_file(), platform::MAX_SETTINGS_FILE_BYTES)) {
        // It could not be moved aside: this run keeps its interface settings apart, unsaved.
        settings_elsewhere.emplace();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_elsewhere->path());
        print_warn("设置文件无法打开，本次运行的界面设置不会保存");
    }

    force_evict_zombie_backends();
    make_data_folder_private();
    QLocalServer* local_server = create_single_instance_server(&app);

    const bool admin_check = check_admin_privileges();
    const bool silent_mode = has_silent_flag(arguments);
    if (silent_mode)
        print_info("检测到 --silent 参数，进入静默托盘启动模式");

    const QString language = Settings::stored_language();
    apply_interface_language(language);
    QTranslator translator;
    if (language == QLatin1String("en")) {
        const QString qm = in_runtime_dir(runtime_dir, "i18n/brinova_en.qm");
        if (QFileInfo::exists(qm)) {
            (void)translator.load(qm);
            QApplication::installTranslator(&translator);
            print_info("已加载英文语言包");
        } else {
            print_info("英文语言包文件不存在，使用内置英文回退");
        }
    }

    if (!admin_check) {
        // A start from a desktop menu has no terminal: the user reads a box.
        const bool refused_before = arguments.indexOf(QString::fromLatin1(RIGHTS_REFUSED_FLAG), 1) > 0;
        return refuse_start_without_rights(BRINOVA_PACKAGED != 0, refused_before, [] { return elevate_privileges(); });
    }

    std::unique_ptr<MainWindow> window;
    try {
        window.reset(create_main_window());
        if (QFileInfo::exists(icon_file))
            window->setWindowIcon(QIcon(icon_file));
        MainWindow* shown = window.get();
        if (local_server) {
            QObject::connect(local_server, &QLocalServer::newConnection, local_server, [local_server, shown] {
                on_single_instance_message(local_server, [shown] { wake_main_window(shown); });
            });
        }
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&local_server, shown] {
            if (local_server) {
                try {
                    local_server->close();
                } catch (const std::exception& e) {
                    print_warn(std::string("单实例监听关闭异常: ") + e.what());
                }
            }
            try {
                shown->finish_shutdown_before_exit();
            } catch (const std::exception& e) {
                print_warn(std::string("后台托管清理异常: ") + e.what());
            }
        });
        if (silent_mode) {
            // Without a tray the hidden window could only be reached by a
            // second start, so it waits minimised instead.
            if (!MainWindow::tray_available())
                window->showMinimized();
            print_info("静默模式已启动，主界面已最小化至系统托盘");
        } else {
            wake_main_window(shown);
            print_info("主界面已启动");
        }
    } catch (const std::exception& e) {
        print_error(std::string("创建主窗口失败: ") + e.what());
        QMessageBox::critical(nullptr, QStringLiteral("启动失败"),
                              QStringLiteral("无法创建主窗口: ") + QString::fromUtf8(e.what()));
        return 1;
    }

    // A termination request (logout, kill, Ctrl+C) takes the ordered way out.
    std::unique_ptr<QSocketNotifier> termination;
    if (termination_fd >= 0) {
        termination = std::make_unique<QSocketNotifier>(termination_fd, QSocketNotifier::Read);
        MainWindow* shown = window.get();
        QObject::connect(termination.get(), &QSocketNotifier::activated, &app, [shown] {
            platform::drain_termination_signals();
            // The same way out as the tray's exit: a close that only hides to
            // the tray would otherwise turn the quit down.
            shown->_exit_from_tray();
        });
    }

    const int code = QApplication::exec();
    termination.reset();
    window.reset();
    return code;
}

}  // namespace brinova
