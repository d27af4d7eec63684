#include "platform/atomic_file.h"
#include "platform/linux/desktop_session.h"
#include "platform/linux/proxy_servers.h"
#include "platform/system_proxy.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <unistd.h>

namespace brinova::platform {

namespace {

constexpr const char* kGroup = "[Proxy Settings]";
// Per kind (proxy_servers::kKinds order): the key and the scheme Plasma writes.
constexpr std::pair<const char*, const char*> kKeys[] = {
    {"httpProxy", "http://"}, {"httpsProxy", "http://"}, {"socksProxy", "socks://"}};

std::string trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The key of an entry line ("key=value", "key[$e]=value"), "" for other lines.
std::string entry_key(const std::string& line)
{
    const size_t eq = line.find('=');
    if (eq == std::string::npos || trim(line).rfind('#', 0) == 0)
        return {};
    std::string key = trim(line.substr(0, eq));
    if (const size_t bracket = key.find('['); bracket != std::string::npos)
        key.resize(bracket);
    return key;
}

// "http://host port" or "host:port" (Plasma has written both) into host and port.
proxy_servers::Endpoint parse_entry(std::string value)
{
    value = trim(value);
    if (const size_t scheme = value.find("://"); scheme != std::string::npos)
        value = value.substr(scheme + 3);
    proxy_servers::Endpoint e;
    size_t sep = value.rfind(' ');
    if (sep == std::string::npos)
        sep = value.rfind(':');
    e.host = trim(value.substr(0, sep));
    e.port = sep == std::string::npos ? "0" : trim(value.substr(sep + 1));
    if (e.host.empty())
        e.port = "0";
    return e;
}

class KdeProxyStore : public SystemProxyStore {
public:
    KdeProxyStore(std::filesystem::path file, DesktopUser user, EnvOverrides env)
        : _file(std::move(file)), _user(std::move(user)), _env(std::move(env)) {}

    std::optional<SystemProxyValues> read(std::string* error) override
    {
        std::map<std::string, std::string> values;
        std::error_code ec;
        if (std::filesystem::exists(_file, ec)) {
            const auto text = read_whole_file(_file, error);
            if (!text)
                return std::nullopt;
            bool in_group = false;
            for (const auto& line : split_lines(*text)) {
                const std::string t = trim(line);
                if (!t.empty() && t.front() == '[') {
                    in_group = t == kGroup;
                    continue;
                }
                if (in_group && !entry_key(line).empty())
                    values[entry_key(line)] = trim(line.substr(line.find('=') + 1));
            }
        }
        SystemProxyValues v;
        v.enabled = values["ProxyType"] == "1";
        proxy_servers::Endpoints endpoints;
        for (size_t k = 0; k < proxy_servers::kKinds.size(); ++k)
            endpoints[k] = parse_entry(values[kKeys[k].first]);
        v.server = proxy_servers::format(endpoints);
        return v;
    }

    bool write(const SystemProxyValues& values, std::string* error) override
    {
        const auto endpoints = proxy_servers::parse(values.server, error);
        if (!endpoints)
            return false;
        std::map<std::string, std::string> wanted = {{"ProxyType", values.enabled ? "1" : "0"}};
        for (size_t k = 0; k < proxy_servers::kKinds.size(); ++k) {
            const auto& e = (*endpoints)[k];
            wanted[kKeys[k].first] = e.host.empty() ? "" : kKeys[k].second + e.host + " " + e.port;
        }

        std::string text;
        std::error_code ec;
        if (std::filesystem::exists(_file, ec)) {
            const auto old = read_whole_file(_file, error);
            if (!old)
                return false;
            text = *old;
        }
        std::vector<std::string> lines = split_lines(text);
        // Replace the group's entries in place; what the group lacks goes at its end.
        auto group = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return trim(l) == kGroup; });
        if (group == lines.end()) {
            if (!lines.empty() && !trim(lines.back()).empty())
                lines.emplace_back();
            lines.emplace_back(kGroup);
            group = lines.end() - 1;
        }
        size_t end = size_t(group - lines.begin()) + 1;
        while (end < lines.size() && trim(lines[end]).rfind('[', 0) != 0)
            ++end;
        for (size_t i = size_t(group - lines.begin()) + 1; i < end; ++i) {
            const auto it = wanted.find(entry_key(lines[i]));
            if (it != wanted.end()) {
                lines[i] = it->first + "=" + it->second;
                wanted.erase(it);
            }
        }
        size_t insert_at = end;
        while (insert_at > size_t(group - lines.begin()) + 1 && trim(lines[insert_at - 1]).empty())
            --insert_at;
        for (const auto& [key, value] : wanted)
            lines.insert(lines.begin() + long(insert_at++), key + "=" + value);

        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        std::filesystem::create_directories(_file.parent_path(), ec);
        if (_user.is_other_user)
            (void)::lchown(_file.parent_path().c_str(), _user.uid, _user.gid);
        if (!write_file_atomically(_file, out, error))
            return false;
        // Written by root for the desktop's user: the file stays theirs.
        if (_user.is_other_user && ::lchown(_file.c_str(), _user.uid, _user.gid) != 0) {
            if (error)
                *error = "cannot give " + _file.string() + " back to user " + _user.name;
            return false;
        }
        notify_running_programs();
        return true;
    }

private:
    // Running KDE programs reread their proxy setting on this signal; without a
    // session bus they pick it up when they next start.
    void notify_running_programs()
    {
        const std::string tool = find_system_tool("dbus-send");
        EnvOverrides env = _env;
        if (tool.empty() || !add_session_bus(_user, env, nullptr))
            return;
        SessionCommand(tool, _user, std::move(env))
            .run({"--session", "--type=signal", "/KIO/Scheduler",
                  "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"},
                 std::chrono::seconds(3));
    }

    std::filesystem::path _file;
    DesktopUser _user;
    EnvOverrides _env;
};

}  // namespace

std::unique_ptr<SystemProxyStore> kde_proxy_store(const std::filesystem::path& kioslaverc, const DesktopUser& user,
                                                  std::vector<std::pair<std::string, std::string>> env)
{
    return std::make_unique<KdeProxyStore>(kioslaverc, user, std::move(env));
}

}  // namespace brinova::platform
