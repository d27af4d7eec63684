#pragma once

#include "platform/system_proxy.h"

#include <filesystem>
#include <string>

namespace brinova {

// The server text for the local proxies: HTTP and HTTPS to the HTTP proxy,
// SOCKS to the SOCKS5 proxy.
std::string proxy_server_text(const std::string& socks_addr, const std::string& http_addr);

// Switches the desktop's proxy setting on, pointing it at our local proxies, or
// off. Off only undoes a setting that we made ourselves and that nobody has
// changed since; a proxy the user configured is left as it is. Throws
// std::runtime_error when the setting cannot be changed (for "on" also when this
// desktop has no proxy setting).
void set_system_proxy(bool enable, const std::string& socks_addr = "127.0.0.1:10800",
                      const std::string& http_addr = "127.0.0.1:10801");

// The same over a given store, remembering what we set in `marker_file`;
// `why_no_store` tells the user why there is none when `store` is null.
void set_system_proxy_in(platform::SystemProxyStore* store, const std::filesystem::path& marker_file,
                         bool enable, const std::string& socks_addr, const std::string& http_addr,
                         const std::string& why_no_store = {});

}  // namespace brinova
