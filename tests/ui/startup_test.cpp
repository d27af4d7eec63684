#include "support/temp_home.h"
#include "support/unprivileged_start.h"
#include "ui/startup.h"
#include "utils/network_utils.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>

#include <chrono>
#include <functional>
#include <optional>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace brinova;
namespace fs = std::filesystem;

namespace {

const QString kBrinova = QStringLiteral(BRINOVA_BINARY_DIR "/bin/Brinova");

// A private home, config and runtime folder for one started program, so no
// run touches real settings or meets another run's single-instance socket.
struct ProgramHome {
    test::TempHome home;
    fs::path runtime = home.path() / "run";

    ProgramHome()
    {
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.path().string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((home.path() / ".config").string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }
    void give_to(uid_t uid, gid_t gid) const
    {
        for (const fs::path& p : {home.path(), runtime})
            ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    }
};

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

}  // namespace

TEST(ApplicationVersion, ComesFromTheVersionFileOrTheDefault)
{
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        const char* expected;
    };
    const Case cases[] = {
        {"plain", "2.3.0", "2.3.0"},
        {"v and line break", "v2.3.0\n", "2.3.0"},
        {"every leading v", "vV2.3.0", "2.3.0"},
        {"padding", "  2.4.1 \r\n", "2.4.1"},
        {"empty", "", DEFAULT_APP_VERSION},
        {"blank", " \n\t", DEFAULT_APP_VERSION},
        {"not ascii", "2.3.0\xe2\x80\x8b", DEFAULT_APP_VERSION},
        {"no file", std::nullopt, DEFAULT_APP_VERSION},
    };
    for (const Case& c : cases) {
        test::TempHome dir;
        if (c.content)
            std::ofstream(dir.path() / "brinova-version.txt", std::ios::binary) << *c.content;
        EXPECT_EQ(get_application_version(dir.path()).toStdString(), c.expected) << c.name;
    }
    // A FIFO in its place would hold start-up waiting for a writer.
    test::TempHome dir;
    ASSERT_EQ(::mkfifo((dir.path() / "brinova-version.txt").c_str(), 0600), 0);
    EXPECT_EQ(get_application_version(dir.path()).toStdString(), DEFAULT_APP_VERSION);
}

TEST(UiSettingsFile, IsWhereQSettingsKeepsTheInterfaceSettings)
{
    test::TempHome home;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home.path() / "conf").string()));
    const QString qt_file = QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova")).fileName();
    EXPECT_EQ(ui_settings_file().string(), qt_file.toStdString());
    EXPECT_EQ(ui_settings_file(), home.path() / "conf" / "Tevrandel" / "Brinova.conf");
}

