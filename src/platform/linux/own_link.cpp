/*
 * Resolves a symbolic link to the regular file it leads to, provided the effective user owns both
 * the link and that file. The link itself is examined first, then the resolved target; the first
 * check that fails ends the call with nullopt and, if wanted, a reason.
 */
#include "platform/own_link.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace brinova::platform {

std::optional<std::filesystem::path> own_link_target(const std::filesystem::path& path, std::string* why)
{
    const auto refuse = [&](const std::string& text) {
        if (why)
            *why = text;
        return std::nullopt;
    };
    struct stat link {};
    // lstat describes the link, where stat would already report on its target.
    if (::lstat(path.c_str(), &link) != 0)
        return refuse("cannot examine " + path.string() + ": " + std::strerror(errno));
    if (!S_ISLNK(link.st_mode))
        return refuse(path.string() + " is not a symbolic link");
    // Root keeps to its own files as any user does: a link or a target of
    // someone else's is not followed.
    const uid_t me = ::geteuid();
    if (link.st_uid != me)
        return refuse(path.string() + " is a symbolic link of another user");
    std::error_code ec;
    // Follows the whole chain of links to an absolute path and fails if a part of it is missing,
    // so the checks below concern the final file.
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec)
        return refuse(path.string() + " is a symbolic link that leads nowhere: " + ec.message());
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0)
        return refuse(path.string() + " is a symbolic link that leads nowhere: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refuse(path.string() + " is a symbolic link to " + target.string() + ", which is not a regular file");
    if (st.st_uid != me)
        return refuse(path.string() + " is a symbolic link to " + target.string() + ", a file of another user");
    return target;
}

}  // namespace brinova::platform
