#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brinova::platform {

// Whether the kernel started this process in secure mode: it gained rights at
// start that whoever started it need not have (a binary with file
// capabilities, or set-id bits). Its environment then came from that caller.
bool running_in_secure_mode();

// Whether the process holds rights its environment must not steer: it runs as
// root, or in secure mode.
bool running_privileged();

// Variables a secure-mode process keeps from its caller: the desktop's display,
// session bus and runtime folder, the locale, and a platform plugin name.
const std::vector<std::string>& kept_environment_variables();

// Whether a secure-mode process keeps `value` as its session bus address: one
// "unix:path=" or "unix:abstract=" address (a ",guid=" may follow), no list.
bool accepted_bus_address(std::string_view value);

// The variables that name the desktop, which a secure-mode process drops.
inline constexpr const char* DESKTOP_VARIABLES[] = {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION"};

// Their values as the caller gave them, each followed by ':', in secure mode
// (empty otherwise): what the desktop is, for choices that load nothing.
const std::string& caller_desktop_names();

// The fixed PATH of a privileged process.
inline constexpr const char* PRIVILEGED_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The platform theme a secure-mode process uses: built into Qt, it loads no
// plugin and no toolkit modules of the user's choosing.
inline constexpr const char* PRIVILEGED_PLATFORM_THEME = "generic";

// Run first in a program, before any library reads the environment. In secure
// mode the environment is rebuilt from kept_environment_variables() only (the
// bus address only when accepted), with
// HOME, USER and LOGNAME from the account database, PATH fixed and Qt's
// platform theme fixed. As root, HOME becomes root's own and the per-user XDG
// folders are dropped, so nothing of root's lands in a folder another user
// named. Does nothing otherwise.
void prepare_privileged_environment();

}  // namespace brinova::platform
