#include "platform/process_environment.h"

#include "platform/user_home.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string_view>
#include <sys/auxv.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace brinova::platform {

namespace {

// The account name of `uid`, empty when there is none.
std::string account_name(uid_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    return found->pw_name;
}

// One socket address (a path or an abstract name, perhaps the bus's guid) and
// nothing after it: libdbus tries a list's addresses in turn, and other
// transports (unixexec:, autolaunch:) start programs of the caller's choosing.
bool acceptable_bus_address(std::string_view value)
{
    if (value.find(';') != std::string_view::npos)
        return false;
    std::string_view rest;
    if (value.rfind("unix:path=", 0) == 0)
        rest = value.substr(10);
    else if (value.rfind("unix:abstract=", 0) == 0)
        rest = value.substr(14);
    else
        return false;
    const auto comma = rest.find(',');
    if (comma == 0)
        return false;
    if (comma == std::string_view::npos)
        return !rest.empty();
    for (std::string_view key = rest.substr(comma + 1);;) {
        const auto next = key.find(',');
        const std::string_view pair = key.substr(0, next);
        if (pair.rfind("guid=", 0) != 0 || pair.size() == 5)
            return false;
        if (next == std::string_view::npos)
            return true;
        key = key.substr(next + 1);
    }
}

// The desktop's name as the caller's session gave it, kept apart from the
// environment (Qt and GTK act on those variables) for the choice of proxy store.
std::string& caller_desktop()
{
    static std::string names;
    return names;
}

// Values that may stand in a kept variable: a platform plugin is named, never
// given as a path or with options.
bool acceptable(std::string_view name, std::string_view value)
{
    if (name == "QT_QPA_PLATFORM")
        return !value.empty() && value.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string_view::npos;
    if (name == "DBUS_SESSION_BUS_ADDRESS")
        return acceptable_bus_address(value);
    return true;
}

}  // namespace

bool accepted_bus_address(std::string_view value)
{
    return acceptable_bus_address(value);
}

const std::string& caller_desktop_names()
{
    return caller_desktop();
}

bool running_in_secure_mode()
{
    return ::getauxval(AT_SECURE) != 0;
}

bool running_privileged()
{
    return ::geteuid() == 0 || running_in_secure_mode();
}

const std::vector<std::string>& kept_environment_variables()
{
    static const std::vector<std::string> names = {
        "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
        "XDG_SESSION_TYPE",
        "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY",
        "LC_MESSAGES", "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT",
        "LC_IDENTIFICATION", "QT_QPA_PLATFORM",
    };
    return names;
}

void prepare_privileged_environment()
{
    if (running_in_secure_mode()) {
        std::vector<std::pair<std::string, std::string>> kept;
        // With these naming GNOME, MATE or Cinnamon Qt loads its GTK theme,
        // and GTK the modules in the caller's own settings file.
        for (const char* name : DESKTOP_VARIABLES) {
            if (const char* value = std::getenv(name); value && *value)
                caller_desktop() += std::string(value) + ":";
        }
        for (const auto& name : kept_environment_variables()) {
            if (const char* value = std::getenv(name.c_str()); value && acceptable(name, value))
                kept.emplace_back(name, value);
        }
        ::clearenv();
        for (const auto& [name, value] : kept)
            ::setenv(name.c_str(), value.c_str(), 1);
        const uid_t uid = ::getuid();
        if (const auto home = account_home_folder(unsigned(uid)); !home.empty())
            ::setenv("HOME", home.c_str(), 1);
        if (const std::string name = account_name(uid); !name.empty()) {
            ::setenv("USER", name.c_str(), 1);
            ::setenv("LOGNAME", name.c_str(), 1);
        }
        ::setenv("PATH", PRIVILEGED_PATH, 1);
        ::setenv("QT_QPA_PLATFORMTHEME", PRIVILEGED_PLATFORM_THEME, 1);
        return;
    }
    if (::geteuid() == 0) {
        if (const auto home = account_home_folder(0); !home.empty())
            ::setenv("HOME", home.c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            ::unsetenv(name);
    }
}

}  // namespace brinova::platform
