#include "utils/system_proxy.h"

#include "platform/atomic_file.h"
#include "utils/config_manager.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace brinova {

std::string proxy_server_text(const std::string& socks_addr, const std::string& http_addr)
{
    return "http=" + http_addr + ";https=" + http_addr + ";socks=" + socks_addr;
}

namespace {

// What we set and what it replaced, kept in the marker file: our server text on
// the first line, then the user's own setting ("1"/"0" and its server text), so
// switching ours off brings theirs back, also after a crash.
struct Marker {
    std::string ours;
    platform::SystemProxyValues previous;
};

std::string marker_text(const Marker& m)
{
    return m.ours + "\n" + (m.previous.enabled ? "1" : "0") + "\n" + m.previous.server + "\n";
}

Marker parse_marker(const std::string& text)
{
    Marker m;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos <= text.size() && lines.size() < 3) {
        const size_t end = std::min(text.find('\n', pos), text.size());
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    m.ours = lines.empty() ? std::string() : lines[0];
    // A marker of an older build holds our line only: the user had nothing set.
    if (lines.size() >= 3) {
        m.previous.enabled = lines[1] == "1";
        m.previous.server = lines[2];
    }
    return m;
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
        Marker marker{ours.server, *current};
        // Ours still set from an earlier run that never switched it off: what it
        // replaced is the user's setting, not ours.
        if (const auto old = platform::read_whole_file(marker_file)) {
            const Marker earlier = parse_marker(*old);
            if (current->enabled && current->server == earlier.ours)
                marker.previous = earlier.previous;
        }
        // Remember what we set first, so a crash right after still lets the
        // next start recognise and undo it.
        if (!platform::write_file_atomically(marker_file, marker_text(marker), &error))
            throw std::runtime_error("cannot record the proxy setting: " + error);
        if (!store->write(ours, &error))
            throw std::runtime_error(error);
        return;
    }

    const auto text = platform::read_whole_file(marker_file);
    if (!text || !store)
        return;  // nothing of ours is set
    const Marker marker = parse_marker(*text);
    const auto current = store->read(&error);
    if (!current)
        throw std::runtime_error(error);
    if (current->enabled && current->server == marker.ours) {
        if (!store->write(marker.previous, &error))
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
