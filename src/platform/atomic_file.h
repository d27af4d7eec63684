#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brinova::platform {

// Writes `data` to `path` through the sibling `path` + ".tmp", then renames it
// over `path`. The .tmp file is removed first and created exclusively without
// following a symbolic link. On failure the target is left as it was, the .tmp
// file is removed, `*error` (if given) says why, and the result is false.
bool write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           std::string* error = nullptr);

// Appends `data` to `path` in one write, creating the file (mode 0644) when it is
// missing. A symbolic link at `path` is refused, so a planted link cannot send a
// privileged append elsewhere. False, with `*error` (if given), on failure.
bool append_to_file(const std::filesystem::path& path, std::string_view data,
                    std::string* error = nullptr);

// Reads a whole file; nullopt when it does not exist or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::string* error = nullptr);

}  // namespace brinova::platform
