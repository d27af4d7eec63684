#pragma once

#include <filesystem>
#include <string>

namespace brinova::platform {

// Start at logon through the desktop's autostart folder: an entry file
// "<name>.desktop" in $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).
// Run as root for the desktop's user (sudo, pkexec), it is that user's folder,
// ~/.config/autostart in their home, and the entry is written, read and
// removed as them, never as root.

// The folder that holds the entries; throws std::runtime_error when the user's
// home folder (or the desktop's user) cannot be found.
std::filesystem::path autostart_folder();

// The command line for running `program` with `argument`, quoted as entry
// files require (the path always in double quotes).
std::string autostart_command(const std::filesystem::path& program, const std::string& argument);

// Creates or replaces the entry `name` running `command`; false with `*error` set on failure.
bool write_autostart_entry(const std::string& name, const std::string& command, std::string* error);

enum class RemoveResult { removed, absent, failed };
// Deletes the entry `name`.
RemoveResult remove_autostart_entry(const std::string& name, std::string* error);

// Whether the entry `name` exists and is not switched off (Hidden=true).
bool autostart_entry_exists(const std::string& name);

}  // namespace brinova::platform
