#include "platform/linux/desktop_session.h"
#include "platform/linux/proxy_servers.h"
#include "platform/linux/user_files.h"
#include "platform/system_proxy.h"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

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

// The entries of the group a snapshot holds: everything a switch changes or
// that decides what a restore gives back, the automatic configuration's script
// and the exceptions included.
constexpr const char* kSnapshotKeys[] = {"ProxyType",  "httpProxy",           "httpsProxy",      "socksProxy",
                                         "ftpProxy",   "NoProxyFor",          "ReversedException",
                                         "Proxy Config Script"};

// Settings files larger than this are nobody's kioslaverc.
constexpr std::size_t kMaxFileBytes = 1U << 20U;

struct Group {
    size_t header = 0;  // index of the "[Proxy Settings]" line
    size_t end = 0;     // one past its last line
};

std::optional<Group> find_group(const std::vector<std::string>& lines)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (trim(lines[i]) != kGroup)
            continue;
        Group g{i, i + 1};
        while (g.end < lines.size() && trim(lines[g.end]).rfind('[', 0) != 0)
            ++g.end;
        return g;
    }
    return std::nullopt;
}

class KdeProxyStore : public SystemProxyStore {
public:
    KdeProxyStore(std::filesystem::path file, DesktopUser user, EnvOverrides env)
        : _file(std::move(file)), _user(std::move(user)), _env(std::move(env)) {}

    std::string kind() const override { return "kde"; }

    std::optional<SystemProxyValues> read(std::string* error) override
    {
        const auto lines = load(error);
        if (!lines)
            return std::nullopt;
        std::map<std::string, std::string> values;
        if (const auto group = find_group(*lines)) {
            for (size_t i = group->header + 1; i < group->end; ++i) {
                const std::string& line = (*lines)[i];
                if (!entry_key(line).empty())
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
        std::map<std::string, std::optional<std::string>> wanted = {
            {"ProxyType", std::string("ProxyType=") + (values.enabled ? "1" : "0")}};
        for (size_t k = 0; k < proxy_servers::kKinds.size(); ++k) {
            const auto& e = (*endpoints)[k];
            wanted[kKeys[k].first] =
                std::string(kKeys[k].first) + "=" + (e.host.empty() ? "" : kKeys[k].second + e.host + " " + e.port);
        }
        return replace_entries(wanted, error);
    }

    std::optional<SystemProxySnapshot> snapshot(std::string* error) override
    {
        const auto lines = load(error);
        if (!lines)
            return std::nullopt;
        SystemProxySnapshot snap{kind(), {}};
        const auto group = find_group(*lines);
        for (const char* key : kSnapshotKeys) {
            std::optional<std::string> line;
            for (size_t i = group ? group->header + 1 : 0; group && i < group->end; ++i) {
                if (entry_key((*lines)[i]) == key)
                    line = (*lines)[i];
            }
            snap.entries.emplace_back(key, line);
        }
        return snap;
    }

    bool restore(const SystemProxySnapshot& snap, std::string* error) override
    {
        if (snap.store != kind()) {
            if (error)
                *error = "the recorded proxy setting belongs to another desktop (" + snap.store + ")";
            return false;
        }
        std::map<std::string, std::optional<std::string>> wanted;
        for (const auto& [key, line] : snap.entries) {
            // Only an entry line of that same key goes back in.
            if (line && (entry_key(*line) != key || line->find('\n') != std::string::npos))
                continue;
            wanted[key] = line;
        }
        return replace_entries(wanted, error);
    }

private:
    // The file's lines; empty when there is no file. nullopt (and `*error`) when
    // it cannot be read, and then nothing may be written over it either.
    std::optional<std::vector<std::string>> load(std::string* error)
    {
        const UserFileRead r = read_user_file(_user, _file, kMaxFileBytes);
        if (r.ok)
            return split_lines(r.data);
        if (r.missing)
            return std::vector<std::string>{};
        if (error)
            *error = r.error;
        return std::nullopt;
    }

    // Gives each key of `wanted` its line (nullopt: no line) inside the group,
    // in place where the key stands; new lines go at the group's end. Every
    // other line of the file stays as it was.
    bool replace_entries(std::map<std::string, std::optional<std::string>> wanted, std::string* error)
    {
        auto loaded = load(error);
        if (!loaded)
            return false;
        std::vector<std::string> lines = std::move(*loaded);
        auto group = find_group(lines);
        const bool any_line = std::any_of(wanted.begin(), wanted.end(), [](const auto& kv) { return kv.second.has_value(); });
        if (!group && !any_line)
            return true;  // nothing there and nothing to add
        if (!group) {
            if (!lines.empty() && !trim(lines.back()).empty())
                lines.emplace_back();
            lines.emplace_back(kGroup);
            group = Group{lines.size() - 1, lines.size()};
        }
        std::vector<std::string> body;
        for (size_t i = group->header + 1; i < group->end; ++i) {
            const auto it = wanted.find(entry_key(lines[i]));
            if (it == wanted.end()) {
                body.push_back(lines[i]);
                continue;
            }
            if (it->second)
                body.push_back(*it->second);
            wanted.erase(it);
        }
        size_t insert_at = body.size();
        while (insert_at > 0 && trim(body[insert_at - 1]).empty())
            --insert_at;
        for (const auto& [key, line] : wanted) {
            if (line)
                body.insert(body.begin() + long(insert_at++), *line);
        }
        std::vector<std::string> out_lines(lines.begin(), lines.begin() + long(group->header) + 1);
        // A group left with no entries goes, with the blank line that set it apart.
        if (std::all_of(body.begin(), body.end(), [](const std::string& l) { return trim(l).empty(); })) {
            out_lines.pop_back();
            if (!out_lines.empty() && trim(out_lines.back()).empty())
                out_lines.pop_back();
            body.clear();
        }
        out_lines.insert(out_lines.end(), body.begin(), body.end());
        out_lines.insert(out_lines.end(), lines.begin() + long(group->end), lines.end());

        std::string out;
        for (const auto& l : out_lines)
            out += l + "\n";
        if (!write_user_file(_user, _file, out, error))
            return false;
        notify_running_programs();
        return true;
    }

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