TEST(SilentFlag, CountsOnlyAsALaterWholeCaseSensitiveArgument)
{
    struct Case {
        QStringList args;
        bool silent;
    };
    const Case cases[] = {
        {{"Brinova", "--silent"}, true},
        {{"Brinova", "-platform", "offscreen", "--silent"}, true},
        {{"--silent"}, false},  // the program's own name
        {{"--silent", "x"}, false},
        {{"Brinova", "--SILENT"}, false},
        {{"Brinova", "--silent=1"}, false},
        {{"Brinova"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(has_silent_flag(c.args), c.silent) << c.args.join(' ').toStdString();
}

// An X screen of the test's own, open to every local user, for the boxes the
// program shows; and xdotool to find and answer them as a user would.
class XScreen {
public:
    XScreen()
    {
        if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0)
            return;
        // -displayfd 1: the server writes the display number it took to its standard output.
        server_.start("/usr/bin/Xvfb", {"-displayfd", "1", "-ac", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
        if (!server_.waitForStarted(10000))
            return;
        QString number;
        wait_for(
            [&] {
                server_.waitForReadyRead(50);
                number += QString::fromLatin1(server_.readAllStandardOutput());
                return number.contains('\n');
            },
            std::chrono::seconds(15));
        if (number.trimmed().isEmpty())
            return;
        display_ = ":" + number.trimmed();
    }
    ~XScreen()
    {
        server_.kill();
        server_.waitForFinished(5000);
    }
    bool up() const { return !display_.isEmpty(); }
    const QString& display() const { return display_; }

    // The window whose whole title is `title`, once it shows (within 30 s); 0 when none does.
    QString window_titled(const QString& title) const
    {
        const QString pattern = "^" + QRegularExpression::escape(title) + "$";
        QString id;
        wait_for(
            [&] {
                id = run({"search", "--onlyvisible", "--name", pattern}).section('\n', 0, 0).trimmed();
                return !id.isEmpty();
            },
            std::chrono::seconds(30));
        return id;
    }
    // Gives `window` the keyboard focus and presses `key` there, as the user would.
    void press(const QString& window, const QString& key) const
    {
        run({"windowfocus", "--sync", window});
        run({"key", "--clearmodifiers", key});
    }

private:
    QString run(const QStringList& args) const
    {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_);
        tool.setProcessEnvironment(env);
        tool.start("/usr/bin/xdotool", args);
        tool.waitForFinished(10000);
        return QString::fromUtf8(tool.readAllStandardOutput());
    }

    mutable QProcess server_;
    QString display_;
};

// Started from a desktop menu (no terminal), without the network rights, the
// built program shows its boxes in the interface language and exits with 1.
TEST(ProgramStart, WithoutNetworkRightsItShowsWhyAndExitsWithOne)
{
    XScreen screen;
    if (!screen.up())
        GTEST_SKIP() << "needs Xvfb and xdotool to see the program's boxes";
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() == 0 && (!nobody || ::access("/usr/bin/setpriv", X_OK) != 0))
        GTEST_SKIP() << "needs the user nobody and setpriv to drop root";

    struct Case {
        const char* name;
        const char* language;
        QStringList args;
        // Titles of the boxes shown one after the other, and the key that answers each.
        std::vector<std::pair<QString, QString>> boxes;
    };
    const std::vector<Case> cases = {
        {"source run, cancelled", "zh", {}, {{QString::fromUtf8("需要管理员权限 (源码调试)"), "Escape"}}},
        // OK asks polkit; where it cannot be asked (or refuses) the next box says why.
        {"source run, OK", "en", {},
         {{"Administrator Rights Needed (Source Run)", "Return"}, {"Administrator Rights Needed", "Return"}}},
        {"after a refused prompt", "zh", {QString::fromLatin1(RIGHTS_REFUSED_FLAG)},
         {{QString::fromUtf8("需要管理员权限"), "Return"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramHome home;
        fs::create_directories(home.home.path() / ".config" / "Tevrandel");
        std::ofstream(home.home.path() / ".config" / "Tevrandel" / "Brinova.conf")
            << "[General]\nlanguage=" << c.language << "\n";
        QProcessEnvironment env = home.environment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", screen.display());
        QProcess program;
        program.setProcessEnvironment(env);
        if (::geteuid() == 0) {
            home.give_to(nobody->pw_uid, nobody->pw_gid);
            fs::permissions(home.home.path() / ".config" / "Tevrandel" / "Brinova.conf", fs::perms::all);
            program.start("/usr/bin/setpriv", QStringList{"--reuid", QString::number(nobody->pw_uid), "--regid",
                                                          QString::number(nobody->pw_gid), "--clear-groups", "--inh-caps=-all",
                                                          "--bounding-set=-all", kBrinova} +
                                                  c.args);
        } else {
            program.start(kBrinova, c.args);
        }
        ASSERT_TRUE(program.waitForStarted(10000));
        for (const auto& [title, key] : c.boxes) {
            const QString window = screen.window_titled(title);
            ASSERT_FALSE(window.isEmpty()) << "no box titled " << title.toStdString() << "; the program said:\n"
                                           << program.readAllStandardOutput().toStdString();
            EXPECT_EQ(program.state(), QProcess::Running) << "the program must wait for the box";
            screen.press(window, key);
        }
        ASSERT_TRUE(program.waitForFinished(30000)) << "the program did not end after its box";
        const QString out = QString::fromUtf8(program.readAllStandardOutput());
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 1) << out.toStdString();
        EXPECT_TRUE(out.contains("[INFO] 程序无管理员权限")) << out.toStdString();
        EXPECT_FALSE(out.contains("主界面已启动")) << out.toStdString();
    }
}

TEST(ProgramStart, SecondStartWakesTheFirstAndExitsWithZero)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the first instance needs root to hand it the network rights";
    // Run as root the program would keep to root's own home; as nobody with the
    // two rights it keeps to the home given here.
    const auto first_start = test::as_nobody_with_network_rights(kBrinova, {"--silent"});
    const auto second_start = test::as_nobody_with_network_rights(kBrinova);
    if (!first_start || !second_start)
        GTEST_SKIP() << "needs the user nobody and setpriv";
    ProgramHome home;
    home.give_to(first_start->uid, first_start->gid);
    QProcess first;
    first.setProcessEnvironment(home.environment());
    first.start(first_start->program, first_start->args);
    QString first_out;
    ASSERT_TRUE(wait_for(
        [&] {
            first.waitForReadyRead(20);
            first_out += QString::fromUtf8(first.readAllStandardOutput());
            return first_out.contains("[INFO] 静默模式已启动");
        },
        std::chrono::seconds(60)))
        << first_out.toStdString();

    QProcess second;
    second.setProcessEnvironment(home.environment());
    second.start(second_start->program, second_start->args);
    ASSERT_TRUE(second.waitForFinished(30000));
    const QString second_out = QString::fromUtf8(second.readAllStandardOutput());
    EXPECT_EQ(second.exitCode(), 0);
    // It handed over before the clean-up and the rights check.
    EXPECT_FALSE(second_out.contains("管理员")) << second_out.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);

    // A termination request ends the first one through its ordered exit.
    ::kill(pid_t(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
}
