/*
 * Reads, writes, removes and probes files with the rights of a given user. Where `is_other_user`
 * is false the work is done in this process; otherwise run_as forks a child that takes on the
 * user's ids, does one job in run_job and hands back an error number as its exit status, while the
 * bytes of a read come over a pipe. The kernel thus checks the path against that user's rights and
 * not ours.
 */
#include "platform/linux/user_files.h"

#include "platform/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace brinova::platform {

namespace {

constexpr auto kChildLimit = std::chrono::seconds(5);
// Exit codes of the child beyond the error numbers it reports as its status.
constexpr int kCannotDrop = 254;

// What the child does once it is the user; its result is an error number (0: done).
enum class Job { read, write, probe, probe_folder, remove };

// Raw pointers, so that the child allocates nothing: another thread may have held the allocator's
// lock at the fork. The strings behind them belong to the caller and must live until run_as
// returns.
struct JobInput {
    Job job = Job::read;
    const char* path = nullptr;
    const char* tmp = nullptr;
    const char* data = nullptr;
    size_t size = 0;
    int out_fd = -1;  // read: the file's bytes go here
};

// A write may take fewer bytes than asked, so the loop moves on by what was taken. On false, errno
// is that of the failed write.
bool write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Creates the folders above `path` that are missing. Only system calls: this
// runs in a forked child of a threaded program.
int make_parents(const char* path)
{
    char buf[4096];
    const size_t len = ::strlen(path);
    if (len >= sizeof buf)
        return ENAMETOOLONG;
    ::memcpy(buf, path, len + 1);
    // Starts at 1 to pass over the root's slash. For /home/u/.config/app.conf it makes /home,
    // /home/u and /home/u/.config; the file's own name has no slash after it and is not made.
    for (size_t i = 1; i < len; ++i) {
        if (buf[i] != '/')
            continue;
        buf[i] = '\0';
        // EEXIST is the usual case. If the name belongs to a file rather than a folder, the next
        // step below it fails with ENOTDIR.
        if (::mkdir(buf, 0700) != 0 && errno != EEXIST)
            return errno;
        buf[i] = '/';
    }
    return 0;
}

// Runs in the forked child, and also directly in this process for user_has_folder, so it must
// neither exit nor change lasting process state.
int run_job(const JobInput& in)
{
    switch (in.job) {
    case Job::probe: {
        struct stat st {};
        if (::stat(in.path, &st) != 0)
            return errno;
        // EINVAL stands for "not a regular file" here and in the read job; read_user_file words
        // its message by it.
        return S_ISREG(st.st_mode) ? 0 : EINVAL;
    }
    case Job::remove:
        return ::unlink(in.path) == 0 ? 0 : errno;
    case Job::probe_folder: {
        struct stat st {};
        if (::stat(in.path, &st) != 0)
            return errno;
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        // A folder counts only if the user may enter it. access() checks the real ids, which
        // run_as has set along with the effective ones.
        return ::access(in.path, X_OK) == 0 ? 0 : errno;
    }
    case Job::read: {
        // O_NONBLOCK: a FIFO planted in the file's place must not hold us.
        const int fd = ::open(in.path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        struct stat st {};
        // Checked on the open descriptor, so the file that is read is the one that was checked,
        // even if the name is changed meanwhile.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return EINVAL;
        }
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                const int e = errno;
                ::close(fd);
                return e;
            }
            if (n == 0)
                break;
            if (!write_all(in.out_fd, chunk, size_t(n))) {
                ::close(fd);
                return EPIPE;
            }
        }
        ::close(fd);
        return 0;
    }
    case Job::write: {
        if (const int e = make_parents(in.path))
            return e;
        // A new file ends up 0600 and an existing one keeps its permission bits: 0640 stays 0640,
        // while setuid, setgid and sticky bits are dropped.
        mode_t mode = 0600;
        struct stat st {};
        if (::stat(in.path, &st) == 0 && S_ISREG(st.st_mode))
            mode = st.st_mode & 0777;
        // A file left by a write that was cut short would make O_EXCL below fail each time.
        if (::unlink(in.tmp) != 0 && errno != ENOENT)
            return errno;
        // O_EXCL refuses whatever has appeared under the name since the unlink, a link included.
        // With 0600 others cannot read the content before fchmod sets the final mode.
        const int fd = ::open(in.tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno;
        int e = 0;
        // Synced before the rename, so that after a crash the name does not lead to a file whose
        // data never reached the disk.
        if (!write_all(fd, in.data, in.size) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
            e = errno ? errno : EIO;
        if (::close(fd) != 0 && e == 0)
            e = errno;
        // The rename replaces the file in one step: a reader finds the old content or the new, and
        // a failure before it leaves the old file as it was.
        if (e == 0 && ::rename(in.tmp, in.path) != 0)
            e = errno;
        if (e != 0)
            ::unlink(in.tmp);
        return e;
    }
    }
    return EINVAL;
}

// Runs `in` as `user` in a forked child and returns its error number; the
// child's output (Job::read) lands in `*out`, up to `max_out` bytes. -1 when
// the child could not take the user's ids or did not finish in time.
int run_as(const DesktopUser& user, JobInput in, std::string* out, size_t max_out, std::string* why)
{
    // Everything the child needs is ready before the fork: it then makes only system calls.
    int ngroups = 64;
    std::vector<gid_t> groups(static_cast<size_t>(ngroups));
    // With more than 64 groups the call returns -1 and puts the needed count in `ngroups`, which
    // sizes the second try. If that fails too, the user's primary group alone is used.
    if (::getgrouplist(user.name.c_str(), gid_t(user.gid), groups.data(), &ngroups) < 0) {
        groups.resize(size_t(std::max(ngroups, 1)));
        if (::getgrouplist(user.name.c_str(), gid_t(user.gid), groups.data(), &ngroups) < 0)
            ngroups = 0;
    }
    if (ngroups <= 0) {
        groups.assign(1, gid_t(user.gid));
        ngroups = 1;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    in.out_fd = pipe_fds[1];
    const uid_t uid = uid_t(user.uid);
    const gid_t gid = gid_t(user.gid);
    const pid_t pid = ::fork();
    if (pid < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return -1;
    }
    // The child leaves through _exit, so that exit handlers and buffered output copied from the
    // parent do not run twice. Being able to become root again means the ids were not really given
    // up, and no job is run then.
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // Groups first, then the group id, then the user id: after that the
        // way back to root is closed.
        if (::setgroups(size_t(ngroups), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0 || (uid != 0 && ::setuid(0) == 0))
            ::_exit(kCannotDrop);
        ::_exit(run_job(in) & 0xff);
    }
    ::close(pipe_fds[1]);

    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    bool timed_out = false;
    char chunk[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (::poll(&p, 1, int(std::min<long long>(left, 1000))) < 0 && errno != EINTR)
            break;
        const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        // Keeps up to one byte more than `max_out`, which is how read_user_file tells a file that
        // is too large from one that just fits. With a limit of 10 and 8 bytes held, a chunk of 5
        // adds 3, making 11; later chunks are read and thrown away.
        if (out && out->size() <= max_out)
            out->append(chunk, size_t(std::min<size_t>(size_t(n), max_out + 1 - out->size())));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, timed_out ? 0 : WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR))
            break;
        if (w == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                timed_out = true;
            } else {
                ::usleep(2000);
            }
        }
    }
    if (timed_out) {
        *why = "the work as user " + user.name + " did not finish in time";
        return -1;
    }
    // A child ended by a signal has no exit status to trust and is reported like one that could
    // not take the ids.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kCannotDrop) {
        *why = "cannot act as user " + user.name;
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

