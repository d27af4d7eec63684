/*
 * Finds the documents folder of the user we act for as root, and writes files on that user's
 * behalf. Both entry points first ask user_acted_for(), which yields a user only when that is
 * someone other than ourselves. Without one, the folder lookup returns an empty path and a write
 * goes through the ordinary atomic one.
 */
#include "platform/desktop_user_files.h"

#include "platform/atomic_file.h"
#include "platform/linux/desktop_session.h"
#include "platform/linux/user_files.h"

#include <optional>

namespace brinova::platform {

namespace {

std::optional<DesktopUser> user_acted_for()
{
    auto user = desktop_user();
    if (!user || !user->is_other_user)
        return std::nullopt;
    return user;
}

// The documents folder a user-dirs file names: XDG_DOCUMENTS_DIR="$HOME/..." or
// an absolute path. Empty when it names none.
std::filesystem::path documents_in_user_dirs(const std::string& text, const std::filesystem::path& home)
{
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=\"";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + start, end - start);
        // Moved on before any check, so that skipping a line cannot loop forever; after the last
        // line it passes the end of the text.
        start = end + 1;
        // The length check keeps a line that stops right after the opening quote from using that
        // quote as the closing one too, which would make the length below wrap around.
        if (line.substr(0, key.size()) != key || line.size() < key.size() + 1 || line.back() != '"')
            continue;
        const std::string value(line.substr(key.size(), line.size() - key.size() - 1));
        // With home /home/u, "$HOME/Docs" gives /home/u/Docs. Other relative values are passed
        // over and the search goes on to later lines.
        if (value.rfind("$HOME/", 0) == 0)
            return home / value.substr(6);
        if (!value.empty() && value.front() == '/')
            return value;
    }
    return {};
}

}  // namespace

std::filesystem::path acted_for_user_documents_folder()
{
    const auto user = user_acted_for();
    if (!user)
        return {};
    std::filesystem::path documents;
    const auto dirs = read_user_file(*user, user_config_folder(*user, {}) / "user-dirs.dirs", 64 * 1024);
    if (dirs.ok)
        documents = documents_in_user_dirs(dirs.data, user->home);
    // Covers both a user-dirs file that could not be read and one that names no usable folder.
    if (documents.empty())
        documents = user->home / "Documents";
    return user_has_folder(*user, documents) ? documents : user->home;
}

bool write_desktop_user_file(const std::filesystem::path& path, std::string_view data, std::string* error)
{
    if (const auto user = user_acted_for())
        return write_user_file(*user, path, data, error);
    return write_file_atomically(path, data, error);
}

}  // namespace brinova::platform
