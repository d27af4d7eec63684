/*
 * Works out whose desktop we act for and runs tools in that user's session. desktop_user() picks
 * the account, add_session_bus() adds what is needed to reach its bus, and SessionCommand runs a
 * tool directly or through runuser. The choice rests on is_other_user, set only when we are root
 * and an invoking user is named; our own environment is then not consulted for that user's
 * settings.
 */
#include "platform/linux/desktop_session.h"

#include "platform/user_home.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brinova::platform {

namespace {

std::optional<DesktopUser> lookup(uid_t uid, std::string* error)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() may return -1 for no fixed limit, hence the fallback size. The strings in pw point
    // into this buffer, so they are copied into the result before it goes.
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // An account that does not exist gives rc 0 with a null result, so both are checked, and the
    // message adds a system error only when there is one.
    if (rc != 0 || !found) {
        if (error)
            *error = "no account for user id " + std::to_string(uid) +
                     (rc != 0 ? std::string(": ") + std::strerror(rc) : std::string());
        return std::nullopt;
    }
    DesktopUser user;
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    user.name = found->pw_name ? found->pw_name : "";
    user.home = found->pw_dir ? found->pw_dir : "";
    return user;
}

// The user who asked root to run us (sudo, or pkexec for the elevated restart).
std::optional<uid_t> invoking_user()
{
    if (::geteuid() != 0)
        return std::nullopt;
    for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* v = std::getenv(var);
        if (!v || !*v)
            continue;
        char* end = nullptr;
        errno = 0;
        const unsigned long uid = std::strtoul(v, &end, 10);
        // Takes only a whole decimal number other than root's. "1000" passes; "12x", "0" and
        // 4294967295, which as a uid_t is the invalid id -1, do not, and the next variable is
        // tried.
        if (errno == 0 && end && *end == '\0' && uid != 0 && uid < 0xFFFFFFFFUL)
            return uid_t(uid);
    }
    return std::nullopt;
}

std::string find_variable(const EnvOverrides& env, const std::string& name)
{
    for (const auto& [k, v] : env) {
        if (k == name)
            return v;
    }
    return {};
}

}  // namespace

std::optional<DesktopUser> desktop_user(std::string* error)
{
    // If the invoking user's account cannot be looked up, the result is empty rather than root's
    // own account.
    if (const auto other = invoking_user()) {
        auto user = lookup(*other, error);
        if (user)
            user->is_other_user = true;
        return user;
    }
    auto user = lookup(::getuid(), error);
    if (!user)
        return std::nullopt;
    // Our own home as the program sees it (tests point $HOME elsewhere).
    if (const auto home = user_home_folder(); !home.empty())
        user->home = home;
    return user;
}

std::filesystem::path user_config_folder(const DesktopUser& user, const EnvOverrides& env)
{
    std::string folder = find_variable(env, "XDG_CONFIG_HOME");
    // A value in env wins even when it is relative: our variable is then not read, and the result
    // is ~/.config.
    if (folder.empty() && !user.is_other_user) {
        if (const char* v = std::getenv("XDG_CONFIG_HOME"))
            folder = v;
    }
    if (!folder.empty() && folder.front() == '/')
        return folder;
    return user.home / ".config";
}

// For uid 1000 the bus is /run/user/1000/bus. It must be a socket owned by that user, and on
// failure env is left as it was.
bool add_session_bus(const DesktopUser& user, EnvOverrides& env, std::string* why)
{
    if (!find_variable(env, "DBUS_SESSION_BUS_ADDRESS").empty())
        return true;
    if (!user.is_other_user) {
        if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS"); v && *v)
            return true;
    }
    const std::string runtime = "/run/user/" + std::to_string(user.uid);
    const std::string bus = runtime + "/bus";
    struct stat st {};
    if (::stat(bus.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != user.uid) {
        if (why)
            *why = "the desktop session of user " + user.name + " cannot be reached (no session bus at " + bus + ")";
        return false;
    }
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus);
    env.emplace_back("XDG_RUNTIME_DIR", runtime);
    return true;
}

// A missing runuser is reported through the result's error, like a failed run, and the tool is not
// started as root instead.
ProcessResult SessionCommand::run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const
{
    ProcessOptions opts;
    opts.timeout = timeout;
    opts.env_overrides = _env;
    if (!_user.is_other_user)
        return run_process(_tool, args, opts);
    const std::string runuser = find_system_tool("runuser");
    if (runuser.empty()) {
        ProcessResult r;
        r.error = "runuser is not installed, so user " + _user.name + "'s settings cannot be changed";
        return r;
    }
    std::vector<std::string> full = {"-u", _user.name, "--", _tool};
    full.insert(full.end(), args.begin(), args.end());
    return run_process(runuser, full, opts);
}

}  // namespace brinova::platform
