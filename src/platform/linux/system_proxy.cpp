#include "platform/system_proxy.h"

#include "platform/linux/desktop_session.h"
#include "platform/linux/entry_proxy_store.h"
#include "platform/linux/proxy_servers.h"
#include "platform/linux/user_files.h"
#include "platform/process.h"
#include "platform/process_environment.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>

namespace brinova::platform {

namespace {

// A GVariant string literal: single quotes, with \ and ' escaped.
std::string gvariant_string(const std::string& s)
{
    std::string out = "'";
    for (const char c : s) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out + "'";
}

// The text inside a printed GVariant string ('x' or "x"), unescaped.
std::string unquote(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
        std::string out;
        for (size_t i = 1; i + 1 < s.size(); ++i) {
            if (s[i] == '\\' && i + 2 < s.size())
                ++i;
            out += s[i];
        }
        return out;
    }
    return s;
}

// The entries a snapshot holds, as "schema key"; the mode comes last, so a
// restore switches the mode only once the rest is in place.
const std::vector<std::string>& gnome_snapshot_keys()
{
    static const std::vector<std::string> keys = {
        "org.gnome.system.proxy autoconfig-url", "org.gnome.system.proxy ignore-hosts",
        "org.gnome.system.proxy.http host",      "org.gnome.system.proxy.http port",
        "org.gnome.system.proxy.https host",     "org.gnome.system.proxy.https port",
        "org.gnome.system.proxy.socks host",     "org.gnome.system.proxy.socks port",
        "org.gnome.system.proxy mode",
    };
    return keys;
}

class GsettingsStore : public EntryProxyStore {
public:
    // `defaults` runs the same tool over an empty in-memory store: what it
    // lists are the schemas' defaults.
    GsettingsStore(SessionCommand command, SessionCommand defaults)
        : _command(std::move(command)),
          _defaults(std::move(defaults))
    {
    }

    std::string kind() const override { return "gnome"; }

private:
    static bool run(const SessionCommand& command, const std::vector<std::string>& args, std::string* out,
                    std::string* error)
    {
        const auto r = command.run(args, std::chrono::seconds(5));
        if (!r.ok()) {
            if (error)
                *error = "gsettings " + args[0] + " failed: " +
                         (r.error.empty() ? (r.timed_out ? std::string("timed out") : r.err) : r.error);
            return false;
        }
        if (out)
            *out = r.out;
        return true;
    }

    static std::optional<Entries> listing(const SessionCommand& command, std::string* error)
    {
        std::string out;
        if (!run(command, {"list-recursively", "org.gnome.system.proxy"}, &out, error))
            return std::nullopt;
        Entries values;
        size_t pos = 0;
        while (pos < out.size()) {
            const size_t end = std::min(out.find('\n', pos), out.size());
            const std::string line = out.substr(pos, end - pos);
            pos = end + 1;
            const size_t first = line.find(' ');
            const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
            if (second != std::string::npos)
                values[line.substr(0, second)] = line.substr(second + 1);
        }
        return values;
    }

    // Every key of the proxy schemas, "schema key" -> its printed value, in one call.
    std::optional<Entries> entries(std::string* error) override { return listing(_command, error); }

    // gsettings prints a key the user never set with its default: only keys
    // whose value differs from the default count as set. Without the defaults
    // every key counts as set, as the store printed it.
    std::optional<Entries> set_entries(std::string* error) override
    {
        auto now = entries(error);
        if (!now)
            return std::nullopt;
        if (const auto defaults = listing(_defaults, nullptr)) {
            std::erase_if(*now, [&](const auto& entry) {
                const auto d = defaults->find(entry.first);
                return d != defaults->end() && d->second == entry.second;
            });
        }
        return now;
    }

    // Each change is one "gsettings set" of a "schema key" to a printed value;
    // a key without a value is reset (one the schema does not have is left).
    bool apply(const Changes& changes, std::string* error) override
    {
        std::optional<Entries> known;
        for (const auto& [key, value] : changes) {
            const size_t space = key.find(' ');
            const std::string schema = key.substr(0, space);
            const std::string name = key.substr(space + 1);
            if (value) {
                if (!run(_command, {"set", schema, name, *value}, nullptr, error))
                    return false;
                continue;
            }
            if (!known && !(known = entries(error)))
                return false;
            if (known->contains(key) && !run(_command, {"reset", schema, name}, nullptr, error))
                return false;
        }
        return true;
    }

    const std::vector<std::string>& snapshot_keys() const override { return gnome_snapshot_keys(); }

    static std::string text_of(const Entries& entries, const std::string& key)
    {
        const auto it = entries.find(key);
        return it == entries.end() ? std::string() : unquote(it->second);
    }