UserFileRead read_user_file(const DesktopUser& user, const std::filesystem::path& path, std::size_t max_bytes)
{
    UserFileRead result;
    if (!user.is_other_user) {
        std::string error;
        ReadRefusal refusal = ReadRefusal::none;
        if (auto data = read_regular_file(path, max_bytes, &error, &refusal)) {
            result.ok = true;
            result.data = std::move(*data);
            return result;
        }
        result.missing = refusal == ReadRefusal::missing;
        result.error = error;
        return result;
    }
    const std::string p = path.string();
    JobInput in;
    in.job = Job::read;
    in.path = p.c_str();
    std::string why;
    const int rc = run_as(user, in, &result.data, max_bytes, &why);
    if (rc == 0 && result.data.size() > max_bytes) {
        result.data.clear();
        result.error = p + " is larger than " + std::to_string(max_bytes) + " bytes";
        return result;
    }
    if (rc == 0) {
        result.ok = true;
        return result;
    }
    // A read that failed midway may have sent part of the file; it is not handed out.
    result.data.clear();
    // Set for ENOENT alone, so a caller can tell an absent file from one that is there but
    // unreadable.
    result.missing = rc == ENOENT;
    result.error = rc < 0 ? why
                 : rc == EINVAL ? p + " is not a regular file"
                                : "cannot read " + p + " as user " + user.name + ": " + std::strerror(rc);
    return result;
}

