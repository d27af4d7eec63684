#pragma once

#include "platform/linux/proxy_servers.h"
#include "platform/system_proxy.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brinova::platform {

// The shape both desktop stores share: one look at the store gives every
// entry, keyed and valued in the store's own form; the switch's values and a
// snapshot are read from it, and a write or a restore is one list of changes.
// A store says how its entries are read, what a change is and how it is made.
class EntryProxyStore : public SystemProxyStore {
public:
    std::optional<SystemProxyValues> read(std::string* error) final;
    bool write(const SystemProxyValues& values, std::string* error) final;
    std::optional<SystemProxySnapshot> snapshot(std::string* error) final;
    bool restore(const SystemProxySnapshot& snapshot, std::string* error) final;

protected:
    using Entries = std::map<std::string, std::string>;
    // Each key's new value in order; nullopt: the entry goes.
    using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

    // Every entry the store holds now; nullopt (and `*error`) when it cannot
    // be read, and then nothing may be written over it either.
    virtual std::optional<Entries> entries(std::string* error) = 0;
    // The entries a snapshot records as set; a key left out is recorded as
    // having no value, and a restore takes its value away again.
    virtual std::optional<Entries> set_entries(std::string* error) { return entries(error); }
    // Makes the changes; false (and `*error`) at the first that fails.
    virtual bool apply(const Changes& changes, std::string* error) = 0;
    // The keys a snapshot holds, in the order a restore gives them back.
    virtual const std::vector<std::string>& snapshot_keys() const = 0;
    // What the entries say: a manual proxy on, and the server of each kind.
    virtual bool enabled_in(const Entries& entries) const = 0;
    virtual proxy_servers::Endpoint endpoint_in(const Entries& entries, std::size_t kind) const = 0;
    // The changes that switch a manual proxy on or off with these servers.
    virtual Changes changes_for(bool enabled, const proxy_servers::Endpoints& endpoints) const = 0;
    // Whether a snapshot's entry may go back into the store as recorded.
    virtual bool restorable(const std::string& key, const std::optional<std::string>& value) const = 0;
};

}  // namespace brinova::platform