    bool enabled_in(const Entries& entries) const override
    {
        return text_of(entries, "org.gnome.system.proxy mode") == "manual";
    }

    proxy_servers::Endpoint endpoint_in(const Entries& entries, std::size_t kind) const override
    {
        const std::string schema = std::string("org.gnome.system.proxy.") + proxy_servers::kKinds[kind];
        return {text_of(entries, schema + " host"), text_of(entries, schema + " port")};
    }

    Changes changes_for(bool enabled, const proxy_servers::Endpoints& endpoints) const override
    {
        Changes changes;
        for (size_t k = 0; k < proxy_servers::kKinds.size(); ++k) {
            const std::string schema = std::string("org.gnome.system.proxy.") + proxy_servers::kKinds[k];
            changes.emplace_back(schema + " host", gvariant_string(endpoints[k].host));
            changes.emplace_back(schema + " port", endpoints[k].port);
        }
        changes.emplace_back("org.gnome.system.proxy mode", enabled ? "'manual'" : "'none'");
        return changes;
    }

    // Only keys of the proxy schemas, with a value the store printed itself or none.
    bool restorable(const std::string& key, const std::optional<std::string>&) const override
    {
        return key.find(' ') != std::string::npos && key.rfind("org.gnome.system.proxy", 0) == 0;
    }

    SessionCommand _command;
    SessionCommand _defaults;
};

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// What the session says it is, from the variables desktops set; "" when unknown
// (sudo usually clears them).
std::string session_desktop_name()
{
    std::string out;
    for (const char* var : DESKTOP_VARIABLES) {
        if (const char* v = std::getenv(var); v && *v)
            out += lower(v) + ":";
    }
    // A secure-mode start dropped them from the environment and kept them here.
    return out.empty() ? lower(caller_desktop_names()) : out;
}

bool has_variable(const std::vector<std::pair<std::string, std::string>>& env, const std::string& name)
{
    return std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
}

}  // namespace

std::unique_ptr<SystemProxyStore> gsettings_proxy_store(const DesktopUser& user,
                                                        std::vector<std::pair<std::string, std::string>> env,
                                                        std::string* why_none)
{
    const std::string tool = find_system_tool("gsettings");
    if (tool.empty()) {
        if (why_none)
            *why_none = "gsettings is not installed";
        return nullptr;
    }
    // Without the user's session bus gsettings falls back to an in-memory store
    // and reports success for a setting nobody will ever see.
    if (!has_variable(env, "GSETTINGS_BACKEND") && !add_session_bus(user, env, why_none))
        return nullptr;
    EnvOverrides memory = env;
    std::erase_if(memory, [](const auto& kv) { return kv.first == "GSETTINGS_BACKEND"; });
    memory.emplace_back("GSETTINGS_BACKEND", "memory");
    SessionCommand command(tool, user, std::move(env));
    if (!command.run({"list-keys", "org.gnome.system.proxy"}, std::chrono::seconds(5)).ok()) {
        if (why_none)
            *why_none = "the GNOME proxy settings (org.gnome.system.proxy) are not installed";
        return nullptr;
    }
    return std::make_unique<GsettingsStore>(std::move(command), SessionCommand(tool, user, std::move(memory)));
}

std::unique_ptr<SystemProxyStore> desktop_proxy_store(std::vector<std::pair<std::string, std::string>> env,
                                                      std::string* why_none)
{
    std::string error;
    const auto user = desktop_user(&error);
    if (!user) {
        if (why_none)
            *why_none = error;
        return nullptr;
    }
    const std::filesystem::path kioslaverc = user_config_folder(*user, env) / "kioslaverc";
    const std::string desktop = session_desktop_name();
    const bool plasma = desktop.find("kde") != std::string::npos || desktop.find("plasma") != std::string::npos;
    if (plasma)
        return kde_proxy_store(kioslaverc, *user, std::move(env));

    std::string gnome_why;
    if (auto gnome = gsettings_proxy_store(*user, env, &gnome_why))
        return gnome;
    // An unknown session (sudo clears the variables) that has Plasma's setting file.
    // Looked at as that user: a link they planted must not steer root's choice.
    if (desktop.empty() && user_has_regular_file(*user, kioslaverc))
        return kde_proxy_store(kioslaverc, *user, std::move(env));
    if (why_none)
        *why_none = "no desktop proxy setting was found for user " + user->name + " (GNOME: " + gnome_why +
                    "; KDE Plasma: no " + kioslaverc.string() + ")";
    return nullptr;
}

}  // namespace brinova::platform
