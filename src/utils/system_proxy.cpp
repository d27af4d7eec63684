#include "utils/system_proxy.h"

#include "platform/atomic_file.h"
#include "utils/config_manager.h"

#include <stdexcept>
#include <system_error>

namespace brinova {

std::string proxy_server_text(const std::string& socks_addr, const std::string& http_addr)
{
    return "http=" + http_addr + ";https=" + http_addr + ";socks=" + socks_addr;
}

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
        // Remember what we set first, so a crash right after still lets the
        // next start recognise and undo it.
        if (!platform::write_file_atomically(marker_file, ours.server, &error))
            throw std::runtime_error("cannot record the proxy setting: " + error);
        if (!store->write(ours, &error))
            throw std::runtime_error(error);
        return;
    }

    const auto marker = platform::read_whole_file(marker_file);
    if (!marker || !store)
        return;  // nothing of ours is set
    const auto current = store->read(&error);
    if (!current)
        throw std::runtime_error(error);
    if (current->enabled && current->server == *marker) {
        if (!store->write({false, ""}, &error))
            throw std::runtime_error(error);
    }
    // Either undone now, or changed by the user since: no longer ours.
    std::error_code ec;
    std::filesystem::remove(marker_file, ec);
}

void set_system_proxy(bool enable, const std::string& socks_addr, const std::string& http_addr)
{
    std::string why_none;
    const auto store = platform::desktop_proxy_store({}, &why_none);
    const auto marker = get_config_path().parent_path() / "system_proxy_set.txt";
    if (enable) {
        std::error_code ec;
        std::filesystem::create_directories(marker.parent_path(), ec);
    }
    set_system_proxy_in(store.get(), marker, enable, socks_addr, http_addr, why_none);
}

}  // namespace brinova
