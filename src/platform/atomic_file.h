#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brinova::platform {

// Writes `data` to `path` through the sibling `path` + ".tmp" (created 0600), then renames it
// over `path`. The .tmp file is removed first and created exclusively without
// following a symbolic link. On failure the target is left as it was, the .tmp
// file is removed, `*error` (if given) says why, and the result is false.
bool write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           std::string* error = nullptr);

// Appends `data` to `path` in one write, creating the file (mode 0600) when it is
// missing. A symbolic link at `path` is refused, so a planted link cannot send a
// privileged append elsewhere. False, with `*error` (if given), on failure.
bool append_to_file(const std::filesystem::path& path, std::string_view data,
                    std::string* error = nullptr);

// Reads a whole file; nullopt when it does not exist or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::string* error = nullptr);

// Settings files are read at most this large (a list of 200,000 blocked
// domains with their expiry instants takes about 10 MiB).
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 16U << 20U;

enum class ReadRefusal {
    none,
    io,           // the system refused to open or read it, or it is a folder
    not_regular,  // a FIFO, device or socket (or a link to one)
    too_large,    // longer than the limit
};

// Reads a regular file of at most `max_bytes`. Anything else at `path` is
// refused without blocking on it, as is a longer file: nullopt, with `*error`
// and `*refusal` (each if given) saying why.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                             std::string* error = nullptr, ReadRefusal* refusal = nullptr);

// Creates `folder` and its missing parents with access for our own user only
// (0700) and takes others' access away from an existing `folder` of ours. False,
// with `*error`, when it cannot be made or is no folder.
bool create_private_folder(const std::filesystem::path& folder, std::string* error = nullptr);

// Takes group's and others' access away from a file or folder of ours at
// `path`; a link, or anything of another user's, is left as it is.
void make_private(const std::filesystem::path& path);

}  // namespace brinova::platform
