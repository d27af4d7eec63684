/*
 * Resolves a domain to one IPv4 address through a chosen network adapter, and checks before use
 * whether the DNS of each selected adapter answers. A request goes from the cache to a table of
 * running lookups, so that callers with the same key wait for one shared task. That task walks the
 * DNS-over-HTTPS endpoints and the port-53 servers in the configured order, collecting failures in
 * `Attempts`, and may end with the system resolver. Cancellation is kept apart from failure
 * throughout: it leaves at once instead of moving on to the next server. The in-flight table has
 * no lock and belongs to one loop; the answer cache is locked because several loops may share it.
 */
#include "proxy_worker/adapter_resolver.h"

#include "platform/dotted_quad.h"
#include "platform/system_resolver.h"
#include "proxy_worker/bound_connect.h"
#include "proxy_worker/dns_await.h"
#include "proxy_worker/domain_key.h"
#include "utils/dns_error.h"
#include "utils/text_util.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace brinova {

namespace {

void append_unique_usable(std::vector<std::string>& list, std::string_view value)
{
    std::string text = strip_whitespace(value);
    if (AdapterResolver::_is_usable_ipv4(text) && std::find(list.begin(), list.end(), text) == list.end())
        list.push_back(std::move(text));
}

void append_missing_builtins(std::vector<std::string>& list, const std::vector<std::string>& builtins)
{
    for (const auto& server : builtins) {
        if (std::find(list.begin(), list.end(), server) == list.end())
            list.push_back(server);
    }
}

std::string label_of(const std::string& prefix, const std::exception_ptr& failure)
{
    return prefix + " " + failure_kind_name(failure) + ": " + failure_repr(failure);
}

std::string adapter_label(const SelectedNic& nic)
{
    if (!nic.name.empty())
        return nic.name;
    if (!nic.ip.empty())
        return nic.ip;
    return "unknown";
}

}  // namespace

// One uncached resolution shared by every caller of its key.
struct AdapterResolver::InflightLookup {
    // The timer's expiry is the end of time, so it serves as an event: cancelling it wakes every
    // coroutine waiting on it.
    explicit InflightLookup(const asio::any_io_executor& loop) : done_signal(loop, DnsClock::time_point::max()) {}
    asio::steady_timer done_signal;
    // Bound to the spawned lookup task, not to a waiter, so one caller giving up does not by
    // itself stop the work.
    asio::cancellation_signal cancel;
    // Callers now waiting. The one that brings this to zero by being cancelled also cancels the
    // task.
    std::size_t waiters = 0;
    bool done = false;
    std::string address;
    std::exception_ptr failure;
};

// Members are initialised in the order the class declares them: `_upstream_sockets`, then
// `_options`, then `_transport` and `_doh`. The transport takes the socket set and both clients
// read their ports from the moved-in options, so moving those declarations below the clients would
// make them use members not yet constructed.
AdapterResolver::AdapterResolver(Options options)
    : _options(std::move(options))
    , _transport(_upstream_sockets, _options.dns_port)
    , _doh(_options.doh_port)
    , _configured_dns_servers(_options.builtin_dns_servers)
    , _doh_endpoints(_options.initial_doh_endpoints)
    , _dns_cache(_options.cache ? _options.cache : std::make_shared<DnsAnswerCache>())
{
    // The pool has no default, unlike the options below: the system lookup blocks and must not run
    // on the loop.
    if (!_options.run_blocking)
        throw std::invalid_argument("AdapterResolver needs a worker pool");
    if (!_options.stop_requested)
        _options.stop_requested = [] { return false; };
    if (!_options.system_lookup)
        _options.system_lookup = platform::resolve_ipv4_stream_addresses;
    if (!_options.clock) {
        _options.clock = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    }
}

double AdapterResolver::now() const
{
    return _options.clock();
}

// ---- server lists -----------------------------------------------------------

void AdapterResolver::set_dns_servers(const std::vector<std::string>& servers)
{
    std::vector<std::string> list;
    for (const auto& server : servers)
        append_unique_usable(list, server);
    append_missing_builtins(list, _options.builtin_dns_servers);
    _configured_dns_servers = std::move(list);
}

