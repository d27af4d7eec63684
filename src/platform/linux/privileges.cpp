#include "platform/privileges.h"
#include "platform/linux/elevation_wrapper.h"

#include "platform/atomic_file.h"
#include "platform/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <unistd.h>

extern char** environ;

namespace brinova::platform {

std::optional<std::uint64_t> parse_effective_capabilities(const std::string& status_text)
{
    std::istringstream lines(status_text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("CapEff:", 0) != 0)
            continue;
        std::string hex = line.substr(7);
        const auto first = hex.find_first_not_of(" \t");
        if (first == std::string::npos)
            return std::nullopt;
        hex = hex.substr(first);
        if (hex.empty() || hex.size() > 16 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        return std::stoull(hex, nullptr, 16);
    }
    return std::nullopt;
}

bool capabilities_allow_network_admin(std::uint64_t effective)
{
    const std::uint64_t needed = (1ULL << CAP_NET_ADMIN) | (1ULL << CAP_NET_RAW);
    return (effective & needed) == needed;
}

bool has_network_admin_rights(std::string* error)
{
    if (::geteuid() == 0)
        return true;
    std::string read_error;
    const auto status = read_whole_file("/proc/self/status", &read_error);
    if (!status) {
        if (error)
            *error = "无法读取 /proc/self/status: " + read_error;
        return false;
    }
    const auto caps = parse_effective_capabilities(*status);
    if (!caps) {
        if (error)
            *error = "/proc/self/status 中没有可读的 CapEff 行";
        return false;
    }
    return capabilities_allow_network_admin(*caps);
}

std::vector<std::string> elevated_start_command(const std::string& sh, const std::string& pkexec,
                                                const std::string& program, const std::vector<std::string>& args,
                                                const std::string& refused_flag)
{
    std::vector<std::string> argv{sh, "-c", "\"$@\"; exit $?", "sh", pkexec, program};
    if (!refused_flag.empty()) {
        // pkexec ends with 126 when the prompt was dismissed and 127 when the
        // rights were refused: the program then runs once more, unprivileged,
        // with the flag, to say so. The program and the flag come first.
        argv = {sh, "-c", linux_detail::ELEVATION_WRAPPER, "sh", program, refused_flag, pkexec, program};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool request_elevated_start(const std::string& program, const std::vector<std::string>& args, std::string* error,
                            const std::string& refused_flag)
{
    const auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    const std::string pkexec = find_system_tool("pkexec");
    if (pkexec.empty())
        return fail("未找到 pkexec（polkit），无法请求管理员权限");
    const std::string sh = find_system_tool("sh");
    if (sh.empty())
        return fail("未找到 sh");
    if (program.empty() || program.front() != '/')
        return fail("没有可重新启动的程序路径");

    // pkexec refuses a caller whose parent is gone, and this process exits
    // right after asking: a shell stays as pkexec's parent. The shell only
    // runs its positional parameters, so no argument is ever interpreted.
    // pkexec is asked for the program itself, so what polkit grants (the
    // program's own action, which keeps the display) is this program and
    // nothing else.
    std::vector<std::string> argv = elevated_start_command(sh, pkexec, program, args, refused_flag);

    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: closing this program's terminal or group leaves it be.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, sh.c_str(), &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return fail(std::string("启动 pkexec 失败: ") + std::strerror(rc));
    return true;
}

}  // namespace brinova::platform
