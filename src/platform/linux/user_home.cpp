#include "platform/user_home.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace brinova::platform {

std::filesystem::path user_home_folder(std::string* error)
{
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == 0 && found && found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    if (error)
        *error = rc != 0 ? std::string("cannot determine the home folder: ") + std::strerror(rc)
                         : std::string("cannot determine the home folder: no home folder for this user");
    return {};
}

}  // namespace brinova::platform
