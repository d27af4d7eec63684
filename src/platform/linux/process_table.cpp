#include "platform/process_table.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <unistd.h>

namespace brinova::platform {

namespace {

std::string base_name(std::string path)
{
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The executable's file name: from /proc/<pid>/exe, else (another user's process
// without the right to follow that link) from the first command-line word.
std::string image_of(const std::string& pid_dir)
{
    char buf[4096];
    const ssize_t n = ::readlink((pid_dir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0)
        return base_name(std::string(buf, static_cast<size_t>(n)));
    std::ifstream cmdline(pid_dir + "/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    return argv0.empty() ? std::string() : base_name(argv0);
}

}  // namespace

std::optional<std::vector<ProcessEntry>> list_processes(std::string* error)
{
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        if (error)
            *error = std::string("cannot read /proc: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<ProcessEntry> out;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string image = image_of(std::string("/proc/") + e->d_name);
        if (image.empty())
            continue;  // a kernel thread, or a process that has just ended
        out.push_back({static_cast<int>(pid), image});
    }
    ::closedir(proc);
    return out;
}

}  // namespace brinova::platform
