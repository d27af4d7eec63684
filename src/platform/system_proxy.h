#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brinova::platform {

// The desktop's proxy setting, in the two values the program deals in: whether
// a manual proxy is on, and its servers as "http=H:P;https=H:P;socks=H:P"
// (only the kinds that are set, in that order).
struct SystemProxyValues {
    bool enabled = false;
    std::string server;

    bool operator==(const SystemProxyValues&) const = default;
};

class SystemProxyStore {
public:
    virtual ~SystemProxyStore() = default;
    // The current setting; nullopt (and `*error`) when it cannot be read.
    virtual std::optional<SystemProxyValues> read(std::string* error) = 0;
    // Replaces the setting; false (and `*error`) when it cannot be written.
    virtual bool write(const SystemProxyValues& values, std::string* error) = 0;
};

// The desktop's own store (GNOME's org.gnome.system.proxy through gsettings),
// or nullptr when this system has no proxy setting we can change. `env` is added
// to the environment of the tool it runs; tests point it at a private store.
std::unique_ptr<SystemProxyStore> desktop_proxy_store(
    std::vector<std::pair<std::string, std::string>> env = {});

}  // namespace brinova::platform
