#pragma once

#include <filesystem>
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

// The desktop's whole proxy setting as its store holds it: every entry that
// switching ours on changes or that a switch off must give back (the mode, an
// automatic configuration's address, the servers, the ignore lists), each with
// its value in the store's own form, or nullopt where the store has none.
struct SystemProxySnapshot {
    std::string store;  // the store's kind() it was taken from
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;

    bool operator==(const SystemProxySnapshot&) const = default;
};

class SystemProxyStore {
public:
    virtual ~SystemProxyStore() = default;
    // "gnome" or "kde": which store the setting lives in.
    virtual std::string kind() const = 0;
    // The current setting; nullopt (and `*error`) when it cannot be read.
    virtual std::optional<SystemProxyValues> read(std::string* error) = 0;
    // Replaces the setting; false (and `*error`) when it cannot be written.
    virtual bool write(const SystemProxyValues& values, std::string* error) = 0;
    // The whole current setting; nullopt (and `*error`) when it cannot be read.
    virtual std::optional<SystemProxySnapshot> snapshot(std::string* error) = 0;
    // Gives a snapshot of this store back exactly; false (and `*error`) when
    // it cannot be written or belongs to another store.
    virtual bool restore(const SystemProxySnapshot& snapshot, std::string* error) = 0;
};

// The user whose desktop the proxy setting belongs to: the user who started us
// through sudo when we run as root on their behalf, otherwise ourselves.
struct DesktopUser {
    unsigned uid = 0;
    unsigned gid = 0;
    std::string name;
    std::filesystem::path home;
    bool is_other_user = false;  // we are root acting for `name`
};

// nullopt (and `*error`) when the account cannot be looked up.
std::optional<DesktopUser> desktop_user(std::string* error = nullptr);

// The desktop's own store, or nullptr (and `*why_none`) when this system has no
// proxy setting we can change. KDE Plasma's kioslaverc when the session is
// Plasma's (or it is the only setting there is), else GNOME's
// org.gnome.system.proxy through gsettings. Run as root through sudo or pkexec,
// both reach that user's own settings and session, never root's, and every file
// of theirs is looked at as them. `env` is added to the
// environment of the tools it runs; tests point it at a private store.
std::unique_ptr<SystemProxyStore> desktop_proxy_store(
    std::vector<std::pair<std::string, std::string>> env = {}, std::string* why_none = nullptr);

// GNOME's setting through gsettings, run as `user` (through runuser when that is
// another user than ours). nullptr (and `*why_none`) without gsettings, its proxy
// schema, or a session bus of that user to reach.
std::unique_ptr<SystemProxyStore> gsettings_proxy_store(const DesktopUser& user,
                                                        std::vector<std::pair<std::string, std::string>> env,
                                                        std::string* why_none = nullptr);

// KDE Plasma's setting: the [Proxy Settings] group of `kioslaverc`, written in
// place of the file with every other line kept. The file is read and written as
// `user`, never as root for them. Running KDE programs are told to reload it
// over the user's session bus (best effort).
std::unique_ptr<SystemProxyStore> kde_proxy_store(const std::filesystem::path& kioslaverc,
                                                  const DesktopUser& user,
                                                  std::vector<std::pair<std::string, std::string>> env = {});

}  // namespace brinova::platform
