#pragma once

#include <optional>
#include <string>

namespace brinova::platform {

// The reverse-path filtering in force on interface `ifname` for IPv4: the
// stricter of the interface's own setting and the "all" setting, as the kernel
// applies them. 0 off, 1 strict, 2 loose; nullopt when it cannot be read.
std::optional<int> reverse_path_filter(const std::string& ifname);

}  // namespace brinova::platform