void AdapterResolver::set_doh_provider(const std::string& provider)
{
    // "auto" is not a preset key, so an empty name, "auto" and an unknown name all end at
    // DEFAULT_DOH_ENDPOINTS. " Google " is trimmed and lower-cased and finds its preset.
    const std::string key = ascii_lower(strip_whitespace(provider.empty() ? std::string("auto") : provider));
    const auto preset = DOH_PRESETS.find(key);
    _doh_endpoints = preset != DOH_PRESETS.end() ? preset->second : DEFAULT_DOH_ENDPOINTS;
}

bool AdapterResolver::_is_usable_ipv4(std::string_view ip)
{
    // Text that is no dotted quad, or has a part out of range, is refused before the parts are
    // compared.
    const auto quad = platform::read_dotted_quad(strip_whitespace(ip));
    if (!quad || !quad->in_range())
        return false;
    const auto& parts = quad->parts;
    const unsigned first = parts[0];
    if (first == 0 || first == 127 || first == 224 || first == 255)
        return false;
    if (first == 169 && parts[1] == 254)
        return false;
    if (first == 198 && (parts[1] == 18 || parts[1] == 19))
        return false;
    return true;
}

// The adapter's own servers come first, then the configured ones, then the built-ins. A server
// found in several lists keeps its earliest place and is asked once.
std::vector<std::string> AdapterResolver::_dns_servers_for_nic(const SelectedNic& nic) const
{
    std::vector<std::string> list;
    for (const auto& server : nic.dns_servers)
        append_unique_usable(list, server);
    for (const auto& server : _configured_dns_servers)
        append_unique_usable(list, server);
    // The configured list already ends with the built-ins, but the filter above may have removed
    // some of them, so they are put back here.
    append_missing_builtins(list, _options.builtin_dns_servers);
    return list;
}

// ---- resolution ---------------------------------------------------------------

AdapterResolver::CacheKey AdapterResolver::cache_key(const std::string& domain, const SelectedNic& nic)
{
    // The interface index is part of the key because two adapters may get different answers for
    // one name.
    return {nic.effective_if_index(), normalise_domain(domain)};
}

// Arguments are taken by value: the coroutine suspends, and the caller's objects may be gone when
// it resumes.
asio::awaitable<std::string> AdapterResolver::_resolve_domain_via_nic(std::string domain, SelectedNic nic)
{
    const CacheKey key = cache_key(domain, nic);
    // A stale entry stays until an answer replaces it or the cache needs room.
    if (std::optional<std::string> cached = _dns_cache->fresh(key, now()))
        co_return std::move(*cached);

    // Creates an empty slot when the key is new. A reference into a std::map stays valid while
    // other keys are inserted.
    auto& slot = _dns_inflight[key];
    // A finished lookup can still be in the table, because its waiters have not resumed yet or
    // because all of them left. It is replaced, so a new caller does not join a result that is
    // already over.
    if (!slot || slot->done) {
        const auto loop = co_await asio::this_coro::executor;
        slot = std::make_shared<InflightLookup>(loop);
        // The lookup gets the caller's own domain text, not the normalised key.
        asio::co_spawn(loop, _resolve_domain_uncached(domain, nic),
                       asio::bind_cancellation_slot(slot->cancel.slot(),
                                                    [lookup = slot](std::exception_ptr failure, std::string address) {
                                                        // `done` and the result must be set before the timer
                                                        // is cancelled: a woken waiter that finds `done`
                                                        // false takes the wake-up for its own cancellation.
                                                        lookup->done = true;
                                                        lookup->failure = failure;
                                                        lookup->address = std::move(address);
                                                        lookup->done_signal.cancel();
                                                    }));
    }
    // Each waiter holds its own reference, since the table's slot may be replaced or erased while
    // it is suspended.
    const std::shared_ptr<InflightLookup> lookup = slot;

    ++lookup->waiters;
    asio::error_code ignored;
    while (!lookup->done) {
        // The wait normally ends with an error code, as the timer is cancelled rather than
        // expired. Redirecting the code keeps that from being thrown; `done` tells what happened.
        co_await lookup->done_signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // Only the lookup's end or this waiter's own cancellation ends the wait.
        if (!lookup->done) {
            // The others still want the answer; the lookup only ends with its last waiter.
            if (--lookup->waiters == 0)
                lookup->cancel.emit(asio::cancellation_type::terminal);
            throw std::system_error(asio::error::operation_aborted);
        }
    }
    --lookup->waiters;

    // The first waiter to resume removes the finished lookup; a newer one stays.
    if (const auto it = _dns_inflight.find(key); it != _dns_inflight.end() && it->second == lookup)
        _dns_inflight.erase(it);
    // Every waiter gets the same failure. It leaves before the cache is written, so failures are
    // not cached and a later call tries again.
    if (lookup->failure)
        std::rethrow_exception(lookup->failure);
    // Each waiter of a shared lookup writes the answer; the later writes replace the same entry
    // with the same address.
    _dns_cache->remember(key, lookup->address, now());
    co_return lookup->address;
}

