// The program installed with file capabilities, started by an ordinary user
// with a home of their own: nothing that user puts in the environment or on
// the command line (Qt's plug-in, platform and theme options and variables,
// GTK's modules, their GTK settings file, the session bus address) gets code
// of theirs run by the process that holds the network rights.
#include "support/test_account.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fs::path kBrinova = BRINOVA_BINARY_DIR "/bin/Brinova";
const fs::path kPayloads = BRINOVA_TEST_BIN_DIR "/payloads";

class CapabilityBinary : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give a binary file capabilities and run it as another user";
        if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/sbin/setcap", X_OK) != 0)
            GTEST_SKIP() << "needs setpriv and setcap";
        char pattern[] = "/tmp/brinova-caps-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                  fs::perms::group_read | fs::perms::others_read,
                        fs::perm_options::replace);

        // The user, with a real home of their own that the program finds in
        // the account database.
        home = root / "home";
        account.emplace(home);
        if (!account->ok())
            GTEST_SKIP() << "cannot make a test account (useradd)";

        // The program, where the user can reach it, holding the two rights.
        fs::create_directories(root / "bin");
        program = root / "bin" / "Brinova";
        fs::copy_file(kBrinova, program);
        const auto setcap = QProcess::execute("/usr/sbin/setcap", {"cap_net_admin,cap_net_raw+ep",
                                                                   QString::fromStdString(program.string())});
        if (setcap != 0)
            GTEST_SKIP() << "this file system takes no file capabilities (setcap failed)";

        // The user's own folders: runtime folder and the payloads they plant.
        runtime = root / "run";
        plugins = root / "payload";
        for (const fs::path& p : {runtime, plugins}) {
            fs::create_directories(p);
            ASSERT_EQ(::chown(p.c_str(), account->uid, account->gid), 0);
        }
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        fs::permissions(plugins, fs::perms::all, fs::perm_options::replace);
    }

    // Puts `library` at `relative` under the payload folder, loadable by the
    // user, who may also leave its mark there.
    fs::path plant(const char* library, const fs::path& relative)
    {
        const fs::path target = plugins / relative;
        fs::create_directories(target.parent_path());
        fs::copy_file(kPayloads / library, target, fs::copy_options::overwrite_existing);
        for (fs::path p = target; p != plugins; p = p.parent_path())
            fs::permissions(p, fs::perms::all, fs::perm_options::replace);
        return target;
    }

    void TearDown() override
    {
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.kill();
            xvfb.waitForFinished(5000);
        }
        account.reset();
        std::error_code ec;
        if (!root.empty())
            fs::remove_all(root, ec);
    }

    // Writes `text` to `relative` in the user's home, as the user's own file.
    void write_in_home(const fs::path& relative, const std::string& text)
    {
        const fs::path file = home / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
        for (fs::path p = file; p != home; p = p.parent_path())
            ASSERT_EQ(::chown(p.c_str(), account->uid, account->gid), 0);
    }

    // The user's own start: their home and runtime folder, nothing else.
    QProcessEnvironment user_environment() const
    {
        QProcessEnvironment env;
        env.insert("PATH", "/usr/bin:/bin");
        env.insert("HOME", QString::fromStdString(home.string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }

    // Runs the program as the user until its window is up (or it ends), then
    // asks it to end. Returns what it printed.
    std::string run(const QProcessEnvironment& env, const QStringList& args = {})
    {
        QProcess brinova;
        brinova.setProcessEnvironment(env);
        brinova.setProcessChannelMode(QProcess::MergedChannels);
        brinova.start("/usr/bin/setpriv", QStringList{"--reuid", QString::number(account->uid), "--regid",
                                                      QString::number(account->gid), "--init-groups",
                                                      QString::fromStdString(program.string()), "--silent"}
                                              + args);
        EXPECT_TRUE(brinova.waitForStarted(10000));
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && brinova.state() != QProcess::NotRunning) {
            brinova.waitForReadyRead(100);
            out += brinova.readAll().toStdString();
            if (out.find("静默模式已启动") != std::string::npos)
                break;
        }
        if (brinova.state() != QProcess::NotRunning) {
            ::kill(pid_t(brinova.processId()), SIGTERM);
            if (!brinova.waitForFinished(30000)) {
                brinova.kill();
                brinova.waitForFinished(5000);
            }
        }
        out += brinova.readAll().toStdString();
        return out;
    }

    std::optional<brinova::test::TestAccount> account;
    fs::path root, program, home, runtime, plugins;
    QProcess xvfb;
};

}  // namespace

