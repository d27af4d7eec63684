#include "platform/system_proxy.h"

#include "platform/process.h"

#include <array>
#include <chrono>

namespace brinova::platform {

namespace {

constexpr std::array<const char*, 3> kKinds = {"http", "https", "socks"};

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
    GsettingsStore(std::string tool, std::vector<std::pair<std::string, std::string>> env)
        : _tool(std::move(tool)), _env(std::move(env)) {}

    bool run(const std::vector<std::string>& args, std::string* out, std::string* error)
    {
        ProcessOptions opts;
        opts.timeout = std::chrono::seconds(5);
        opts.env_overrides = _env;
        const auto r = run_process(_tool, args, opts);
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
        for (const char* kind : kKinds) {
            const std::string schema = std::string("org.gnome.system.proxy.") + kind;
            std::string host, port;
            if (!get(schema, "host", &host, error) || !get(schema, "port", &port, error))
                return std::nullopt;
            host = unquote(host);
            port = unquote(port);
            if (host.empty())
                continue;
            if (!v.server.empty())
                v.server += ";";
            v.server += std::string(kind) + "=" + host + ":" + port;
        }
        return v;
    }

    bool write(const SystemProxyValues& values, std::string* error) override
    {
        // Parse "kind=host:port;..."; kinds left out are cleared.
        for (const char* kind : kKinds) {
            std::string host, port = "0";
            const std::string prefix = std::string(kind) + "=";
            size_t pos = 0;
            while (pos <= values.server.size()) {
                const size_t end = std::min(values.server.find(';', pos), values.server.size());
                const std::string part = values.server.substr(pos, end - pos);
                if (part.compare(0, prefix.size(), prefix) == 0) {
                    const std::string addr = part.substr(prefix.size());
                    const size_t colon = addr.rfind(':');
                    host = addr.substr(0, colon);
                    port = colon == std::string::npos ? "0" : addr.substr(colon + 1);
                }
                pos = end + 1;
            }
            if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) {
                if (error)
                    *error = "invalid proxy port in " + values.server;
                return false;
            }
            const std::string schema = std::string("org.gnome.system.proxy.") + kind;
            if (!set(schema, "host", gvariant_string(host), error) || !set(schema, "port", port, error))
                return false;
        }
        return set("org.gnome.system.proxy", "mode", values.enabled ? "'manual'" : "'none'", error);
    }

private:
    std::string _tool;
    std::vector<std::pair<std::string, std::string>> _env;
};

}  // namespace

std::unique_ptr<SystemProxyStore> desktop_proxy_store(std::vector<std::pair<std::string, std::string>> env)
{
    const std::string tool = find_system_tool("gsettings");
    if (tool.empty())
        return nullptr;
    ProcessOptions opts;
    opts.timeout = std::chrono::seconds(5);
    opts.env_overrides = env;
    if (!run_process(tool, {"list-keys", "org.gnome.system.proxy"}, opts).ok())
        return nullptr;
    return std::make_unique<GsettingsStore>(tool, std::move(env));
}

}  // namespace brinova::platform
