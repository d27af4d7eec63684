/*
 * Keeps an AdapterResolver and the socket registry it works on behind an opaque Impl, so that
 * callers see neither type. Settings become resolver options once, at construction; later calls
 * are forwarded to the resolver.
 */
#include "proxy_worker/pool_resolver.h"

#include "proxy_worker/adapter_resolver.h"
#include "proxy_worker/dns_error.h"
#include "proxy_worker/upstream_socket_set.h"

namespace brinova {

struct PoolResolver::Impl {
    Impl(const std::atomic<bool>& stop_requested, AdapterResolver::Options options)
        : resolver(sockets, stop_requested, std::move(options))
    {
    }
    // Declared before the resolver, which is constructed with it: members are destroyed in reverse
    // order, so the registry outlives its user.
    UpstreamSocketSet sockets;
    AdapterResolver resolver;
};

namespace {

AdapterResolver::Options to_options(PoolResolver::Settings settings)
{
    AdapterResolver::Options o;
    o.run_blocking = std::move(settings.run_blocking);
    o.dns_port = settings.dns_port;
    o.doh_port = settings.doh_port;
    // An absent setting keeps the resolver's default, while a list that is present but empty
    // replaces the default with nothing.
    if (settings.builtin_dns_servers)
        o.builtin_dns_servers = *settings.builtin_dns_servers;
    if (settings.doh_endpoints) {
        o.initial_doh_endpoints.clear();
        for (const auto& [address, host] : *settings.doh_endpoints)
            o.initial_doh_endpoints.push_back({address, host, "/dns-query"});
    }
    if (settings.system_lookup)
        o.system_lookup = std::move(settings.system_lookup);
    return o;
}

}  // namespace

PoolResolver::PoolResolver(const std::atomic<bool>& stop_requested, Settings settings)
    : _impl(std::make_unique<Impl>(stop_requested, to_options(std::move(settings))))
{
}

// Defined here because unique_ptr needs the complete Impl to delete it.
PoolResolver::~PoolResolver() = default;

void PoolResolver::set_dns_servers(const std::vector<std::string>& servers) { _impl->resolver.set_dns_servers(servers); }

void PoolResolver::set_doh_provider(const std::string& provider) { _impl->resolver.set_doh_provider(provider); }

std::vector<std::string> PoolResolver::dns_servers_for_nic(const SelectedNic& nic) const
{
    return _impl->resolver._dns_servers_for_nic(nic);
}

std::vector<std::string> PoolResolver::doh_plan() const
{
    std::vector<std::string> out;
    for (const auto& e : _impl->resolver.doh_endpoints())
        out.push_back(e.host + "@" + e.endpoint_ip);
    return out;
}

asio::awaitable<std::string> PoolResolver::resolve(std::string domain, SelectedNic nic)
{
    // The resolver's awaitable is handed on as it is, so this object must outlive the wait.
    return _impl->resolver._resolve_domain_via_nic(std::move(domain), std::move(nic));
}

asio::awaitable<std::pair<bool, std::vector<std::string>>> PoolResolver::preflight(std::vector<SelectedNic> nics)
{
    return _impl->resolver._preflight_selected_nics_dns(std::move(nics));
}

void PoolResolver::cancel_and_close()
{
    _impl->resolver.cancel_lookups();
    _impl->sockets.close_all();
}

std::string PoolResolver::describe(std::exception_ptr failure)
{
    // A failure without a message still yields its kind, followed by a colon and a space.
    const std::string message = failure_message(failure);
    return failure_kind_name(failure) + ": " + message;
}

}  // namespace brinova
