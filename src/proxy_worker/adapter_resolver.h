#pragma once

#include "proxy_worker/dns_transport.h"
#include "proxy_worker/doh_client.h"
#include "proxy_worker/resolver_socket_set.h"
#include "utils/dns_error.h"
#include "utils/shared_types.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brinova {

// One DNS-over-HTTPS endpoint: the address the connection goes to (no name is
// resolved to reach it), the provider's TLS host name and the request path.
struct DohEndpoint {
    std::string endpoint_ip;
    std::string host;
    std::string path;
    bool operator==(const DohEndpoint&) const = default;
};

// A resolution through one adapter that found no address: its message joins
// the failed attempts' labels.
class AdapterResolveError : public DnsError {
public:
    AdapterResolveError(const std::string& message, bool name_not_found, bool timed_out)
        : DnsError(DnsErrorKind::runtime, message),
          _name_not_found(name_not_found),
          _timed_out(timed_out)
    {
    }
    // A server asked through the adapter said that the name does not exist.
    bool name_not_found() const { return _name_not_found; }
    // Every attempt timed out: nothing answered through the adapter.
    bool timed_out() const { return _timed_out; }

private:
    bool _name_not_found;
    bool _timed_out;
};

// Answers of the adapter-bound resolver by (interface index, domain), each kept
// 180 s. One cache serves the resolvers of all of an engine's loops, so it is
// locked; past `MAX_ENTRIES` answers it drops expired ones, then the oldest.
class DnsAnswerCache {
public:
    static constexpr double TTL_SECONDS = 180.0;
    static constexpr std::size_t MAX_ENTRIES = 4096;
    using Key = std::pair<unsigned, std::string>;
    struct Entry {
        double expiry;
        std::string address;
    };

    // The address kept for `key` when it has not expired at `now`.
    std::optional<std::string> fresh(const Key& key, double now) const;
    void remember(const Key& key, const std::string& address, double now);
    // A copy of every entry, expired ones included (a stale entry stays until an
    // answer replaces it or the cache needs room).
    std::map<Key, Entry> snapshot() const;

private:
    mutable std::mutex _mutex;
    std::map<Key, Entry> _entries;
};

// The adapter-bound resolver of the outbound pool: resolves a domain through
// the adapter that will carry the connection (DNS over HTTPS, then UDP and TCP
// port 53 per server, then the system resolver), with a bounded 180 s cache and
// one shared lookup per adapter and domain, and checks every adapter's DNS before
// TUN mode takes over. The pool owns one per loop and calls each from its own
// loop (in-flight lookups are shared per loop; the answers in one cache shared by
// all); only the setters run on the GUI thread, before the pool's thread starts.
class AdapterResolver {
public:
    inline static const std::vector<std::string> DNS_SERVERS = {"223.5.5.5", "119.29.29.29"};
    inline static const std::map<std::string, std::vector<DohEndpoint>> DOH_PRESETS = {
        {"alidns", {{"223.5.5.5", "dns.alidns.com", "/dns-query"}}},
        {"dnspod", {{"1.12.12.12", "doh.pub", "/dns-query"}, {"120.53.53.53", "doh.pub", "/dns-query"}}},
        {"google", {{"8.8.8.8", "dns.google", "/dns-query"}, {"8.8.4.4", "dns.google", "/dns-query"}}},
    };
    inline static const std::vector<DohEndpoint> DEFAULT_DOH_ENDPOINTS = {
        {"223.5.5.5", "dns.alidns.com", "/dns-query"},  {"1.12.12.12", "doh.pub", "/dns-query"},
        {"120.53.53.53", "doh.pub", "/dns-query"},      {"8.8.8.8", "dns.google", "/dns-query"},
        {"8.8.4.4", "dns.google", "/dns-query"},
    };
    static constexpr double DNS53_TIMEOUT = DnsTransport::DNS53_TIMEOUT;
    static constexpr double DNS_CACHE_TTL = DnsAnswerCache::TTL_SECONDS;
    // Past this many answers the cache drops expired ones, then the oldest.
    static constexpr std::size_t max_cache_entries = DnsAnswerCache::MAX_ENTRIES;
    // A public connectivity-test host name that every working adapter can resolve.
    static constexpr const char* DNS_PREFLIGHT_DOMAIN = "www.msftconnecttest.com";
    static constexpr int DNS_PREFLIGHT_DOH_LIMIT = 2;
    static constexpr double system_lookup_timeout = 2.0;
    static constexpr std::size_t max_failure_labels = 8;

    // The operating system's resolver (blocking; run on the worker pool).
    using SystemLookup = std::function<std::vector<std::string>(const std::string& host)>;
    // A monotonic clock in seconds.
    using Clock = std::function<double()>;
    // Runs a blocking call on the engine's worker-thread pool and awaits it on the
    // loop; cancelling the wait only abandons it (EngineRuntime::run_blocking).
    using BlockingCall = std::function<std::vector<std::string>()>;
    using BlockingRunner = std::function<asio::awaitable<std::vector<std::string>>(BlockingCall)>;

    // Which way a name goes first. The pool's order tries DNS over HTTPS, then
    // port 53 per server (UDP, then TCP), then the system resolver. The
    // system-proxy engine asks through an adapter only once the system resolver
    // has failed it: port 53 first (the adapter's own servers answer as the
    // system would through that adapter), then DNS over HTTPS, and no system
    // resolver.
    enum class Order { doh_then_port53_then_system, port53_then_doh };

