#pragma once

#include "platform/process.h"
#include "platform/system_proxy.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brinova::platform {

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// The user's settings folder: XDG_CONFIG_HOME from `env` or (for ourselves) our
// environment when absolute, else ~/.config.
std::filesystem::path user_config_folder(const DesktopUser& user, const EnvOverrides& env);

// Makes sure the tools we run for `user` reach that user's session bus: adds its
// address (and runtime folder) to `env` unless one is given. False (and `*why`)
// when the user has no session bus to reach.
bool add_session_bus(const DesktopUser& user, EnvOverrides& env, std::string* why);

// Runs one tool as the desktop's user: directly for ourselves, through runuser
// when we are root acting for another user.
class SessionCommand {
public:
    SessionCommand(std::string tool, DesktopUser user, EnvOverrides env)
        : _tool(std::move(tool)), _user(std::move(user)), _env(std::move(env)) {}

    ProcessResult run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const;

private:
    std::string _tool;
    DesktopUser _user;
    EnvOverrides _env;
};

}  // namespace brinova::platform
