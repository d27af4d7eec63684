/*
 * Chooses a folder for runtime files that is closed to other users. XDG_RUNTIME_DIR is taken if it
 * is absolute and passes private_dir; otherwise root gets /run/brinova and other users get
 * .brinova/run in their home, which must pass the same check. An empty path means that no folder
 * was usable, with the reason in error if the caller gave one.
 */
#include "platform/runtime_dir.h"

#include "platform/atomic_file.h"
#include "platform/user_home.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace brinova::platform {

namespace {

bool private_dir(const std::string& path, std::string* why)
{
    struct stat st{};
    // lstat looks at the path itself, so a symbolic link is refused as not a folder even if it
    // leads to a private one.
    if (::lstat(path.c_str(), &st) != 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = path + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = path + " belongs to another user";
        return false;
    }
    // The mask covers the group and other bits: mode 0700 passes, while 0750 leaves 050 and is
    // refused.
    if ((st.st_mode & 077) != 0) {
        *why = path + " is open to other users";
        return false;
    }
    return true;
}

}  // namespace

std::filesystem::path private_runtime_folder(std::string* error)
{
    std::string why;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
        if (private_dir(xdg, &why))
            return xdg;
    }
    // Never a shared folder such as /tmp, where another user can take the name first.
    std::string fallback;
    if (::geteuid() == 0) {
        fallback = "/run/brinova";
        // An existing folder is no failure here, since private_dir below decides whether it may be
        // used.
        if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error)
                *error = fallback + ": " + std::strerror(errno);
            return {};
        }
    } else {
        const auto home = user_home_folder(&why);
        if (home.empty()) {
            if (error)
                *error = why;
            return {};
        }
        fallback = (home / ".brinova" / "run").string();
        if (!create_private_folder(fallback, &why)) {
            if (error)
                *error = why;
            return {};
        }
    }
    if (!private_dir(fallback, &why)) {
        if (error)
            *error = why;
        return {};
    }
    return fallback;
}

bool owned_by_current_user(const std::filesystem::path& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace brinova::platform