    struct Options {
        BlockingRunner run_blocking;  // required: the engine's worker pool
        Order order = Order::doh_then_port53_then_system;
        // The pool's stop flag, read by the preflight before each attempt.
        std::function<bool()> stop_requested;
        std::uint16_t dns_port = 53;
        std::uint16_t doh_port = 443;
        SystemLookup system_lookup;  // empty: the platform's resolver
        Clock clock;                 // empty: the steady clock
        // The built-in port-53 servers that every list ends with, and the
        // endpoints used until set_doh_provider; tests replace both with their own.
        std::vector<std::string> builtin_dns_servers = DNS_SERVERS;
        std::vector<DohEndpoint> initial_doh_endpoints = DEFAULT_DOH_ENDPOINTS;
        // Shared with the resolvers of the engine's other loops; empty: a cache of its own.
        std::shared_ptr<DnsAnswerCache> cache;
    };

    explicit AdapterResolver(Options options);

    AdapterResolver(const AdapterResolver&) = delete;
    AdapterResolver& operator=(const AdapterResolver&) = delete;

    // Server lists (GUI thread, before the pool starts).
    void set_dns_servers(const std::vector<std::string>& servers);
    void set_doh_provider(const std::string& provider);
    static bool _is_usable_ipv4(std::string_view ip);
    std::vector<std::string> _dns_servers_for_nic(const SelectedNic& nic) const;
    const std::vector<std::string>& configured_dns_servers() const { return _configured_dns_servers; }
    const std::vector<DohEndpoint>& doh_endpoints() const { return _doh_endpoints; }

    // Resolution (the pool's loop).
    asio::awaitable<std::string> _resolve_domain_via_nic(std::string domain, SelectedNic nic);
    asio::awaitable<std::string> _resolve_domain_uncached(std::string domain, SelectedNic nic);
    asio::awaitable<std::string> _query_dns_doh(std::string domain, SelectedNic nic, std::string endpoint_ip,
                                                std::string host, std::string path);

    // Preflight (the pool's loop): (ok, detail) for one adapter; (all ok, one
    // detail per adapter in order) for all of them, checked in parallel.
    asio::awaitable<std::pair<bool, std::string>> _preflight_dns_for_nic(SelectedNic nic);
    asio::awaitable<std::pair<bool, std::vector<std::string>>> _preflight_selected_nics_dns(
        std::vector<SelectedNic> selected_nics);

    // The pool's teardown, on the loop: closes every port-53 socket still open
    // (their exchanges then end with an error or a cancellation) and cancels
    // every shared lookup still running. Lookups run as tasks of the loop that
    // use this object, so the resolver must outlive the loop.
    void close_upstream_sockets() { _upstream_sockets.close_all(); }
    void cancel_lookups();
    std::size_t open_upstream_sockets() const { return _upstream_sockets.size(); }
    // After every task of the loop has ended and before the loop is destroyed
    // (EngineRuntime::_on_loop_closing): drops the loop objects it keeps.
    void release_loop_objects() { _dns_inflight.clear(); }

    DnsTransport& transport() { return _transport; }
    const DohClient& doh_client() const { return _doh; }

    // Cache key: the adapter's interface index and the domain without trailing
    // dots, lower-cased.
    using CacheKey = DnsAnswerCache::Key;
    static CacheKey cache_key(const std::string& domain, const SelectedNic& nic);
    using CacheEntry = DnsAnswerCache::Entry;
    std::map<CacheKey, CacheEntry> dns_cache() const { return _dns_cache->snapshot(); }
    std::size_t inflight_count() const { return _dns_inflight.size(); }

private:
    struct InflightLookup;
    // The failed attempts of one resolution.
    struct Attempts {
        std::vector<std::string> labels;
        std::error_code last_link_failure;  // the latest attempt's, when it was a link failure
        bool name_not_found = false;        // some server said the name does not exist
        bool only_timeouts = true;          // every attempt so far timed out
        void note(const std::exception_ptr& failure, std::string label);
        bool link_is_gone() const { return static_cast<bool>(last_link_failure); }
    };
    asio::awaitable<std::optional<std::string>> try_doh_endpoints(std::string domain, SelectedNic nic, Attempts& attempts);
    asio::awaitable<std::optional<std::string>> try_port53_servers(std::string domain, SelectedNic nic,
                                                                   Attempts& attempts);

    double now() const;
    asio::awaitable<std::string> doh_on_loop(std::string domain, SelectedNic nic, DohEndpoint endpoint,
                                             double connect_timeout, double io_timeout);
    asio::awaitable<std::vector<std::string>> system_lookup_on_workers(std::string domain);

    ResolverSocketSet _upstream_sockets;
    Options _options;
    DnsTransport _transport;
    DohClient _doh;

    std::vector<std::string> _configured_dns_servers;
    std::vector<DohEndpoint> _doh_endpoints;
    std::shared_ptr<DnsAnswerCache> _dns_cache;
    std::map<CacheKey, std::shared_ptr<InflightLookup>> _dns_inflight;
};

}  // namespace brinova