bool write_user_file(const DesktopUser& user, const std::filesystem::path& path, std::string_view data,
                     std::string* error)
{
    if (!user.is_other_user) {
        std::error_code ec;
        if (path.has_parent_path() && !std::filesystem::is_directory(path.parent_path(), ec))
            create_private_folder(path.parent_path(), nullptr);
        // A replaced file of the user's keeps its mode, as in the child.
        struct stat st {};
        // Looked up before the write, since afterwards the path may name a new file with another
        // mode.
        const bool existed = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (!write_file_atomically(path, data, error))
            return false;
        if (existed)
            ::chmod(path.c_str(), st.st_mode & 0777);
        return true;
    }
    const std::string p = path.string();
    // Built before the fork, as the child must not allocate, and in the same folder, as rename
    // cannot cross file systems.
    const std::string tmp = p + ".tmp";
    JobInput in;
    in.job = Job::write;
    in.path = p.c_str();
    in.tmp = tmp.c_str();
    in.data = data.data();
    in.size = data.size();
    std::string why;
    const int rc = run_as(user, in, nullptr, 0, &why);
    if (rc == 0)
        return true;
    if (error)
        *error = rc < 0 ? why : "cannot write " + p + " as user " + user.name + ": " + std::strerror(rc);
    return false;
}

// Returns 0, or an error number that is never negative: a run_as that gives -1 becomes EIO.
int remove_user_file(const DesktopUser& user, const std::filesystem::path& path, std::string* error)
{
    const std::string p = path.string();
    int rc = 0;
    std::string why;
    if (!user.is_other_user) {
        rc = ::unlink(p.c_str()) == 0 ? 0 : errno;
    } else {
        JobInput in;
        in.job = Job::remove;
        in.path = p.c_str();
        rc = run_as(user, in, nullptr, 0, &why);
    }
    // ENOENT is returned without a text, so the caller can take a file that was already gone as
    // removed.
    if (rc != 0 && rc != ENOENT && error)
        *error = rc < 0 ? why : "cannot remove " + p + ": " + std::strerror(rc);
    return rc < 0 ? EIO : rc;
}

bool user_has_regular_file(const DesktopUser& user, const std::filesystem::path& path)
{
    if (!user.is_other_user) {
        std::error_code ec;
        return std::filesystem::is_regular_file(path, ec);
    }
    const std::string p = path.string();
    JobInput in;
    in.job = Job::probe;
    in.path = p.c_str();
    std::string why;
    // Any failure counts as no, also when the child could not become the user.
    return run_as(user, in, nullptr, 0, &why) == 0;
}

bool user_has_folder(const DesktopUser& user, const std::filesystem::path& path)
{
    const std::string p = path.string();
    JobInput in;
    in.job = Job::probe_folder;
    in.path = p.c_str();
    // run_job makes only system calls and this process already has the right ids, so no fork is
    // needed.
    if (!user.is_other_user)
        return run_job(in) == 0;
    std::string why;
    return run_as(user, in, nullptr, 0, &why) == 0;
}

}  // namespace brinova::platform
