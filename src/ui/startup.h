#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>

namespace brinova {

inline constexpr const char* DEFAULT_APP_VERSION = "2.1.1";
// The desktop identity of the program; its desktop entry carries this name.
inline constexpr const char* APP_USER_MODEL_ID = "tevrandel.brinova.accelerator.v2";

// The program's folder (the executable's), made the working directory.
// Returned also when the change fails.
std::filesystem::path normalize_working_directory();

// The version in "brinova-version.txt" of `runtime_dir`: trimmed, every leading
// "v"/"V" removed; DEFAULT_APP_VERSION when the file is missing, unreadable,
// blank or not plain ASCII.
QString get_application_version(const std::filesystem::path& runtime_dir);

// Gives the program its desktop identity (the desktop file name), so the
// desktop groups its windows under its own entry. Never fails.
void register_windows_app_id();

// Whether the process has the rights it needs; prints one line either way.
bool check_admin_privileges();

// The file in which QSettings keeps the interface settings (organisation
// "Tevrandel", application "Brinova"), found without opening it.
std::filesystem::path ui_settings_file();

// Whether "--silent" stands among the arguments after the program's name.
bool has_silent_flag(const QStringList& arguments);

// The command line as the program was given it, for reading its own flags
// ("--silent", "--rights-refused"); Qt may not have seen it.
QStringList program_arguments(int argc, char** argv);

// The whole start-up sequence and the event loop; returns the exit code.
int run_program(int argc, char** argv);

}  // namespace brinova
