#include "platform/autostart.h"

#include "platform/atomic_file.h"
#include "platform/user_home.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace brinova::platform {

namespace {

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
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            if (error)
                *error = "cannot create " + path.parent_path().string() + ": " + ec.message();
            return false;
        }
        const std::string entry = "[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=" + escape_value(name) + "\n"
                                  "Exec=" + escape_value(command) + "\n"
                                  "Terminal=false\n"
                                  "X-GNOME-Autostart-enabled=true\n";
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
    std::ifstream in(entry_path(name));
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line == "Hidden=true")
            return false;
    }
    return true;
}

}  // namespace brinova::platform
