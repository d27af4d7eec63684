#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace brinova::test {

// A throw-away account that root makes for one test: its own group and a real,
// private home (0700, its own) at the folder the test names. Removed again,
// home and all, when the object goes. `ok()` is false where accounts cannot be
// made (not root, no useradd).
class TestAccount {
public:
    explicit TestAccount(std::filesystem::path home_folder) : _home(std::move(home_folder))
    {
        static int serial = 0;
        _name = "brt" + std::to_string(::getpid()) + "x" + std::to_string(++serial);
        if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0)
            return;
        const QStringList args = {"--no-create-home", "--home-dir", QString::fromStdString(_home.string()),
                                  "--shell",          "/usr/sbin/nologin", "--user-group",
                                  QString::fromStdString(_name)};
        // Parallel tests take the account database's lock in turn.
        bool added = false;
        for (int attempt = 0; attempt < 20 && !added; ++attempt) {
            added = QProcess::execute("/usr/sbin/useradd", args) == 0;
            if (!added)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!added)
            return;
        _added = true;
        const passwd* pw = ::getpwnam(_name.c_str());
        if (!pw)
            return;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        std::error_code ec;
        std::filesystem::create_directories(_home, ec);
        if (ec || ::chown(_home.c_str(), uid, gid) != 0)
            return;
        std::filesystem::permissions(_home, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                     ec);
        _ok = !ec;
    }

    ~TestAccount()
    {
        if (_added) {
            for (int attempt = 0; attempt < 20; ++attempt) {
                if (QProcess::execute("/usr/sbin/userdel", {QString::fromStdString(_name)}) == 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(_home, ec);
    }

    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    bool ok() const { return _ok; }
    const std::string& name() const { return _name; }
    const std::filesystem::path& home() const { return _home; }

    uid_t uid = 0;
    gid_t gid = 0;

private:
    std::filesystem::path _home;
    std::string _name;
    bool _added = false;
    bool _ok = false;
};

// Root as started through sudo by `account`, while the object lives: the
// program then acts for that account as its desktop's user.
struct StartedThroughSudoBy {
    explicit StartedThroughSudoBy(const TestAccount& account)
    {
        ::unsetenv("PKEXEC_UID");
        ::setenv("SUDO_UID", std::to_string(account.uid).c_str(), 1);
    }
    ~StartedThroughSudoBy() { ::unsetenv("SUDO_UID"); }
    StartedThroughSudoBy(const StartedThroughSudoBy&) = delete;
    StartedThroughSudoBy& operator=(const StartedThroughSudoBy&) = delete;
};

// A folder under /tmp that others may pass through (as a home's parent must
// be), removed with everything in it when the object goes.
class PassableFolder {
public:
    PassableFolder()
    {
        char pattern[] = "/tmp/brinova-account-XXXXXX";
        if (::mkdtemp(pattern))
            _path = pattern;
        std::error_code ec;
        std::filesystem::permissions(_path,
                                     std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::replace, ec);
    }
    ~PassableFolder()
    {
        std::error_code ec;
        if (!_path.empty())
            std::filesystem::remove_all(_path, ec);
    }
    PassableFolder(const PassableFolder&) = delete;
    PassableFolder& operator=(const PassableFolder&) = delete;
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

}  // namespace brinova::test
