/*
 * Gathers what the sing-box configuration needs and has it written to the data folder.
 * regenerate_singbox_config() takes the channel ports, makes the folder, collects the paths of our
 * own executables and passes all of it with the rules to the generator. Errors raised on the way
 * are turned into text for the caller's callback.
 */
#include "app/tun_config_writer.h"

#include "platform/atomic_file.h"
#include "platform/self_path.h"
#include "platform/user_home.h"
#include "utils/config_manager.h"
#include "utils/singbox_config.h"
#include "utils/text_util.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <exception>

namespace brinova::tun_config {

namespace fs = std::filesystem;

fs::path singbox_config_path(const fs::path& data_dir)
{
    fs::path dir = data_dir;
    if (dir.empty()) {
        std::string error;
        const auto home = platform::user_home_folder(&error);
        if (home.empty())
            throw std::runtime_error("no home folder: " + error);
        dir = home / CONFIG_DIR_NAME;
    }
    if (!platform::create_private_folder(dir))
        fs::create_directories(dir);  // throws the system's reason
    return dir / singbox_config::CONFIG_FILE_NAME;
}

OwnExecutable running_executable()
{
    OwnExecutable own;
    own.executable = platform::current_executable_path();
    // The argument list belongs to the application object; without one the launch path stays empty
    // and is skipped later.
    if (QCoreApplication::instance()) {
        const QStringList args = QCoreApplication::arguments();
        if (!args.isEmpty())
            own.launch_path = args.front().toStdString();
    }
    return own;
}

namespace {

std::string resolved_text(const fs::path& candidate)
{
    try {
        // Links are followed in the part of the path that exists and the rest is only normalised,
        // so a file that does not exist still gives a usable path.
        return fs::weakly_canonical(fs::absolute(candidate)).string();
    } catch (const std::exception&) {
        return strip_whitespace(candidate.string());
    }
}

}  // namespace

std::vector<std::string> app_process_paths(const OwnExecutable& own)
{
    std::vector<fs::path> candidates;
    if (!own.executable.empty())
        candidates.push_back(own.executable);
    if (!strip_whitespace(own.launch_path).empty())
        candidates.emplace_back(own.launch_path);
    // With the executable at /opt/x/app, each name is looked for as /opt/x/name.
    if (!own.executable.empty()) {
        for (const auto name : singbox_config::OWN_PROCESS_NAMES)
            candidates.push_back(own.executable.parent_path() / std::string(name));
    }
    std::vector<std::string> paths;
    for (const auto& candidate : candidates) {
        std::string text = resolved_text(candidate);
        // Compared after resolving, so a launch path that is a link to the executable adds no
        // second entry. The first occurrence keeps its place.
        if (!text.empty() && std::find(paths.begin(), paths.end(), text) == paths.end())
            paths.push_back(std::move(text));
    }
    return paths;
}

bool regenerate_singbox_config(const ordered_json& rules, const std::optional<ChannelPorts>& ports,
                               const std::function<void(const QString& error)>& report_error,
                               const fs::path& data_dir, const OwnExecutable& own)
{
    try {
        singbox_config::BuildOptions options;
        if (ports) {
            // at() throws std::out_of_range for a channel missing from the map, so a partial set
            // of ports never reaches the generator.
            options.ethernet_port = ports->at(std::string(singbox_config::OUTBOUND_ETHERNET));
            options.wifi_port = ports->at(std::string(singbox_config::OUTBOUND_WIFI));
            options.aggregation_port = ports->at(std::string(singbox_config::OUTBOUND_AGGREGATION));
        }
        const fs::path path = singbox_config_path(data_dir);
        ordered_json own_paths = ordered_json::array();
        for (const auto& p : app_process_paths(own))
            own_paths.push_back(p);
        options.app_process_path = std::move(own_paths);
        return singbox_config::generate_config_file(rules, path, options);
    } catch (const std::out_of_range&) {
        // std::out_of_range is itself a std::exception, so this handler must stand before the
        // general one to give its clearer text.
        if (report_error)
            report_error(QStringLiteral("the outbound pool reported no port for every channel"));
    } catch (const std::exception& e) {
        if (report_error)
            report_error(QString::fromUtf8(e.what()));
    }
    return false;
}

}  // namespace brinova::tun_config
