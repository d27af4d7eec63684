#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brinova::platform {

// Where a symbolic link of our own user at `path` leads: the target's real
// path (every link on the way resolved) when it is a regular file of our own
// user. nullopt, with `*why` (if given), when `path` is no link, is another
// user's link, leads nowhere, or leads to anything but a regular file of ours.
std::optional<std::filesystem::path> own_link_target(const std::filesystem::path& path, std::string* why = nullptr);

}  // namespace brinova::platform
