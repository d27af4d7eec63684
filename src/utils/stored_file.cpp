#include "utils/stored_file.h"

#include "platform/atomic_file.h"
#include "platform/own_link.h"
#include "utils/log.h"

#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

namespace brinova {

namespace {

struct UnreadFile {
    std::filesystem::path path;
    platform::FileIdentity identity;
};

const Logger& logger()
{
    static const Logger log("utils.stored_file");
    return log;
}

std::mutex g_lock;
std::vector<UnreadFile> g_unread;
std::vector<StoredFileNotice> g_notices;

// Whether what stands at `path` is the file marked unread there. Marks of
// files that are gone are dropped: the system may give their numbers to a new
// file, such as the next save's.
bool is_marked_unread(const std::filesystem::path& path, const std::optional<platform::FileIdentity>& identity)
{
    std::lock_guard lock(g_lock);
    bool marked = false;
    std::erase_if(g_unread, [&](const UnreadFile& f) {
        if (f.path != path)
            return false;
        if (identity && f.identity == *identity) {
            marked = true;
            return false;
        }
        return true;
    });
    return marked;
}

std::string local_stamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

bool is_link(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

}  // namespace

StoredFileRead read_stored_file(const std::filesystem::path& path, std::size_t max_bytes, StoredLink links)
{
    StoredFileRead read;
    platform::ReadRefusal refusal = platform::ReadRefusal::none;
    auto text = platform::read_regular_file(path, max_bytes, &read.why, &refusal, platform::LinkPolicy::refuse);
    if (refusal == platform::ReadRefusal::link && links == StoredLink::follow_own) {
        const auto target = platform::own_link_target(path, &read.why);
        if (!target) {
            read.result = StoredFileRead::Result::unreadable;
            return read;
        }
        text = platform::read_regular_file(*target, max_bytes, &read.why, &refusal, platform::LinkPolicy::refuse);
        // Whatever changed there since the look at the link is left as it is;
        // only a file too large to be ours is kept aside (the link is moved).
        if (refusal != platform::ReadRefusal::none && refusal != platform::ReadRefusal::too_large) {
            read.result = StoredFileRead::Result::unreadable;
            return read;
        }
    }
    switch (refusal) {
    case platform::ReadRefusal::none:
        read.result = StoredFileRead::Result::text;
        read.text = std::move(*text);
        read.why.clear();
        break;
    case platform::ReadRefusal::missing:
        read.result = StoredFileRead::Result::missing;
        break;
    case platform::ReadRefusal::not_regular:
    case platform::ReadRefusal::too_large:
        read.result = StoredFileRead::Result::damaged;
        break;
    case platform::ReadRefusal::io:
    case platform::ReadRefusal::link:
        read.result = StoredFileRead::Result::unreadable;
        break;
    }
    return read;
}

std::filesystem::path keep_damaged_file(const std::filesystem::path& file, std::string* why)
{
    const auto identity = platform::file_identity(file);
    std::filesystem::path aside = platform::move_aside(file, ".damaged-" + local_stamp(), why);
    if (aside.empty() && identity) {
        // Left where it is: it must not be written over either.
        std::lock_guard lock(g_lock);
        g_unread.push_back({file, *identity});
    }
    return aside;
}

void mark_unread(const std::filesystem::path& path)
{
    const auto identity = platform::file_identity(path);
    if (!identity)
        return;
    std::lock_guard lock(g_lock);
    g_unread.push_back({path, *identity});
}

bool may_replace_stored_file(const std::filesystem::path& path, std::string* why, StoredLink links)
{
    const auto identity = platform::file_identity(path);
    if (is_marked_unread(path, identity)) {
        if (why)
            *why = path.string() + " could not be read in this run and is not written over";
        return false;
    }
    if (!identity)
        return true;  // nothing there to lose
    // Only what could be read now may be replaced; reading stops at the first byte.
    std::string error;
    platform::ReadRefusal refusal = platform::ReadRefusal::none;
    std::filesystem::path readable = path;
    if (links == StoredLink::follow_own && is_link(path)) {
        const auto target = platform::own_link_target(path, &error);
        if (!target) {
            mark_unread(path);
            if (why)
                *why = error + "; it is not written over";
            return false;
        }
        readable = *target;
    }
    (void)platform::read_regular_file(readable, 0, &error, &refusal, platform::LinkPolicy::refuse);
    if (readable != path && refusal == platform::ReadRefusal::missing)
        refusal = platform::ReadRefusal::io;  // the target went away since the look at the link
    if (refusal == platform::ReadRefusal::none || refusal == platform::ReadRefusal::too_large ||
        refusal == platform::ReadRefusal::missing)
        return true;
    if (refusal == platform::ReadRefusal::io)
        mark_unread(path);
    if (why)
        *why = error + "; it is not written over";
    return false;
}

bool write_stored_file(const std::filesystem::path& path, std::string_view text, std::string* error)
{
    std::filesystem::path target = path;
    if (is_link(path)) {
        // The tmp sibling and the rename are in the target's own folder, so the
        // link keeps leading to the new file.
        const auto followed = platform::own_link_target(path, error);
        if (!followed)
            return false;
        target = *followed;
    }
    return platform::write_file_atomically(target, text, error);
}

bool check_settings_file(const std::filesystem::path& path, std::size_t max_bytes)
{
    std::string why;
    platform::ReadRefusal refusal = platform::ReadRefusal::none;
    (void)platform::read_regular_file(path, max_bytes, &why, &refusal, platform::LinkPolicy::follow);
    switch (refusal) {
    case platform::ReadRefusal::none:
    case platform::ReadRefusal::missing:
    case platform::ReadRefusal::link:
        return true;
    case platform::ReadRefusal::io:
        logger().warning("无法读取设置文件，保持原样: " + why);
        post_stored_file_notice({StoredFileNotice::Kind::left_unread, path, {}, why, 0});
        return true;
    case platform::ReadRefusal::not_regular:
    case platform::ReadRefusal::too_large:
        break;
    }
    std::string move_error;
    const auto aside = keep_damaged_file(path, &move_error);
    if (aside.empty()) {
        logger().warning("无法另存设置文件: " + move_error);
        post_stored_file_notice({StoredFileNotice::Kind::left_unread, path, {}, why + "; " + move_error, 0});
        return false;
    }
    logger().warning("已将无法使用的设置文件另存为: " + aside.string() + " (" + why + ")");
    post_stored_file_notice({StoredFileNotice::Kind::moved_aside, path, aside, why, 0});
    return true;
}

void post_stored_file_notice(StoredFileNotice notice)
{
    std::lock_guard lock(g_lock);
    // A file that stays unread is met again by every later load; it is told once.
    for (const StoredFileNotice& waiting : g_notices)
        if (waiting.kind == notice.kind && waiting.file == notice.file && waiting.aside == notice.aside)
            return;
    g_notices.push_back(std::move(notice));
}

std::vector<StoredFileNotice> take_stored_file_notices()
{
    std::lock_guard lock(g_lock);
    return std::exchange(g_notices, {});
}

}  // namespace brinova
