/*
 * Settles which home folder the process uses. A folder set by override wins; a privileged process
 * then goes by the account database alone, since HOME came from its caller; others take HOME when
 * it is absolute and fall back to the database. The override is shared state, read and written
 * under its mutex.
 */
#include "platform/user_home.h"

#include "platform/process_environment.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace brinova::platform {

namespace {

// Function-local, so a test program may set it from its own static initialisers.
struct HomeOverride {
    std::mutex mutex;
    std::filesystem::path folder;
};

HomeOverride& home_override()
{
    static HomeOverride instance;
    return instance;
}

}  // namespace

std::filesystem::path account_home_folder(unsigned uid, std::string* error)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size; 16384 bytes are used then.
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid_t(uid), &pw, buf.data(), buf.size(), &found);
    // An unknown uid gives rc 0 with `found` null, so both are tested.
    if (rc == 0 && found && found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    if (error)
        *error = rc != 0 ? std::string("cannot determine the home folder: ") + std::strerror(rc)
                         : std::string("cannot determine the home folder: no home folder for this user");
    return {};
}

std::filesystem::path user_home_folder(std::string* error)
{
    {
        auto& o = home_override();
        const std::lock_guard lock(o.mutex);
        if (!o.folder.empty())
            return o.folder;
    }
    // With effective uid 0 and real uid 1000, this looks up uid 0.
    if (running_privileged())
        return account_home_folder(::geteuid() == 0 ? 0U : unsigned(::getuid()), error);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return home;
    return account_home_folder(unsigned(::getuid()), error);
}

void override_home_folder(const std::filesystem::path& folder)
{
    auto& o = home_override();
    const std::lock_guard lock(o.mutex);
    // An empty folder ends the override.
    o.folder = folder;
}

}  // namespace brinova::platform
