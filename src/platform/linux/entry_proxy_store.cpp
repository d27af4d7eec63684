/*
 * Carries out reading, writing, recording and restoring a desktop's proxy setting on top of the
 * few operations each store supplies. Reads turn one look at the entries into values or a
 * snapshot; write() and restore() build a complete list of changes first and pass it to apply() in
 * one call.
 */
#include "platform/linux/entry_proxy_store.h"

namespace brinova::platform {

std::optional<SystemProxyValues> EntryProxyStore::read(std::string* error)
{
    const auto now = entries(error);
    if (!now)
        return std::nullopt;
    SystemProxyValues values;
    values.enabled = enabled_in(*now);
    proxy_servers::Endpoints endpoints;
    for (std::size_t k = 0; k < proxy_servers::kKinds.size(); ++k)
        endpoints[k] = endpoint_in(*now, k);
    values.server = proxy_servers::format(endpoints);
    return values;
}

bool EntryProxyStore::write(const SystemProxyValues& values, std::string* error)
{
    // Kinds left out of the server text are cleared.
    const auto endpoints = proxy_servers::parse(values.server, error);
    // Server text that cannot be parsed ends the call before anything in the store is changed.
    if (!endpoints)
        return false;
    return apply(changes_for(values.enabled, *endpoints), error);
}

std::optional<SystemProxySnapshot> EntryProxyStore::snapshot(std::string* error)
{
    const auto now = set_entries(error);
    if (!now)
        return std::nullopt;
    SystemProxySnapshot snap{kind(), {}};
    for (const auto& key : snapshot_keys()) {
        const auto it = now->find(key);
        // A key with no entry is recorded as nullopt, not as an empty string, so that a restore
        // can tell "not set" from "set to nothing".
        snap.entries.emplace_back(key, it == now->end() ? std::nullopt : std::optional<std::string>(it->second));
    }
    return snap;
}

bool EntryProxyStore::restore(const SystemProxySnapshot& snap, std::string* error)
{
    // Keys and values are in one store's own form, so a snapshot from another kind is refused
    // before any change.
    if (snap.store != kind()) {
        if (error)
            *error = "the recorded proxy setting belongs to another desktop (" + snap.store + ")";
        return false;
    }
    Changes changes;
    for (const auto& [key, value] : snap.entries) {
        // Entries the store will not take back are left out without an error, and the rest are
        // still restored in their recorded order.
        if (restorable(key, value))
            changes.emplace_back(key, value);
    }
    return apply(changes, error);
}

}  // namespace brinova::platform
