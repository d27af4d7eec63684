#include "platform/system_proxy.h"

#include "platform/linux/desktop_session.h"
#include "platform/linux/proxy_servers.h"
#include "platform/process.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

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

class GsettingsStore : public SystemProxyStore {
public:
    explicit GsettingsStore(SessionCommand command) : _command(std::move(command)) {}

    bool run(const std::vector<std::string>& args, std::string* out, std::string* error)
    {
        const auto r = _command.run(args, std::chrono::seconds(5));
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

    bool get(const std::string& schema, const std::string& key, std::string* value, std::string* error)
    {
        return run({"get", schema, key}, value, error);
    }

    bool set(const std::string& schema, const std::string& key, const std::string& value, std::string* error)
    {
        return run({"set", schema, key, value}, nullptr, error);
    }

    std::optional<SystemProxyValues> read(std::string* error) override
    {
        std::string mode;
        if (!get("org.gnome.system.proxy", "mode", &mode, error))
            return std::nullopt;
        SystemProxyValues v;
        v.enabled = unquote(mode) == "manual";
        proxy_servers::Endpoints endpoints;
        for (size_t k = 0; k < proxy_servers::kKinds.size(); ++k) {
            const std::string schema = std::string("org.gnome.system.proxy.") + proxy_servers::kKinds[k];
            std::string host, port;
            if (!get(schema, "host", &host, error) || !get(schema, "port", &port, error))
                return std::nullopt;
            endpoints[k] = {unquote(host), unquote(port)};
        }
        v.server = proxy_servers::format(endpoints);
        return v;
    }

    bool write(const SystemProxyValues& values, std::string* error) override
    {
        // Kinds left out of the server text are cleared.
        const auto endpoints = proxy_servers::parse(values.server, error);
        if (!endpoints)
            return false;
        for (size_t k = 0; k < proxy_servers::kKinds.size(); ++k) {
            const std::string schema = std::string("org.gnome.system.proxy.") + proxy_servers::kKinds[k];
            if (!set(schema, "host", gvariant_string((*endpoints)[k].host), error) ||
                !set(schema, "port", (*endpoints)[k].port, error))
                return false;
        }
        return set("org.gnome.system.proxy", "mode", values.enabled ? "'manual'" : "'none'", error);
    }

private:
    SessionCommand _command;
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
    for (const char* var : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION"}) {
        if (const char* v = std::getenv(var); v && *v)
            out += lower(v) + ":";
    }
    return out;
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
    SessionCommand command(tool, user, std::move(env));
    if (!command.run({"list-keys", "org.gnome.system.proxy"}, std::chrono::seconds(5)).ok()) {
        if (why_none)
            *why_none = "the GNOME proxy settings (org.gnome.system.proxy) are not installed";
        return nullptr;
    }
    return std::make_unique<GsettingsStore>(std::move(command));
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
    std::error_code ec;
    if (desktop.empty() && std::filesystem::is_regular_file(kioslaverc, ec))
        return kde_proxy_store(kioslaverc, *user, std::move(env));
    if (why_none)
        *why_none = "no desktop proxy setting was found for user " + user->name + " (GNOME: " + gnome_why +
                    "; KDE Plasma: no " + kioslaverc.string() + ")";
    return nullptr;
}

}  // namespace brinova::platform
