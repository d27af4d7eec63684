#pragma once

#include <string>

namespace brinova {

// Start at user logon, silently in the tray, through one entry of the desktop's
// autostart folder. The state is always read from that folder, so it stays right
// whichever side changed it.
inline constexpr const char* TASK_NAME = "BrinovaAutoStart";
inline constexpr const char* SILENT_FLAG = "--silent";

// The resolved path of the running executable.
std::string get_executable_path();

// The command the entry runs: the quoted program path, a blank and --silent.
std::string build_run_command();

// True when the entry now exists with the current command.
bool enable_autostart();

// True when the entry is gone, or was never there.
bool disable_autostart();

// True when the entry exists. Throws when the autostart folder cannot be found.
bool is_autostart_enabled();

// enable_autostart() or disable_autostart(), as asked.
bool set_autostart(bool enabled);

}  // namespace brinova
