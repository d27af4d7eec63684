#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brinova {

// One rule for every file in which the program keeps what the user stored
// (config.json, blocked_domains.json, Qt's settings file): a file it cannot
// take whole is never lost. A damaged one is moved aside and kept; one it could
// not read at all is left as it is and never written over in this run.

// What reading a file of stored state found.
struct StoredFileRead {
    enum class Result {
        text,        // read whole: `text`
        missing,     // nothing there
        damaged,     // a FIFO, device or socket, or larger than the limit: it can never hold the
                     // state, and moving it (a rename, nothing is opened) keeps it as it is
        unreadable,  // the system refused (rights, I/O, a folder), a symbolic link that is not
                     // followed, or one that leads nowhere or to no regular file of ours: it
                     // may be fine, so it stays where it is
    };
    Result result = Result::missing;
    std::string text;
    std::string why;  // damaged, unreadable: what was wrong
};

// Whether a symbolic link at a stored file's path is followed: the program's
// own files in its data folder may be links of its user to a regular file of
// that user elsewhere (a dotfiles manager's habit); other files are never.
enum class StoredLink { refuse, follow_own };

// Reads the regular file at `path`, at most `max_bytes`, never blocking on a
// FIFO. A symbolic link at `path` itself is read through only with
// StoredLink::follow_own, and only when it is our own user's link to a
// regular file of that user (platform/own_link.h).
StoredFileRead read_stored_file(const std::filesystem::path& path, std::size_t max_bytes,
                                StoredLink links = StoredLink::refuse);

// What became of a file that could not be taken whole. The window tells the user.
struct StoredFileNotice {
    enum class Kind {
        moved_aside,  // damaged: kept as `aside`; the program goes on with what it could take
        left_unread,  // could not be read: left as it is, not written over in this run
        over_limit,   // held more than `limit` routing rules: the first `limit` are used, the
                      // whole file is kept as `aside`
    };
    Kind kind = Kind::moved_aside;
    std::filesystem::path file;
    std::filesystem::path aside;
    std::string reason;
    std::size_t limit = 0;
};

// Moves a damaged file to "<name>.damaged-<local time>" beside it (with "-2",
// "-3", ... when that is taken; nothing is ever replaced). The new path; empty,
// with `*why`, when it could not be moved: the file is then marked unread.
std::filesystem::path keep_damaged_file(const std::filesystem::path& file, std::string* why = nullptr);

// Marks what stands at `path` now as a file this run could not read: it is
// not replaced while it stands there (a new file in its place may be).
void mark_unread(const std::filesystem::path& path);

// Whether a save may replace what stands at `path`: nothing, or a regular file
// that this run could read (with StoredLink::follow_own, also our own link to
// one). Not a file marked unread, another symbolic link, anything but a regular
// file, or a file the program may not read (then marked unread). False with `*why`.
bool may_replace_stored_file(const std::filesystem::path& path, std::string* why = nullptr,
                             StoredLink links = StoredLink::refuse);

// Saves `text` as the stored file at `path` (platform::write_file_atomically).
// When `path` is our own link (see read_stored_file), its target is replaced in
// its own folder and the link stays; any other link is refused. False with
// `*error` on failure. Ask may_replace_stored_file first.
bool write_stored_file(const std::filesystem::path& path, std::string_view text, std::string* error = nullptr);

// Makes a file that a library opens without these precautions safe to open,
// before anything opens it: Qt's settings file, read by the first QSettings,
// which would wait for ever on a FIFO. A FIFO, device or socket there (or a
// link to one), or a file past `max_bytes`, is moved aside; a file the system
// refuses to read is left, as the library cannot read or replace it either.
// Links to regular files are the user's and stay. Posts a notice in either
// case. False when what stands there still must not be opened (it could not
// be moved).
bool check_settings_file(const std::filesystem::path& path, std::size_t max_bytes);

// Notices wait here until the window is up to show them; any thread may post.
void post_stored_file_notice(StoredFileNotice notice);
// The notices posted so far, oldest first; each is handed out once.
std::vector<StoredFileNotice> take_stored_file_notices();

}  // namespace brinova
