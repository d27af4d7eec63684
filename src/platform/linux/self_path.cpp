/*
 * Gives the running executable's path from the /proc/self/exe link, or an empty path on failure.
 */
#include "platform/self_path.h"

#include <system_error>

namespace brinova::platform {

std::filesystem::path current_executable_path()
{
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : p;
}

}  // namespace brinova::platform
