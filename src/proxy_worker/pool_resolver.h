#pragma once

#include "utils/shared_types.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brinova {

// The pool's adapter-bound resolver, kept behind a small interface of its own:
// the resolver's socket registry and the connect routine's socket set share a
// name, so no file includes both.
class PoolResolver {
public:
    // Blocking work (DNS over HTTPS, the system resolver) runs on the engine's
    // worker pool through this runner.
    using BlockingRunner =
        std::function<asio::awaitable<std::vector<std::string>>(std::function<std::vector<std::string>()>)>;

    struct Settings {
        BlockingRunner run_blocking;
        std::uint16_t dns_port = 53;
        std::uint16_t doh_port = 443;
        // Replacements for tests: the built-in port-53 servers, the DNS-over-HTTPS
        // endpoints as (address, TLS host name) pairs, and the system's resolver.
        std::optional<std::vector<std::string>> builtin_dns_servers;
        std::optional<std::vector<std::pair<std::string, std::string>>> doh_endpoints;
        std::function<std::vector<std::string>(const std::string&)> system_lookup;
    };

    // `stop_requested`: the flag the start-up check looks at between its steps.
    PoolResolver(const std::atomic<bool>& stop_requested, Settings settings);
    ~PoolResolver();
    PoolResolver(const PoolResolver&) = delete;
    PoolResolver& operator=(const PoolResolver&) = delete;

    void set_dns_servers(const std::vector<std::string>& servers);
    void set_doh_provider(const std::string& provider);
    std::vector<std::string> dns_servers_for_nic(const SelectedNic& nic) const;
    // "host@address" of each DNS-over-HTTPS endpoint, in trial order.
    std::vector<std::string> doh_plan() const;

    // The first IPv4 address of `domain` through `nic`; throws on failure.
    asio::awaitable<std::string> resolve(std::string domain, SelectedNic nic);
    // (all passed, one detail per adapter in order), the adapters checked side by side.
    asio::awaitable<std::pair<bool, std::vector<std::string>>> preflight(std::vector<SelectedNic> nics);

    // Teardown: cancels shared lookups and closes the port-53 sockets still open.
    void cancel_and_close();

    // "<kind>: <message>" of a resolver failure, in the resolver's own names.
    static std::string describe(std::exception_ptr failure);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace brinova
