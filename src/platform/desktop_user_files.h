#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brinova::platform {

// Files that belong to the desktop's user and that the program offers or writes
// for them (an export they asked for). Run as root for that user (sudo,
// pkexec), the work is done as them: what is made is theirs, and no link of
// theirs turns it on a file of root's. Otherwise it is done in place.

// Where a file dialog opens when root acts for the desktop's user: their
// documents folder (as their user-dirs file names it, else ~/Documents) when
// it exists, else their home. Empty when we act for ourselves.
std::filesystem::path acted_for_user_documents_folder();

// Writes `data` to `path` through a ".tmp" sibling and a rename; as the
// desktop's user when root acts for them. False, with `*error`, on failure;
// the old file is then unchanged.
bool write_desktop_user_file(const std::filesystem::path& path, std::string_view data, std::string* error);

}  // namespace brinova::platform
