#include "utils/system_proxy.h"

#include "platform/atomic_file.h"
#include "utils/config_manager.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace brinova {

std::string proxy_server_text(const std::string& socks_addr, const std::string& http_addr)
{
    return "http=" + http_addr + ";https=" + http_addr + ";socks=" + socks_addr;
}

namespace {

// What we set and what it replaced, kept in the marker file, so switching ours
// off gives the user's whole setting back, also after a crash. Written as JSON:
// {"ours": server text, "previous": {"store": kind, "entries": [[key, value or null], ...]}}.
// Markers of earlier builds are lines of text: our server text, then "1"/"0"
// and the user's server text (or nothing more).
struct Marker {
    std::string ours;
    std::optional<platform::SystemProxySnapshot> snapshot;
    platform::SystemProxyValues previous;  // an earlier build's record
};

// A marker is a few KiB at most.
constexpr std::size_t kMaxMarkerBytes = 1U << 20U;

std::string marker_text(const Marker& m)
{
    nlohmann::json entries = nlohmann::json::array();
    if (m.snapshot) {
        for (const auto& [key, value] : m.snapshot->entries)
            entries.push_back({key, value ? nlohmann::json(*value) : nlohmann::json()});
    }
    const nlohmann::json doc = {{"ours", m.ours},
                                {"previous", {{"store", m.snapshot ? m.snapshot->store : ""}, {"entries", entries}}}};
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<Marker> parse_json_marker(const std::string& text)
{
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("ours") || !doc["ours"].is_string())
        return std::nullopt;
    Marker m;
    m.ours = doc["ours"].get<std::string>();
    const auto& previous = doc.contains("previous") ? doc["previous"] : nlohmann::json();
    if (previous.is_object() && previous.contains("store") && previous["store"].is_string() &&
        previous.contains("entries") && previous["entries"].is_array()) {
        platform::SystemProxySnapshot snap{previous["store"].get<std::string>(), {}};
        for (const auto& entry : previous["entries"]) {
            if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() ||
                !(entry[1].is_string() || entry[1].is_null()))
                return std::nullopt;
            snap.entries.emplace_back(entry[0].get<std::string>(),
                                      entry[1].is_null() ? std::nullopt
                                                         : std::optional<std::string>(entry[1].get<std::string>()));
        }
        m.snapshot = std::move(snap);
    }
    return m;
}

Marker parse_marker(const std::string& text)
{
    if (!text.empty() && text.front() == '{') {
        if (auto m = parse_json_marker(text))
            return *m;
    }
    Marker m;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos <= text.size() && lines.size() < 3) {
        const size_t end = std::min(text.find('\n', pos), text.size());
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    m.ours = lines.empty() ? std::string() : lines[0];
    // A marker of the oldest builds holds our line only: the user had nothing set.
    if (lines.size() >= 3) {
        m.previous.enabled = lines[1] == "1";
        m.previous.server = lines[2];
    }
    return m;
}

std::optional<Marker> read_marker(const std::filesystem::path& marker_file)
{
    const auto text = platform::read_regular_file(marker_file, kMaxMarkerBytes);
    if (!text)
        return std::nullopt;
    return parse_marker(*text);
}

}  // namespace

void set_system_proxy_in(platform::SystemProxyStore* store, const std::filesystem::path& marker_file,
                         bool enable, const std::string& socks_addr, const std::string& http_addr,
                         const std::string& why_no_store)
{
    std::string error;
    if (enable) {
        if (!store)
            throw std::runtime_error("this desktop has no system proxy setting that can be changed" +
                                     (why_no_store.empty() ? std::string() : ": " + why_no_store));
        const platform::SystemProxyValues ours{true, proxy_server_text(socks_addr, http_addr)};
        const auto current = store->read(&error);
        if (!current)
            throw std::runtime_error(error);
        auto snapshot = store->snapshot(&error);
        if (!snapshot)
            throw std::runtime_error(error);
        Marker marker{ours.server, std::move(snapshot), *current};
        // Ours still set from an earlier run that never switched it off: what it
        // replaced is the user's setting, not ours.
        if (const auto earlier = read_marker(marker_file)) {
            if (current->enabled && current->server == earlier->ours) {
                marker.snapshot = earlier->snapshot;
                marker.previous = earlier->previous;
            }
        }
        // Remember what we set first, so a crash right after still lets the
        // next start recognise and undo it.
        if (!platform::write_file_atomically(marker_file, marker_text(marker), &error))
            throw std::runtime_error("cannot record the proxy setting: " + error);
        if (!store->write(ours, &error))
            throw std::runtime_error(error);
        return;
    }

    const auto marker = read_marker(marker_file);
    if (!marker || !store)
        return;  // nothing of ours is set
    const auto current = store->read(&error);
    if (!current)
        throw std::runtime_error(error);
    if (current->enabled && current->server == marker->ours) {
        const bool restored = marker->snapshot && marker->snapshot->store == store->kind()
                                  ? store->restore(*marker->snapshot, &error)
                                  : store->write(marker->previous, &error);
        if (!restored)
            throw std::runtime_error(error);
    }
    // Either given back now, or changed by the user since: no longer ours.
    std::error_code ec;
    std::filesystem::remove(marker_file, ec);
}

void set_system_proxy(bool enable, const std::string& socks_addr, const std::string& http_addr)
{
    std::string why_none;
    const auto store = platform::desktop_proxy_store({}, &why_none);
    const auto marker = get_config_path().parent_path() / "system_proxy_set.txt";
    if (enable) {
        platform::create_private_folder(marker.parent_path());
    }
    set_system_proxy_in(store.get(), marker, enable, socks_addr, http_addr, why_none);
}

}  // namespace brinova
