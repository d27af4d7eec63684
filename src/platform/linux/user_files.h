#pragma once

#include "platform/system_proxy.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brinova::platform {

// Files in a user's home, read and written as that user. When we act for
// another user (root for the sudo or pkexec user), the work runs in a child
// that has taken that user's ids and groups before it touches anything, so no
// link or folder the user controls can turn it on a file of root's, and what
// it creates is theirs. For ourselves it runs in place. Every call is bounded
// in time.

struct UserFileRead {
    bool ok = false;       // read whole; `data` holds it
    bool missing = false;  // no such file (then `ok` is false and nothing failed)
    std::string data;
    std::string error;
};

// Reads the regular file at `path` (a FIFO, device or folder is refused), at
// most `max_bytes`.
UserFileRead read_user_file(const DesktopUser& user, const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the file at `path` through a ".tmp" sibling and a rename, creating
// missing folders (0700). A new file gets mode 0600, a replaced one keeps its
// mode. False, with `*error`, on failure; the old file is then unchanged.
bool write_user_file(const DesktopUser& user, const std::filesystem::path& path, std::string_view data,
                     std::string* error);

// Deletes the file at `path` (a link itself, never what it names). 0 when it
// is gone, ENOENT when there was none, else the reason (`*error` set).
int remove_user_file(const DesktopUser& user, const std::filesystem::path& path, std::string* error);

// Whether `path` is a regular file (a link to one counts) as the user sees it.
bool user_has_regular_file(const DesktopUser& user, const std::filesystem::path& path);

// Whether `path` is a folder (a link to one counts) the user can enter.
bool user_has_folder(const DesktopUser& user, const std::filesystem::path& path);

}  // namespace brinova::platform
