#pragma once

#include <filesystem>
#include <string>

namespace brinova::platform {

// A folder only the current user can reach, for local sockets: the desktop's
// runtime folder ($XDG_RUNTIME_DIR) when it is ours and private; otherwise, as
// root, /run/brinova, and for anyone else "run" in the program's data folder
// under the home folder, each created with user-only access. A folder that
// exists but belongs to someone else or is open to others is refused: the
// result is empty and `*error` says why.
std::filesystem::path private_runtime_folder(std::string* error = nullptr);

// Whether `path` is a socket (or any file) owned by the current user.
bool owned_by_current_user(const std::filesystem::path& path);

}  // namespace brinova::platform
