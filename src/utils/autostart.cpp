#include "utils/autostart.h"

#include "platform/autostart.h"
#include "platform/self_path.h"
#include "utils/log.h"
#include "utils/text_util.h"

#include <stdexcept>

namespace brinova {

namespace {

const Logger& logger()
{
    static const Logger log("utils.autostart");
    return log;
}

}  // namespace

std::string get_executable_path()
{
    // The running executable itself, not the first command-line word: start-up
    // has already changed the working folder, so a relative argv[0] would name
    // a file that does not exist.
    const auto path = platform::current_executable_path();
    if (path.empty())
        throw std::runtime_error("cannot find the running program's path");
    return path.string();
}

std::string build_run_command()
{
    return platform::autostart_command(get_executable_path(), SILENT_FLAG);
}

bool enable_autostart()
{
    const std::string command = build_run_command();
    platform::autostart_folder();  // throws when there is no home folder
    std::string error;
    if (!platform::write_autostart_entry(TASK_NAME, command, &error)) {
        logger().warning("Failed to enable autostart task: " + strip_whitespace(error));
        return false;
    }
    logger().info("Autostart task enabled: " + command);
    return true;
}

bool disable_autostart()
{
    platform::autostart_folder();
    std::string error;
    switch (platform::remove_autostart_entry(TASK_NAME, &error)) {
    case platform::RemoveResult::removed:
        logger().info("Autostart task disabled");
        return true;
    case platform::RemoveResult::absent:
        logger().info("Autostart task was already absent");
        return true;
    case platform::RemoveResult::failed:
        break;
    }
    logger().warning("Failed to disable autostart task: " + strip_whitespace(error));
    return false;
}

bool is_autostart_enabled()
{
    platform::autostart_folder();
    return platform::autostart_entry_exists(TASK_NAME);
}

bool set_autostart(bool enabled)
{
    return enabled ? enable_autostart() : disable_autostart();
}

}  // namespace brinova