// An answer stored at 100 s expires at 280 s: it is returned at 279.9 s but no longer at exactly
// 280 s. The address is copied while the lock is held.
std::optional<std::string> DnsAnswerCache::fresh(const Key& key, double now) const
{
    std::lock_guard lock(_mutex);
    if (const auto it = _entries.find(key); it != _entries.end() && it->second.expiry > now)
        return it->second.address;
    return std::nullopt;
}

void DnsAnswerCache::remember(const Key& key, const std::string& address, double now)
{
    std::lock_guard lock(_mutex);
    // Room is needed just for a new key; replacing a known one does not make the map grow.
    if (_entries.size() >= MAX_ENTRIES && _entries.find(key) == _entries.end()) {
        // Uses the exact opposite of the test in fresh(), so no entry that could still be returned
        // is dropped at this step.
        std::erase_if(_entries, [now](const auto& entry) { return entry.second.expiry <= now; });
        if (_entries.size() >= MAX_ENTRIES) {
            // Every entry lives the same time, so the soonest to expire is the oldest.
            const auto oldest = std::min_element(_entries.begin(), _entries.end(), [](const auto& a, const auto& b) {
                return a.second.expiry < b.second.expiry;
            });
            _entries.erase(oldest);
        }
    }
    // Storing an answer again restarts its full lifetime.
    _entries[key] = Entry{now + TTL_SECONDS, address};
}

std::map<DnsAnswerCache::Key, DnsAnswerCache::Entry> DnsAnswerCache::snapshot() const
{
    std::lock_guard lock(_mutex);
    return _entries;
}

asio::awaitable<std::string> AdapterResolver::_query_dns_doh(std::string domain, SelectedNic nic,
                                                             std::string endpoint_ip, std::string host,
                                                             std::string path)
{
    return doh_on_loop(std::move(domain), std::move(nic), DohEndpoint{std::move(endpoint_ip), std::move(host), std::move(path)}, 4.0, 8.0);
}

// Not a coroutine: the exchange copies its arguments into its own frame.
asio::awaitable<std::string> AdapterResolver::doh_on_loop(std::string domain, SelectedNic nic, DohEndpoint endpoint,
                                                          double connect_timeout, double io_timeout)
{
    return _doh.query(domain, nic, endpoint.endpoint_ip, endpoint.host, endpoint.path, connect_timeout, io_timeout,
                      &_upstream_sockets);
}

asio::awaitable<std::vector<std::string>> AdapterResolver::system_lookup_on_workers(std::string domain)
{
    // The job owns copies of the function and the domain. An abandoned wait leaves it running on
    // the worker, where a reference to this object or to the coroutine's frame could dangle.
    return _options.run_blocking([lookup = _options.system_lookup, domain = std::move(domain)] { return lookup(domain); });
}

namespace {

// The link failure behind a failed attempt, when that is what it was.
std::error_code link_failure_of(const std::exception_ptr& failure)
{
    // An exception_ptr can be examined just by throwing it again. Any other failure gives an empty
    // code, which link_is_gone() reads as false.
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        if (is_local_link_failure(e.code()))
            return e.code();
    } catch (...) {
    }
    return {};
}

