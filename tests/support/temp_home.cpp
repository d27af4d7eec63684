/*
 * The constructor saves HOME, then points the environment and the program's override at a new
 * folder; the destructor restores both before deleting that folder.
 */
#include "support/temp_home.h"

#include "platform/user_home.h"

#include <cstdlib>
#include <stdexcept>

namespace brinova::test {

TempHome::TempHome()
{
    if (const char* old = std::getenv("HOME"))
        _old_home = old;
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "brinova-home-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary home folder");
    _path = pattern;
    ::setenv("HOME", _path.c_str(), 1);
    brinova::platform::override_home_folder(_path);
}

TempHome::~TempHome()
{
    if (_old_home)
        ::setenv("HOME", _old_home->c_str(), 1);
    else
        ::unsetenv("HOME");
    // An old value that is unset, empty or relative, such as "work/home", gives an empty override;
    // [0] on an empty string reads '\0'.
    brinova::platform::override_home_folder(_old_home && (*_old_home)[0] == '/' ? *_old_home : std::string());
    std::error_code ec;
    // A test may have taken rights away from a folder inside; give them back.
    for (auto it = std::filesystem::recursive_directory_iterator(_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder only on the next increment, so its rights return first.
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(_path, ec);
}

}  // namespace brinova::test
