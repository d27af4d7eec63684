#include "platform/autostart.h"

#include "platform/atomic_file.h"
#include "platform/linux/desktop_session.h"
#include "platform/linux/user_files.h"
#include "platform/user_home.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace brinova::platform {

namespace {

// Run as root for the desktop's user (sudo, pkexec), the entry is theirs: it
// goes into their own folder, where their session looks, and is written and
// read as them. nullopt when we act for ourselves.
std::optional<DesktopUser> user_acted_for()
{
    std::string error;
    auto user = desktop_user(&error);
    // Never root's own folder in their place: their session would not look there.
    if (!user)
        throw std::runtime_error("cannot find the desktop's user: " + error);
    if (!user->is_other_user)
        return std::nullopt;
    return user;
}

std::filesystem::path entry_path(const std::string& name)
{
    return autostart_folder() / (name + ".desktop");
}

// A value of an entry file escapes its backslashes and line breaks.
std::string escape_value(const std::string& s)
{
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::filesystem::path autostart_folder()
{
    if (const auto user = user_acted_for())
        return user_config_folder(*user, {}) / "autostart";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / "autostart";
    std::string error;
    const auto home = user_home_folder(&error);
    if (home.empty())
        throw std::runtime_error("cannot find the home folder: " + error);
    return home / ".config" / "autostart";
}

std::string autostart_command(const std::filesystem::path& program, const std::string& argument)
{
    // Inside a quoted argument of an Exec line, ", `, $ and \ are escaped with a
    // backslash, and a literal % is written %%.
    std::string quoted = "\"";
    for (const char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\" " + argument;
}

bool write_autostart_entry(const std::string& name, const std::string& command, std::string* error)
{
    try {
        const auto path = entry_path(name);
        const std::string entry = "[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=" + escape_value(name) + "\n"
                                  "Exec=" + escape_value(command) + "\n"
                                  "Terminal=false\n"
                                  "X-GNOME-Autostart-enabled=true\n";
        if (const auto user = user_acted_for())
            return write_user_file(*user, path, entry, error);
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            if (error)
                *error = "cannot create " + path.parent_path().string() + ": " + ec.message();
            return false;
        }
        return write_file_atomically(path, entry, error);
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
}

RemoveResult remove_autostart_entry(const std::string& name, std::string* error)
{
    const auto path = entry_path(name);
    if (const auto user = user_acted_for()) {
        switch (remove_user_file(*user, path, error)) {
        case 0: return RemoveResult::removed;
        case ENOENT: return RemoveResult::absent;
        default: return RemoveResult::failed;
        }
    }
    std::error_code ec;
    if (std::filesystem::remove(path, ec))
        return RemoveResult::removed;
    if (!ec)
        return RemoveResult::absent;
    if (error)
        *error = "cannot remove " + path.string() + ": " + ec.message();
    return RemoveResult::failed;
}

bool autostart_entry_exists(const std::string& name)
{
    std::string text;
    if (const auto user = user_acted_for()) {
        // An entry file is a few hundred bytes; more is not one of ours.
        auto read = read_user_file(*user, entry_path(name), 64 * 1024);
        if (!read.ok)
            return false;
        text = std::move(read.data);
    } else {
        std::ifstream in(entry_path(name));
        if (!in)
            return false;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        if (text.compare(start, end == std::string::npos ? std::string::npos : end - start, "Hidden=true") == 0)
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

}  // namespace brinova::platform