bool is_name_not_found(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DnsNameNotFound&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool is_timeout(const std::exception_ptr& failure)
{
    // A time-out arrives either as a DnsError of that kind or as a system error, and the latter is
    // compared with both the asio code and the portable condition.
    try {
        std::rethrow_exception(failure);
    } catch (const DnsError& e) {
        return e.kind() == DnsErrorKind::timeout;
    } catch (const std::system_error& e) {
        return e.code() == asio::error::timed_out || e.code() == std::errc::timed_out;
    } catch (...) {
        return false;
    }
}

}  // namespace

// The three facts accumulate differently: one "no such name" answer is enough for good, one
// failure other than a time-out clears `only_timeouts` for good, and the link failure is
// overwritten each time. A link error followed by a time-out therefore leaves the link counted as
// present.
void AdapterResolver::Attempts::note(const std::exception_ptr& failure, std::string label)
{
    name_not_found = name_not_found || is_name_not_found(failure);
    only_timeouts = only_timeouts && is_timeout(failure);
    // Whether the adapter's link is gone: the latest attempt through it failed
    // so. Earlier attempts may have timed out while the link was going down.
    last_link_failure = link_failure_of(failure);
    labels.push_back(std::move(label));
}

asio::awaitable<std::optional<std::string>> AdapterResolver::try_doh_endpoints(std::string domain, SelectedNic nic,
                                                                              Attempts& attempts)
{
    // A copy keeps the loop's range valid across the suspensions.
    const std::vector<DohEndpoint> endpoints = _doh_endpoints;
    for (const auto& endpoint : endpoints) {
        std::exception_ptr failure;
        std::string address;
        try {
            address = co_await _query_dns_doh(domain, nic, endpoint.endpoint_ip, endpoint.host, endpoint.path);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            co_return address;
        // A cancelled attempt says nothing about the endpoint. Noting it and going on would keep a
        // cancelled lookup busy with the next one.
        if (failure_is_cancellation(failure))
            std::rethrow_exception(failure);
        attempts.note(failure, label_of("doh/" + endpoint.host + "@" + endpoint.endpoint_ip, failure));
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> AdapterResolver::try_port53_servers(std::string domain, SelectedNic nic,
                                                                               Attempts& attempts)
{
    const std::vector<std::string> servers = _dns_servers_for_nic(nic);
    for (const auto& server : servers) {
        // Any UDP failure except cancellation, "no such name" included, is followed by TCP to the
        // same server. Two servers thus give at most four attempts: UDP and TCP to the first, then
        // both to the second.
        for (const bool over_udp : {true, false}) {
            std::exception_ptr failure;
            std::string address;
            try {
                if (over_udp)
                    address = co_await _transport._query_dns_udp(domain, nic, server);
                else
                    address = co_await _transport._query_dns_tcp(domain, nic, server);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure)
                co_return address;
            if (failure_is_cancellation(failure))
                std::rethrow_exception(failure);
            attempts.note(failure, label_of(std::string(over_udp ? "udp/" : "tcp/") + server, failure));
        }
    }
    co_return std::nullopt;
}

// The first address found ends the resolution, and the failures noted before it are discarded.
// Throws AdapterResolveError when every way failed, but a std::system_error when the last attempt
// showed a dead link, so the caller can tell the two apart.
asio::awaitable<std::string> AdapterResolver::_resolve_domain_uncached(std::string domain, SelectedNic nic)
{
    Attempts attempts;
    const bool plain_first = _options.order == Order::port53_then_doh;
    // Runs both phases once, in the configured order: the default gives {true, false}, DNS over
    // HTTPS first; port53_then_doh gives {false, true}.
    for (const bool doh_phase : {!plain_first, plain_first}) {
        std::optional<std::string> found;
        if (doh_phase)
            found = co_await try_doh_endpoints(domain, nic, attempts);
        else
            found = co_await try_port53_servers(domain, nic, attempts);
        if (found)
            co_return std::move(*found);
    }

    // The adapter has lost its link: the system resolver would not go through
    // it either, and the caller fails over to another adapter.
    if (attempts.link_is_gone())
        throw std::system_error(attempts.last_link_failure, "adapter link is down");

    if (!plain_first) {
        std::exception_ptr failure;
        std::vector<std::string> answers;
        try {
            // The time limit ends the wait, not the blocking call, which may still occupy its
            // worker.
            answers = co_await with_timeout(system_lookup_on_workers(domain), seconds_to_duration(system_lookup_timeout));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure_is_cancellation(failure))
            std::rethrow_exception(failure);
        if (failure) {
            // Only the label is added, without note(): the flags describe attempts made through
            // the adapter, and the system resolver is not bound to it.
            attempts.labels.push_back(label_of("system", failure));
        } else {
            for (const auto& answer : answers) {
                if (_is_usable_ipv4(answer))
                    co_return std::string(answer);
            }
            attempts.labels.push_back("system resolver returned no usable A record");
        }
    }

    const std::vector<std::string>& labels = attempts.labels;
    std::string message;
    // Keeps the latest labels. Five default endpoints, two servers tried twice and the system
    // resolver make 10 labels, so `first` is 2 and the two oldest are left out.
    const std::size_t first = labels.size() > max_failure_labels ? labels.size() - max_failure_labels : 0;
    for (std::size_t i = first; i < labels.size(); ++i) {
        if (!message.empty())
            message += "; ";
        message += labels[i];
    }
    // `only_timeouts` starts as true, so the labels must be non-empty before it may be reported as
    // a time-out.
    throw AdapterResolveError(message.empty() ? "dns resolve failed" : message, attempts.name_not_found,
                              attempts.only_timeouts && !attempts.labels.empty());
}

// Entries stay in the table here: each task's completion handler marks its lookup done and wakes
// the waiters, which then remove it. Erasing during this loop would invalidate the iteration.
void AdapterResolver::cancel_lookups()
{
    for (auto& [key, lookup] : _dns_inflight) {
        if (!lookup->done)
            lookup->cancel.emit(asio::cancellation_type::terminal);
    }
}

// ---- preflight ----------------------------------------------------------------

asio::awaitable<std::pair<bool, std::string>> AdapterResolver::_preflight_dns_for_nic(SelectedNic nic)
{
    // The name starts every detail text, so the results of several adapters can be told apart.
    const std::string name = adapter_label(nic);
    std::vector<std::string> errors;

    const std::vector<DohEndpoint> endpoints = _doh_endpoints;
    // Five default endpoints give 2 checks, a preset with one endpoint gives 1.
    const std::size_t doh_count = std::min<std::size_t>(endpoints.size(), DNS_PREFLIGHT_DOH_LIMIT);
    for (std::size_t i = 0; i < doh_count; ++i) {
        // Stopping is reported as an ordinary negative result, unlike a cancellation of the
        // coroutine, which is thrown.
        if (_options.stop_requested())
            co_return std::pair{false, name + ": cancelled"};
        const DohEndpoint endpoint = endpoints[i];
        std::exception_ptr failure;
        try {
            // The outer limit of 4 s covers the whole exchange, so a connect of 2 s and an I/O
            // phase of 3 s, both used in full, do not add up to 5 s.
            const std::string address = co_await with_timeout(
                doh_on_loop(DNS_PREFLIGHT_DOMAIN, nic, endpoint, 2.0, 3.0), seconds_to_duration(4.0));
            co_return std::pair{true, name + ": DoH " + endpoint.host + " -> " + address};
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure_is_cancellation(failure))
            std::rethrow_exception(failure);
        errors.push_back("DoH " + endpoint.host + ": " + failure_kind_name(failure));
    }

    const std::vector<std::string> servers = _dns_servers_for_nic(nic);
    // At most two servers and UDP alone, which keeps the check short; a real resolution would also
    // try TCP and the remaining servers.
    for (std::size_t i = 0; i < servers.size() && i < 2; ++i) {
        if (_options.stop_requested())
            co_return std::pair{false, name + ": cancelled"};
        std::exception_ptr failure;
        try {
            const std::string address = co_await _transport._query_dns_udp(DNS_PREFLIGHT_DOMAIN, nic, servers[i]);
            // Port 53 is enough to pass. The text still records that DNS over HTTPS did not
            // answer.
            co_return std::pair{true, name + ": DNS " + servers[i] + " -> " + address + " (DoH preflight unavailable)"};
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure_is_cancellation(failure))
            std::rethrow_exception(failure);
        errors.push_back("DNS " + servers[i] + ": " + failure_kind_name(failure));
    }

    std::string joined;
    // With two endpoints and two servers at most, there are no more than 4 errors and all are
    // shown; the cut takes effect if those limits are raised.
    const std::size_t first = errors.size() > 4 ? errors.size() - 4 : 0;
    for (std::size_t i = first; i < errors.size(); ++i)
        joined += (joined.empty() ? "" : "; ") + errors[i];
    co_return std::pair{false, name + ": " + joined};
}

asio::awaitable<std::pair<bool, std::vector<std::string>>> AdapterResolver::_preflight_selected_nics_dns(
    std::vector<SelectedNic> selected_nics)
{
    // Shared by this coroutine and the completion handlers. When the coroutine leaves early, the
    // handlers of checks still running keep the object alive until they have finished.
    struct Gather {
        explicit Gather(const asio::any_io_executor& loop, std::size_t count)
            : signal(loop, DnsClock::time_point::max()), results(count), cancels(count)
        {
        }
        asio::steady_timer signal;
        std::vector<std::optional<std::pair<bool, std::string>>> results;
        // Sized once at construction: the slots handed to the tasks refer to these signals, so the
        // vector must not reallocate.
        std::vector<asio::cancellation_signal> cancels;
        std::size_t remaining = 0;
        std::exception_ptr first_failure;
    };
    const auto loop = co_await asio::this_coro::executor;
    const auto gather = std::make_shared<Gather>(loop, selected_nics.size());
    // Set to the full count before any check is started, so a partly started group cannot look
    // complete.
    gather->remaining = selected_nics.size();
    for (std::size_t i = 0; i < selected_nics.size(); ++i) {
        asio::co_spawn(loop, _preflight_dns_for_nic(selected_nics[i]),
                       asio::bind_cancellation_slot(gather->cancels[i].slot(),
                                                    [gather, i](std::exception_ptr failure,
                                                                std::pair<bool, std::string> result) {
                                                        if (failure && !gather->first_failure)
                                                            gather->first_failure = failure;
                                                        // The index puts each result in the adapter's place,
                                                        // whatever order the checks finish in. A check that
                                                        // threw leaves its place empty.
                                                        if (!failure)
                                                            gather->results[i] = std::move(result);
                                                        // Must come before the timer's cancellation, because
                                                        // the waiting loop recognises a finished check by
                                                        // the lower count.
                                                        --gather->remaining;
                                                        gather->signal.cancel();
                                                    }));
    }
    auto cancel_unfinished = [&gather] {
        for (std::size_t i = 0; i < gather->results.size(); ++i) {
            if (!gather->results[i])
                gather->cancels[i].emit(asio::cancellation_type::terminal);
        }
    };
    asio::error_code ignored;
    // A negative check is a normal result and does not end the wait; an exception does. With no
    // adapters the loop is skipped and the answer is true with no details.
    while (gather->remaining > 0 && !gather->first_failure) {
        // Several checks may end before this coroutine resumes, for example from 3 to 1, so any
        // change counts. An unchanged count with no failure means that the caller was cancelled.
        const std::size_t before = gather->remaining;
        co_await gather->signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // Only a check's end or the caller's own cancellation ends the wait.
        if (gather->remaining == before && !gather->first_failure) {
            cancel_unfinished();
            throw std::system_error(asio::error::operation_aborted);
        }
    }
    if (gather->first_failure) {
        // The checks still running would have no one to report to, so they are stopped before the
        // failure is passed on.
        cancel_unfinished();
        std::rethrow_exception(gather->first_failure);
    }
    bool all_ok = true;
    std::vector<std::string> details;
    details.reserve(gather->results.size());
    // Here every check has ended and none has thrown, so each optional holds a value and can be
    // read without a test.
    for (const auto& result : gather->results) {
        all_ok = all_ok && result->first;
        details.push_back(result->second);
    }
    co_return std::pair{all_ok, std::move(details)};
}

}  // namespace brinova
