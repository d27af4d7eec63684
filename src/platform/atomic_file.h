#pragma once

#include <cstdint>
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
    missing,      // nothing stands at the path
    io,           // the system refused to open or read it, or it is a folder
    link,         // a symbolic link, and links were not to be followed
    not_regular,  // a FIFO, device or socket (or a link to one)
    too_large,    // longer than the limit
};

enum class LinkPolicy { follow, refuse };

// Reads a regular file of at most `max_bytes`. Anything else at `path` is
// refused without blocking on it, as is a longer file, also one whose size the
// system reports as 0 (as /proc does): the limit holds while reading. With
// LinkPolicy::refuse a symbolic link at `path` itself is refused unread.
// nullopt on refusal, with `*error` and `*refusal` (each if given) saying why.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                             std::string* error = nullptr, ReadRefusal* refusal = nullptr,
                                             LinkPolicy links = LinkPolicy::follow);

// What stands at a path itself (a link is not followed): which file it is.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of what stands at `path`, a symbolic link itself included;
// nullopt when nothing does (or it cannot be examined).
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Renames whatever stands at `path` (a link itself, not its target) to
// `path` + `suffix`, or, while that name is taken, `path` + `suffix` + "-2",
// "-3", ... It never replaces anything. The new path; empty on failure, with
// `*error` (if given) saying why.
std::filesystem::path move_aside(const std::filesystem::path& path, const std::string& suffix,
                                 std::string* error = nullptr);

// Creates `folder` and its missing parents with access for our own user only
// (0700) and takes others' access away from an existing `folder` of ours. False,
// with `*error`, when it cannot be made or is no folder.
bool create_private_folder(const std::filesystem::path& folder, std::string* error = nullptr);

// Takes group's and others' access away from a file or folder of ours at
// `path`; a link, or anything of another user's, is left as it is.
void make_private(const std::filesystem::path& path);

}  // namespace brinova::platform