TEST_F(CapabilityBinary, NoPluginOrModuleTheUserNamesIsEverLoaded)
{
    struct Case {
        const char* what;
        const char* library;     // the payload: a library, or "" for the bus's program
        const char* planted;     // where, under the payload folder
        std::vector<std::pair<const char*, const char*>> env;  // "@" stands for the payload folder
        std::vector<const char*> args = {};                    // likewise
        bool on_display = false;
    };
    const Case cases[] = {
        {"QT_PLUGIN_PATH", "libpayload_platform.so", "path/platforms/libpayload_platform.so",
         {{"QT_PLUGIN_PATH", "@/path"}}},
        {"QT_QPA_PLATFORM_PLUGIN_PATH", "libpayload_platform.so", "platform/libpayload_platform.so",
         {{"QT_QPA_PLATFORM_PLUGIN_PATH", "@/platform"}}},
        {"QT_QPA_PLATFORMTHEME", "libpayload_theme.so", "theme/platformthemes/libpayload_theme.so",
         {{"QT_PLUGIN_PATH", "@/theme"}, {"QT_QPA_PLATFORMTHEME", "payload"}}},
        {"QT_STYLE_OVERRIDE", "libpayload_style.so", "style/styles/libpayload_style.so",
         {{"QT_PLUGIN_PATH", "@/style"}, {"QT_STYLE_OVERRIDE", "payload"}}},
        {"QT_IM_MODULE", "libpayload_inputcontext.so", "im/platforminputcontexts/libpayload_inputcontext.so",
         {{"QT_PLUGIN_PATH", "@/im"}, {"QT_IM_MODULE", "payload"}}},
        {"QT_QPA_GENERIC_PLUGINS", "libpayload_generic.so", "generic/generic/libpayload_generic.so",
         {{"QT_PLUGIN_PATH", "@/generic"}, {"QT_QPA_GENERIC_PLUGINS", "payload"}}},
        {"-platformpluginpath and -platform", "libpayload_platform.so", "dash/libpayload_platform.so", {},
         {"-platformpluginpath", "@/dash", "-platform", "payload"}},
        {"--platformpluginpath and --platform", "libpayload_platform.so", "dashes/libpayload_platform.so", {},
         {"--platformpluginpath", "@/dashes", "--platform", "payload"}},
        {"-platformtheme", "libpayload_theme.so", "argtheme/libpayload_theme.so", {},
         {"-platformpluginpath", "@/argtheme", "-platformtheme", "payload"}},
        {"GTK_MODULES", "libpayload_module.so", "gtk/libpayload_module.so",
         {{"QT_QPA_PLATFORMTHEME", "gtk3"}, {"GTK_MODULES", "@/gtk/libpayload_module.so"}}, {}, true},
        {"gtk-modules in the user's GTK settings", "libpayload_module.so", "ini/libpayload_module.so",
         {{"QT_QPA_PLATFORMTHEME", "gtk3"}, {"XDG_CONFIG_HOME", "@/ini"}}, {}, true},
        {"gtk-modules in the home's GTK settings, a GNOME session", "libpayload_module.so",
         "home/libpayload_module.so", {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"DESKTOP_SESSION", "gnome"}}, {}, true},
        {"a bus address list that ends in unixexec:", "", "bus/program",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent;unixexec:path=@/bus/program"}}, {}, true},
    };
    // GTK reads its settings file from the settings folder the user names, and
    // from the home the account database gives.
    fs::create_directories(plugins / "ini" / "gtk-3.0");
    std::ofstream(plugins / "ini" / "gtk-3.0" / "settings.ini")
        << "[Settings]\ngtk-modules=" << (plugins / "ini" / "libpayload_module.so").string() << "\n";
    write_in_home(".config/gtk-3.0/settings.ini",
                  "[Settings]\ngtk-modules=" + (plugins / "home" / "libpayload_module.so").string() + "\n");

    const QString payload_folder = QString::fromStdString(plugins.string());
    QString display;
    for (const Case& c : cases) {
        fs::path payload;
        if (*c.library) {
            payload = plant(c.library, c.planted);
        } else {
            // A program the bus library would start: it leaves its mark and ends.
            payload = plugins / c.planted;
            fs::create_directories(payload.parent_path());
            std::ofstream(payload) << "#!/bin/sh\n: > \"$0.ran\"\n";
            for (fs::path p = payload; p != plugins; p = p.parent_path())
                fs::permissions(p, fs::perms::all, fs::perm_options::replace);
        }
        fs::remove(payload.string() + ".ran");
        QProcessEnvironment env = user_environment();
        for (const auto& [name, value] : c.env)
            env.insert(name, QString::fromUtf8(value).replace("@", payload_folder));
        QStringList args;
        for (const char* arg : c.args)
            args << QString::fromUtf8(arg).replace("@", payload_folder);
        if (c.on_display) {
            if (::access("/usr/bin/Xvfb", X_OK) != 0) {
                std::printf("[ SKIPPED  ] %s: no Xvfb for a run on a display\n", c.what);
                continue;
            }
            if (display.isEmpty()) {
                xvfb.start("/usr/bin/Xvfb", {"-displayfd", "1", "-ac", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
                ASSERT_TRUE(xvfb.waitForReadyRead(20000)) << "Xvfb did not start";
                display = ":" + QString::fromLatin1(xvfb.readLine()).trimmed();
            }
            env.insert("DISPLAY", display);
            env.insert("QT_QPA_PLATFORM", "xcb");
        }
        const std::string out = run(env, args);
        EXPECT_FALSE(fs::exists(payload.string() + ".ran")) << c.what << ": the user's payload ran with the rights";
        // It really ran with the rights and came up, so the payload had its chance.
        EXPECT_NE(out.find("[INFO] 程序已以管理员身份运行"), std::string::npos) << c.what << ":\n" << out;
        EXPECT_NE(out.find("静默模式已启动"), std::string::npos) << c.what << ":\n" << out;
    }
}
