/*
 * Opens an address with the desktop's opener, as the user whose desktop it is. When we run as root
 * for another user, the opener goes through runuser with that user's home and session bus;
 * otherwise it is started directly. Success means only that the program was started, as it runs
 * detached and its exit code is not seen.
 */
#include "platform/desktop_open.h"

#include "platform/detached_process.h"
#include "platform/linux/desktop_session.h"
#include "platform/process.h"
#include "platform/system_proxy.h"

#include <cstring>

namespace brinova::platform {

bool open_in_desktop(const std::string& url, std::string* error)
{
    const std::string opener = find_system_tool("xdg-open");
    if (opener.empty()) {
        if (error)
            *error = "xdg-open is not installed";
        return false;
    }
    return open_in_desktop_with(opener, url, error);
}

bool open_in_desktop_with(const std::string& opener, const std::string& url, std::string* error)
{
    const auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    // An address, never an option of the opener's.
    if (url.empty() || url.front() == '-')
        return fail("not an address: " + url);
    const auto user = desktop_user(error);
    if (!user)
        return false;
    int rc = 0;
    if (!user->is_other_user) {
        // start_detached() returns 0 or an error number, which the message below turns into text.
        rc = start_detached(opener, {url});
    } else {
        const std::string runuser = find_system_tool("runuser");
        if (runuser.empty())
            return fail("runuser is not installed, so nothing is opened for user " + user->name);
        // Their session bus, where their desktop's programs listen; best effort.
        EnvOverrides env{{"HOME", user->home.string()}};
        add_session_bus(*user, env, nullptr);
        // The overrides replace our own HOME, which would point the opener at the wrong settings.
        // The "--" ends runuser's options, so what follows is taken as the command.
        rc = start_detached(runuser, {"-u", user->name, "--", opener, url}, env);
    }
    if (rc != 0)
        return fail("cannot start " + opener + ": " + std::strerror(rc));
    return true;
}

}  // namespace brinova::platform
