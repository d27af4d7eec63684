/*
 * Reads, writes, moves and restricts files through direct system calls, reporting failure by
 * return value and an optional error text. Whole-file writes go to a temporary sibling that is
 * renamed over the target, while appends change the file in place. Of the two readers, one takes
 * whatever opens and the other enforces file type, size limit and link policy. Folder creation
 * ends in make_private, which strips the access of group and others.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brinova::platform {

namespace {

// Takes the errno as an argument so that callers can save it before clean-up calls overwrite it.
void set_error(std::string* error, const std::string& what, int err)
{
    if (error)
        *error = what + ": " + std::strerror(err);
}

}  // namespace

// Until the rename succeeds the target keeps its old content, and each failure after the temporary
// file is created removes that file. The result has the new file's mode, at most 0600, whatever
// the old one had, and a symbolic link at path is itself replaced.
bool write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           std::string* error)
{
    // In the same folder as the target, so the rename stays within one file system. The name is
    // fixed, so writers of the same path must take turns.
    const std::string tmp = path.string() + ".tmp";
    // Clears what an interrupted run left behind, which would make the O_EXCL below fail. Finding
    // nothing is the normal case.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        set_error(error, "cannot remove " + tmp, errno);
        return false;
    }
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        set_error(error, "cannot create " + tmp, errno);
        return false;
    }
    const char* p = data.data();
    size_t left = data.size();
    // write may take only part: of 10 bytes it accepts 4, p moves on by 4 and 6 are left. Empty
    // data skips the loop and gives an empty file.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            set_error(error, "cannot write " + tmp, err);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Both always run: a failed flush must still give the descriptor back.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        // The flush error came first and is the likelier cause, so it wins over the close error.
        const int err = synced != 0 ? synced : closed;
        ::unlink(tmp.c_str());
        set_error(error, "cannot flush " + tmp, err);
        return false;
    }
    // Comes after the flush, so that a crash does not leave the final name on content that never
    // reached the disk.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        set_error(error, "cannot replace " + path.string(), err);
        return false;
    }
    return true;
}

// O_APPEND puts each write at the current end of the file. A failure part way leaves the bytes
// already written in place. Mode 0600 applies only when the file is created here.
bool append_to_file(const std::filesystem::path& path, std::string_view data, std::string* error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        set_error(error, "cannot open " + path.string(), errno);
        return false;
    }
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            set_error(error, "cannot write " + path.string(), err);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts.
    if (::close(fd) != 0) {
        set_error(error, "cannot close " + path.string(), errno);
        return false;
    }
    return true;
}

// Follows links and has no size limit. An empty file gives an empty string; nullopt means failure.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::string* error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, "cannot open " + path.string(), errno);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            set_error(error, "cannot read " + path.string(), err);
            return std::nullopt;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Type and size are checked on the open descriptor, not on the path, so the file checked is the
// file read. Both error and refusal may be null; refusal is reset to none at the start.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                             std::string* error, ReadRefusal* refusal, LinkPolicy links)
{
    const auto refuse = [&](ReadRefusal why, const std::string& text) {
        if (refusal)
            *refusal = why;
        if (error)
            *error = text;
        return std::nullopt;
    };
    if (refusal)
        *refusal = ReadRefusal::none;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == LinkPolicy::refuse)
        flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT)
            return refuse(ReadRefusal::missing, "cannot open " + path.string() + ": " + std::strerror(err));
        // ELOOP can also come from a chain of links among the parent folders, so lstat confirms
        // that the last name is a link before that reason is given.
        if (err == ELOOP && links == LinkPolicy::refuse) {
            struct stat lst {};
            if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
                return refuse(ReadRefusal::link, path.string() + " is a symbolic link");
        }
        return refuse(ReadRefusal::io, "cannot open " + path.string() + ": " + std::strerror(err));
    }
    // Closes the descriptor on each of the returns below.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return refuse(ReadRefusal::io, "cannot read " + path.string() + ": " + std::strerror(errno));
    // Opening a folder for reading succeeds, so it has to be caught here; it is reported as an io
    // error, not as not_regular.
    if (S_ISDIR(st.st_mode))
        return refuse(ReadRefusal::io, "cannot read " + path.string() + ": " + std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode))
        return refuse(ReadRefusal::not_regular, path.string() + " is not a regular file");
    const auto too_large = [&] {
        return refuse(ReadRefusal::too_large,
                      path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    };
    // Refuses early, before anything is read. A file of exactly max_bytes passes, and the reserve
    // below cannot exceed the limit.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return too_large();
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        // With a limit of 100000, a first chunk of 65536 is kept; a second of 34465 would make
        // 100001 and is refused before it is appended.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return refuse(ReadRefusal::io, "cannot read " + path.string() + ": " + std::strerror(errno));
        }
        if (n == 0)
            break;
        // The size the system reports can be wrong (0 for /proc files) or grow:
        // the limit holds on what is read.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes)
            return too_large();
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool create_private_folder(const std::filesystem::path& folder, std::string* error)
{
    if (folder.empty()) {
        if (error)
            *error = "no folder to create";
        return false;
    }
    // Missing parents are made private too; existing ones are not ours to change.
    std::filesystem::path walked;
    // Creates the path from the top down: "/a/b" tries "/", "/a" and "/a/b".
    for (const auto& part : folder) {
        walked /= part;
        // EEXIST is also returned when the name is a file, so the type of the last part is checked
        // after the loop.
        if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) {
            set_error(error, "cannot create " + walked.string(), errno);
            return false;
        }
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        set_error(error, "cannot reach " + folder.string(), errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        set_error(error, folder.string() + " is no folder", ENOTDIR);
        return false;
    }
    // The mode given to mkdir affects new folders only; this also tightens one that was already
    // there.
    make_private(folder);
    return true;
}

// Best effort: failures are not reported. Only regular files and folders owned by the effective
// user are changed, and only if group or others have some access. The mask keeps the owner's and
// the special bits: 0755 becomes 0700, 0640 becomes 0600.
void make_private(const std::filesystem::path& path)
{
    // Opened without following a link, so a planted link never turns this on its target.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
        (st.st_mode & 077) != 0) {
        // fchmod refuses an O_PATH descriptor; its /proc name reaches the same file.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        ::chmod(self.c_str(), st.st_mode & 07700);
    }
    ::close(fd);
}

// Device and inode are needed together, since inode numbers repeat across file systems. For a
// symbolic link it is the link's own identity.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Tries numbered names until one is free: with suffix ".old", "a.old", then "a.old-2", up to
// "a.old-1000". Returns the name used, or an empty path on failure.
std::filesystem::path move_aside(const std::filesystem::path& path, const std::string& suffix, std::string* error)
{
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        std::string target = path.string() + suffix;
        if (attempt > 1)
            target += "-" + std::to_string(attempt);
        // RENAME_NOREPLACE: a name that is taken, even one taken a moment ago, is never replaced.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without the flag: a hard link fails on a taken name just the same.
            if (::link(path.c_str(), target.c_str()) == 0) {
                // For a moment both names exist. If the old one cannot be removed, the new one is
                // taken back, so the file stays where it was.
                if (::unlink(path.c_str()) == 0)
                    return target;
                err = errno;
                ::unlink(target.c_str());
            } else {
                err = errno;
            }
        }
        // Only a taken name is worth another attempt; other errors end the search.
        if (err != EEXIST) {
            set_error(error, "cannot move " + path.string() + " aside", err);
            return {};
        }
    }
    // Reached only when all 1000 names were taken.
    set_error(error, "cannot move " + path.string() + " aside", EEXIST);
    return {};
}

}  // namespace brinova::platform
