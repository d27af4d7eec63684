// Linked into every test program: the program's home is the $HOME its test run
// gives it. The program itself, run as root, would take root's own home from the
// account database instead, and tests run as root.
#include "platform/user_home.h"

#include <cstdlib>

namespace {

const bool g_home_taken = [] {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        brinova::platform::override_home_folder(home);
    return true;
}();

}  // namespace
