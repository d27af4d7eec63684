// The resolver's lists, cache, shared lookups and preflight on loopback: DoH
// endpoints are test servers on 127.0.0.x, the port-53 lists are empty (their
// built-in servers replaced by none) and the system resolver is a stand-in.
#include "proxy_worker/dns_test_servers.h"

#include "proxy_worker/adapter_resolver.h"
#include "proxy_worker/bound_connect.h"
#include "support/blocking_runner.h"
#include "utils/dns_error.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <mutex>
#include <optional>

using namespace dns_test;
using brinova::AdapterResolver;
using brinova::DohEndpoint;
using brinova::SelectedNic;
using brinova::ResolverSocketSet;

namespace {

// The adapter address is loopback, so sockets bound to it can reach the test servers on 127.0.0.x.
// The index stays 0 unless a test wants another cache key or an interface that does not exist.
SelectedNic nic_named(const std::string& name, unsigned if_index = 0)
{
    SelectedNic nic;
    nic.name = name;
    nic.ip = "127.0.0.1";
    nic.if_index = if_index;
    return nic;
}

// Gives the kind name, a colon and the message, for instance "resolve_failed: system timeout:
// timeout()". The tests compare this text or its beginning, so renaming a kind or rewording a
// message breaks their expectations.
std::string describe(const std::exception_ptr& failure)
{
    return brinova::failure_kind_name(failure) + ": " + brinova::failure_message(failure);
}

// A resolver wired as the pool wires it, with everything outside loopback replaced.
struct Harness {
    // How the system-proxy engine asks through an adapter: port 53 first, on these servers and port.
    struct PlainFirst {
        // These replace the built-in port-53 servers. Without a PlainFirst the harness leaves that
        // list empty, so no test sends a plain query to a real server.
        std::vector<std::string> servers;
        std::uint16_t port = 53;
    };

    // With no system function given, every system lookup throws host_unreachable, which lets a
    // test see that failure in the final message. A doh_port of 0 suits harnesses that have no
    // endpoints to contact.
    explicit Harness(std::vector<DohEndpoint> endpoints, std::uint16_t doh_port = 0,
                     std::function<std::vector<std::string>(const std::string&)> system = {},
                     std::optional<PlainFirst> plain_first = std::nullopt)
        : system_answer(std::move(system))
        , resolver(options(std::move(endpoints), doh_port, plain_first))
    {
    }
    // An abandoned system lookup may still run on a worker and touch this
    // harness: wait for it before any member goes.
    ~Harness() { workers.join(); }

    // Called from the constructor's initializer list, so it may use only members declared before
    // the resolver. The callbacks it builds capture this and read the harness while the resolver
    // runs, so the harness has to stay at one address and outlive every lookup.
    AdapterResolver::Options options(std::vector<DohEndpoint> endpoints, std::uint16_t doh_port,
                                     const std::optional<PlainFirst>& plain_first = std::nullopt)
    {
        AdapterResolver::Options o;
        // All three settings go together: the order, the servers asked first and their port, which
        // a test points at its own UDP server instead of 53.
        if (plain_first) {
            o.order = AdapterResolver::Order::port53_then_doh;
            o.builtin_dns_servers = plain_first->servers;
            o.dns_port = plain_first->port;
        }
        // The blocking system lookup goes to the thread pool, so the io_context stays free to run
        // timers and cancellations while the lookup sleeps.
        o.run_blocking = brinova::test::runner_on<std::vector<std::string>>(workers.get_executor());
        o.stop_requested = [this] { return stop_requested.load(); };
        o.doh_port = doh_port;
        if (!plain_first)
            o.builtin_dns_servers = {};
        o.initial_doh_endpoints = std::move(endpoints);
        // Time moves only when a test stores a new value, so cache expiry can be checked to the
        // exact boundary without waiting.
        o.clock = [this] { return clock_now.load(); };
        // Runs on a pool thread while the test thread may read the list, hence the lock. The host
        // is recorded before the answer is chosen, so a call that ends in an exception is counted
        // too.
        o.system_lookup = [this](const std::string& host) {
            {
                const std::lock_guard lock(mutex);
                system_calls.push_back(host);
            }
            // An empty std::function would throw bad_function_call when called. Testing it first
            // turns the missing answer into an ordinary network error that the resolver can
            // report.
            if (!system_answer)
                throw std::system_error(std::make_error_code(std::errc::host_unreachable), "no system resolver here");
            return system_answer(host);
        };
        return o;
    }

    // Runs one task to its end on the calling thread and returns its value or rethrows its
    // exception.
    template <class T>
    T run(asio::awaitable<T> task)
    {
        auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
        // An io_context that ran out of work stays stopped, and a later run() would return at once
        // and leave the future waiting forever. The restart makes repeated calls on one harness
        // possible.
        loop.restart();
        loop.run();
        return future.get();
    }

    std::string outcome(const std::string& domain, const SelectedNic& nic)
    {
        try {
            return "ok " + run(resolver._resolve_domain_via_nic(domain, nic));
        } catch (...) {
            return describe(std::current_exception());
        }
    }

    // Returns a copy taken under the lock, since an abandoned lookup may still be adding to the
    // list on a worker.
    std::vector<std::string> system_calls_made()
    {
        const std::lock_guard lock(mutex);
        return system_calls;
    }

    asio::io_context loop;
    // The pool is declared before the resolver because options() takes its executor while the
    // resolver is being constructed.
    asio::thread_pool workers{2};
    std::atomic<bool> stop_requested{false};
    // An entry cached before a test moves the clock expires at 1000.0 plus DNS_CACHE_TTL, and the
    // cache tests compute their boundaries from that.
    std::atomic<double> clock_now{1000.0};
    std::mutex mutex;
    std::vector<std::string> system_calls;
    std::function<std::vector<std::string>(const std::string&)> system_answer;
    // Must stay the last member. It is built after everything its callbacks use and destroyed
    // before any of it.
    AdapterResolver resolver;
};

// Lists only: nothing is sent, so the built-in servers and endpoints stay.
AdapterResolver::Options options_on(asio::thread_pool& workers)
{
    AdapterResolver::Options o;
    o.run_blocking = brinova::test::runner_on<std::vector<std::string>>(workers.get_executor());
    return o;
}

// Every endpoint made here carries the same host name and path, and only the address differs. The
// port is not part of an endpoint; it comes from the harness's doh_port.
DohEndpoint loopback_endpoint(const std::string& ip)
{
    return {ip, InstalledCa::doh_host, "/dns-query"};
}

// The domain a DoH request asked for.
std::vector<std::string> asked_domains(const DohServer& server, const std::vector<DnsBytes>& bodies)
{
    std::vector<std::string> out;
    for (const auto& body : bodies)
        out.push_back(query_domain(body));
    return out;
}

}  // namespace

// ---- lists ---------------------------------------------------------------------

TEST(ResolverLists, ConfiguredServersKeepTheUsersFirstThenTheMissingBuiltIns)
{
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"  192.168.1.1\t"}, {"192.168.1.1", "223.5.5.5", "119.29.29.29"}},
        {{"119.29.29.29"}, {"119.29.29.29", "223.5.5.5"}},
        {{"223.5.5.5"}, {"223.5.5.5", "119.29.29.29"}},
        {{"127.0.0.1"}, {"223.5.5.5", "119.29.29.29"}},
        {{""}, {"223.5.5.5", "119.29.29.29"}},
        {{}, {"223.5.5.5", "119.29.29.29"}},
        {{"8.8.8.8", "8.8.8.8"}, {"8.8.8.8", "223.5.5.5", "119.29.29.29"}},
        {{"01.2.3.4"}, {"01.2.3.4", "223.5.5.5", "119.29.29.29"}},  // kept as written
    };
    asio::thread_pool workers(1);
    for (const auto& c : cases) {
        // A new resolver for each row keeps one row's list from hiding a mistake in the next.
        AdapterResolver resolver(options_on(workers));
        resolver.set_dns_servers(c.given);
        EXPECT_EQ(resolver.configured_dns_servers(), c.expected) << ::testing::PrintToString(c.given);
    }
}

TEST(ResolverLists, ProviderKeySelectsItsEndpointsAndAnythingElseAllFive)
{
    asio::thread_pool workers(1);
    AdapterResolver resolver(options_on(workers));
    const auto& google = AdapterResolver::DOH_PRESETS.at("google");
    // The three spellings must select the same preset, so the key is compared without its
    // surrounding blanks and without regard to case.
    for (const char* key : {"google", " GooGle ", "GOOGLE"}) {
        resolver.set_doh_provider(key);
        EXPECT_EQ(resolver.doh_endpoints(), google) << key;
    }
    for (const char* key : {"auto", "", "  ", "quad9"}) {
        // Another preset is selected first. Otherwise a key that was silently ignored would still
        // find the default list left by the previous round and pass.
        resolver.set_doh_provider("dnspod");
        resolver.set_doh_provider(key);
        EXPECT_EQ(resolver.doh_endpoints(), AdapterResolver::DEFAULT_DOH_ENDPOINTS) << key;
        EXPECT_EQ(resolver.doh_endpoints().front().endpoint_ip, "223.5.5.5");
    }
    // Two endpoints of one provider share its host name; the providers' names differ.
    std::set<std::string> hosts;
    // front() needs every preset to hold at least one endpoint, so an empty preset must not be
    // added to the table.
    for (const auto& [key, endpoints] : AdapterResolver::DOH_PRESETS) {
        hosts.insert(endpoints.front().host);
        for (const auto& endpoint : endpoints)
            EXPECT_EQ(endpoint.host, endpoints.front().host) << key;
    }
    // The set drops repeated names, so equal sizes mean that no two providers share a host.
    EXPECT_EQ(hosts.size(), AdapterResolver::DOH_PRESETS.size());
}

TEST(ResolverLists, AddressFilter)
{
    for (const char* ip : {"10.0.0.1", "172.16.0.1", "192.168.1.1", "225.1.1.1", "240.0.0.1", "169.253.1.1",
                           "198.20.0.1", "01.2.3.4", " 8.8.8.8 "})
        EXPECT_TRUE(AdapterResolver::_is_usable_ipv4(ip)) << ip;
    // Refused are special ranges, wrong numbers of parts, parts that are empty, signed, too large
    // or not plain decimal digits, and IPv6. A blank inside the text is refused too, whereas
    // blanks around an address are accepted above.
    for (const char* ip : {"0.1.2.3", "127.0.0.1", "224.0.0.251", "255.255.255.255", "169.254.10.10", "198.18.0.1",
                           "198.19.255.254", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1..2.3", "a.b.c.d", "-1.2.3.4",
                           "::1", "2001:db8::1", "", "1.2.3.4 5", "0x7f.0.0.1", "99999999999.1.1.1",
                           "1.2.3.\xD9\xA3"})
        EXPECT_FALSE(AdapterResolver::_is_usable_ipv4(ip)) << ip;
}

TEST(ResolverLists, AdapterServersComeFirstThenConfiguredThenBuiltIns)
{
    asio::thread_pool workers(1);
    AdapterResolver resolver(options_on(workers));
    struct Case {
        std::vector<std::string> adapter;
        std::vector<std::string> configured;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"192.168.1.1", "fe80::1"}, {"223.5.5.5"}, {"192.168.1.1", "223.5.5.5", "119.29.29.29"}},
        {{"192.168.1.1,192.168.1.2"}, {"223.5.5.5"}, {"223.5.5.5", "119.29.29.29"}},
        {{}, {"10.0.0.53"}, {"10.0.0.53", "223.5.5.5", "119.29.29.29"}},
        {{"10.0.0.53", "119.29.29.29"}, {"10.0.0.53"}, {"10.0.0.53", "119.29.29.29", "223.5.5.5"}},
    };
    for (const auto& c : cases) {
        // Replaces the configured list on the shared resolver, so no row depends on the one before
        // it.
        resolver.set_dns_servers(c.configured);
        SelectedNic nic;
        nic.dns_servers = c.adapter;
        EXPECT_EQ(resolver._dns_servers_for_nic(nic), c.expected) << ::testing::PrintToString(c.adapter);
    }
}

// ---- cache and shared lookups ---------------------------------------------------------

class ResolverCache : public ::testing::Test {
protected:
    // Runs before each test body, so the test CA is in place before a server takes its identity or
    // a resolver opens a TLS connection.
    void SetUp() override { installed_ca(); }

    // Answers 192.0.2.<n> where n counts the requests; remembers every queried body.
    DohServer& counting_server(const std::string& ip, bool fail = false)
    {
        // The body is stored before the answer is built, so the first request already sees size 1
        // and gets 192.0.2.1. A request answered with 503 is stored as well, which lets tests
        // count failed attempts.
        servers.push_back(std::make_unique<DohServer>(ip, 0, installed_ca().identity, [this, fail](const auto& r) {
            const std::lock_guard lock(mutex);
            bodies.push_back(r.body);
            if (fail)
                return Script{{0, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"}};
            return DohServer::answer(r, "192.0.2." + std::to_string(bodies.size()));
        }));
        return *servers.back();
    }

    // Copies under the same lock the server handlers take, so a test can look at the queries while
    // the servers are still alive.
    std::vector<DnsBytes> asked()
    {
        const std::lock_guard lock(mutex);
        return bodies;
    }

    std::mutex mutex;
    std::vector<DnsBytes> bodies;
    // Declared after the mutex and the bodies, so the servers are destroyed first and no handler
    // can touch members that are already gone.
    std::vector<std::unique_ptr<DohServer>> servers;
};

TEST_F(ResolverCache, FreshEntryAnswersWithoutAQueryAndExpiresAtItsTtl)
{
    auto& server = counting_server("127.0.0.2");
    Harness h({loopback_endpoint("127.0.0.2")}, server.port());
    const SelectedNic nic = nic_named("eth");

    // The clock stands at 1000.0 here. The trailing dot is removed before the query is sent but
    // the letter case is kept, as the recorded "Example.COM" shows further down.
    EXPECT_EQ(h.outcome("Example.COM.", nic), "ok 192.0.2.1");
    // The same name in another spelling is the same key: no query.
    EXPECT_EQ(h.outcome("example.com", nic), "ok 192.0.2.1");
    // Half a second before expiry the entry is still fresh, so the address ends in 1: no second
    // request was counted.
    h.clock_now = 1000.0 + AdapterResolver::DNS_CACHE_TTL - 0.5;
    EXPECT_EQ(h.outcome("EXAMPLE.com", nic), "ok 192.0.2.1");
    // An entry whose expiry equals the clock is stale.
    h.clock_now = 1000.0 + AdapterResolver::DNS_CACHE_TTL;
    EXPECT_EQ(h.outcome("example.com.", nic), "ok 192.0.2.2");
    // The queries carry the text of the caller that started them.
    EXPECT_EQ(asked_domains(server, asked()), (std::vector<std::string>{"Example.COM", "example.com"}));

    // Another interface index is another key.
    EXPECT_EQ(h.outcome("example.com", nic_named("lo", 1)), "ok 192.0.2.3");
    // One entry for each adapter. The refreshed lookup replaced the stale entry under its own key
    // instead of adding another.
    EXPECT_EQ(h.resolver.dns_cache().size(), 2U);
}

TEST_F(ResolverCache, ConcurrentCallersShareOneLookupAndItsOutcome)
{
    // The same ten callers run once against a server that answers and once against one that
    // returns 503, because a shared failure must reach every waiter just as a shared address does.
    for (const bool fail : {false, true}) {
        bodies.clear();
        auto& server = counting_server(fail ? "127.0.0.4" : "127.0.0.3", fail);
        Harness h({{fail ? "127.0.0.4" : "127.0.0.3", InstalledCa::doh_host, "/dns-query"}}, server.port());
        std::vector<std::future<std::string>> results;
        for (int i = 0; i < 10; ++i) {
            // Nothing runs until the loop does, so all ten callers are queued before the first
            // lookup can finish. The alternating spellings prove that callers are joined by the
            // normalised name, not by the text they passed.
            results.push_back(asio::co_spawn(h.loop, h.resolver._resolve_domain_via_nic(i % 2 ? "Shared.Test" : "shared.test.", nic_named("eth")),
                                             asio::use_future));
        }
        h.loop.run();
        // A set keeps only different texts. Ten identical outcomes leave one element; a single
        // caller with its own error would leave two.
        std::set<std::string> outcomes;
        for (auto& result : results) {
            try {
                outcomes.insert("ok " + result.get());
            } catch (...) {
                outcomes.insert(describe(std::current_exception()));
            }
        }
        // One request in the failing round as well: the waiters take over the failure and do not
        // each try again.
        EXPECT_EQ(asked().size(), 1U) << fail;
        ASSERT_EQ(outcomes.size(), 1U) << ::testing::PrintToString(outcomes);
        // rfind with position 0 matches only at the start, so this is a prefix test. The failure
        // text goes on with details that are not compared here.
        EXPECT_EQ(outcomes.begin()->rfind(fail ? "resolve_failed: " : "ok 192.0.2.1", 0), 0U) << *outcomes.begin();
        EXPECT_EQ(h.resolver.inflight_count(), 0U);
        // Only a success is stored. A cached failure would keep the name unusable for a whole TTL
        // after a short outage.
        EXPECT_EQ(h.resolver.dns_cache().size(), fail ? 0U : 1U);
    }
}

TEST_F(ResolverCache, FailureIsNotCachedAndAStaleEntryStaysAsItWas)
{
    std::atomic<bool> failing{false};
    servers.push_back(std::make_unique<DohServer>("127.0.0.5", 0, installed_ca().identity, [&](const auto& r) {
        if (failing)
            return Script{{0, "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}};
        return DohServer::answer(r, "192.0.2.77");
    }));
    Harness h({loopback_endpoint("127.0.0.5")}, servers.back()->port());
    const SelectedNic nic = nic_named("eth");
    EXPECT_EQ(h.outcome("stale.test", nic), "ok 192.0.2.77");
    // A copy is kept, not a reference, so the comparison below is against the entry as it was
    // before the failed refresh.
    const auto before = h.resolver.dns_cache().at(AdapterResolver::cache_key("stale.test", nic));

    failing = true;
    // Far enough on that the entry from 1000.0 is stale and the next call has to ask the server.
    h.clock_now = 5000.0;
    // A stale address is not handed out as a substitute when the refresh fails; the caller gets
    // the failure.
    EXPECT_EQ(h.outcome("stale.test", nic).rfind("resolve_failed: ", 0), 0U);
    const auto after = h.resolver.dns_cache().at(AdapterResolver::cache_key("stale.test", nic));
    // The failed refresh neither extended nor removed the entry. An extended expiry would make the
    // old address look fresh to the next caller.
    EXPECT_EQ(after.expiry, before.expiry);
    EXPECT_EQ(after.address, before.address);
    EXPECT_EQ(h.resolver.inflight_count(), 0U);

    // The next request starts a full new resolution, which now succeeds.
    failing = false;
    EXPECT_EQ(h.outcome("stale.test", nic), "ok 192.0.2.77");
    EXPECT_EQ(h.resolver.dns_cache().at(AdapterResolver::cache_key("stale.test", nic)).expiry,
              5000.0 + AdapterResolver::DNS_CACHE_TTL);
    // One request for the first answer, one for the failure and one for the recovery. A retry
    // inside a single resolution would raise this number.
    EXPECT_EQ(servers.back()->requests().size(), 3U);
}

TEST_F(ResolverCache, ASharedLookupEndsOnlyWhenItsLastWaiterIsCancelled)
{
    // A server that stalls, then closes: the lookup falls through to the system resolver.
    servers.push_back(std::make_unique<DohServer>("127.0.0.6", 0, installed_ca().identity,
                                                  [](const auto&) { return Script{{1.5, ""}}; }));
    struct Case {
        bool cancel_second;
        bool lookup_runs_on;  // the system resolver is reached and the survivor answered
    };
    // In the first round one of two waiters leaves and the lookup must go on for the other. In the
    // second round both leave and the lookup itself must stop.
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        Harness h({loopback_endpoint("127.0.0.6")}, servers.back()->port(), [](const std::string&) {
            return std::vector<std::string>{"192.0.2.200"};
        });
        asio::cancellation_signal cancel_first;
        asio::cancellation_signal cancel_second;
        auto first = asio::co_spawn(h.loop, h.resolver._resolve_domain_via_nic("slow.test", nic_named("eth")),
                                    asio::bind_cancellation_slot(cancel_first.slot(), asio::use_future));
        auto second = asio::co_spawn(h.loop, h.resolver._resolve_domain_via_nic("slow.test", nic_named("eth")),
                                     asio::bind_cancellation_slot(cancel_second.slot(), asio::use_future));
        // The cancellation comes at 0.3 s, well inside the server's 1.5 s stall, so both callers
        // are still waiting on the same lookup.
        asio::steady_timer later(h.loop, std::chrono::milliseconds(300));
        // The signals are emitted from a handler on the loop that runs the coroutines. Emitting
        // from another thread would race with the operations they cancel.
        later.async_wait([&](const asio::error_code&) {
            cancel_first.emit(asio::cancellation_type::terminal);
            if (c.cancel_second)
                cancel_second.emit(asio::cancellation_type::terminal);
        });
        h.loop.run();
        try {
            // get() is expected to throw while the message is still being built, and GoogleTest
            // records the failure only after that. The failure therefore appears only if the
            // cancelled waiter got an address.
            ADD_FAILURE() << "the cancelled waiter resolved to " << first.get();
        } catch (...) {
            EXPECT_TRUE(brinova::failure_is_cancellation(std::current_exception())) << describe(std::current_exception());
        }
        std::string survivor;
        try {
            survivor = "ok " + second.get();
        } catch (...) {
            survivor = describe(std::current_exception());
        }
        if (c.lookup_runs_on) {
            EXPECT_EQ(survivor, "ok 192.0.2.200");
            // Exactly one call: the lookup the survivor kept alive went on after the stall and was
            // not started afresh.
            EXPECT_EQ(h.system_calls_made(), std::vector<std::string>{"slow.test"});
            EXPECT_EQ(h.resolver.dns_cache().size(), 1U);
        } else {
            EXPECT_TRUE(survivor.find("cancel") != std::string::npos || survivor.find("abort") != std::string::npos)
                << survivor;
            // Cancellation is not a failure: the system resolver was never asked.
            EXPECT_TRUE(h.system_calls_made().empty());
            EXPECT_TRUE(h.resolver.dns_cache().empty());
        }
        // Holds in both rounds, so a cancelled lookup also has to close the connection that was
        // waiting on the stalled server.
        EXPECT_EQ(h.resolver.open_upstream_sockets(), 0U);
    }
}

TEST(ResolverCacheBound, ExpiredEntriesGoFirstThenTheOldest)
{
    std::atomic<double> clock{1000.0};
    AdapterResolver::Options o;
    asio::thread_pool workers{1};
    o.run_blocking = brinova::test::runner_on<std::vector<std::string>>(workers.get_executor());
    // With no servers and no endpoints, each resolution goes straight to the system function,
    // which makes filling the whole cache cheap.
    o.builtin_dns_servers = {};
    o.initial_doh_endpoints = {};
    o.clock = [&clock] { return clock.load(); };
    // The last octet stays between 1 and 200, so the address filter accepts every answer.
    // "early0.test" has 11 characters and gives 192.0.2.12.
    o.system_lookup = [](const std::string& host) {
        return std::vector<std::string>{"192.0.2." + std::to_string(host.size() % 200 + 1)};
    };
    AdapterResolver resolver(std::move(o));
    asio::io_context loop;
    auto resolve = [&](const std::string& name) {
        auto result = asio::co_spawn(loop, resolver._resolve_domain_via_nic(name, nic_named("eth")), asio::use_future);
        loop.restart();
        loop.run();
        return result.get();
    };
    const std::size_t cap = AdapterResolver::max_cache_entries;
    // Half of the cache is filled early; it has expired by the time the rest comes.
    for (std::size_t i = 0; i < cap / 2; ++i)
        resolve("early" + std::to_string(i) + ".test");
    // One second past the expiry of the early entries, which were all stored at 1000.0.
    clock = 1000.0 + AdapterResolver::DNS_CACHE_TTL + 1;
    // Subtracting instead of using cap / 2 again fills the cache exactly, also when the capacity
    // is odd.
    for (std::size_t i = 0; i < cap - cap / 2; ++i) {
        // The small step gives each entry an expiry of its own, so "the oldest" names exactly one
        // entry later on.
        clock = clock + 0.001;
        resolve("late" + std::to_string(i) + ".test");
    }
    // The expired half is still counted. Expired entries stay until an insertion into a full cache
    // needs room.
    EXPECT_EQ(resolver.dns_cache().size(), cap);
    resolve("one-more.test");
    // The expired half went, the fresh half stayed.
    EXPECT_EQ(resolver.dns_cache().size(), cap - cap / 2 + 1);
    EXPECT_EQ(resolver.dns_cache().count(AdapterResolver::cache_key("early0.test", nic_named("eth"))), 0U);

    // Nothing expired: the oldest fresh entry makes room.
    for (std::size_t i = 0; resolver.dns_cache().size() < cap; ++i) {
        clock = clock + 0.001;
        resolve("filler" + std::to_string(i) + ".test");
    }
    clock = clock + 0.001;
    resolve("newest.test");
    EXPECT_EQ(resolver.dns_cache().size(), cap);
    // late0 had the earliest expiry and went, while late1 stayed, so one insertion into a full
    // cache of fresh entries removes a single entry.
    EXPECT_EQ(resolver.dns_cache().count(AdapterResolver::cache_key("late0.test", nic_named("eth"))), 0U);
    EXPECT_EQ(resolver.dns_cache().count(AdapterResolver::cache_key("late1.test", nic_named("eth"))), 1U);
    EXPECT_EQ(resolver.dns_cache().count(AdapterResolver::cache_key("newest.test", nic_named("eth"))), 1U);
}

// ---- the system-proxy engine's order ------------------------------------------------

TEST_F(ResolverCache, PlainFirstOrderAsksPort53BeforeDohAndNeverTheSystem)
{
    auto& doh = counting_server("127.0.0.6");
    std::atomic<bool> udp_fails{false};
    dns_test::UdpDnsServer udp("127.0.0.1", 0, [&](const DnsBytes& q) {
        // The low four bits of the DNS flags hold the response code, so 0x8182 carries 2, which
        // the resolver reports as "dns rcode=2".
        return std::vector<dns_test::UdpDnsServer::Reply>{{0, udp_fails ? a_reply(q, {}, 0x8182) : a_reply(q, "203.0.113.5")}};
    });
    struct Case {
        const char* what;
        bool udp_fails;
        std::vector<DohEndpoint> endpoints;
        std::string expected;
        std::size_t doh_asked;
    };
    const Case cases[] = {
        {"port 53 answers: DNS over HTTPS is not asked", false, {loopback_endpoint("127.0.0.6")}, "ok 203.0.113.5", 0},
        {"port 53 fails: DNS over HTTPS answers", true, {loopback_endpoint("127.0.0.6")}, "ok 192.0.2.1", 1},
        {"both fail: no system resolver after them", true, {},
         "resolve_failed: udp/127.0.0.1 malformed_answer: malformed_answer('dns rcode=2'); tcp/127.0.0.1 ", 0},
    };
    for (const auto& c : cases) {
        bodies.clear();
        udp_fails = c.udp_fails;
        Harness h(c.endpoints, doh.port(), [](const std::string&) { return std::vector<std::string>{"203.0.113.99"}; },
                  Harness::PlainFirst{{"127.0.0.1"}, udp.port()});
        EXPECT_EQ(h.outcome("plain.test", nic_named("eth")).substr(0, c.expected.size()), c.expected) << c.what;
        EXPECT_EQ(asked().size(), c.doh_asked) << c.what;
        EXPECT_TRUE(h.system_calls_made().empty()) << c.what;
    }
}

// ---- the system resolver as last resort ---------------------------------------------

TEST(ResolverSystemFallback, DecidesAloneWithEmptyListsAndIsFiltered)
{
    struct Case {
        std::vector<std::string> answers;
        std::string expected;
    };
    // The answers are filtered in order and the first usable one wins: in the first row two are
    // refused and the third is taken. An answer list with nothing usable gives the same message as
    // an empty one.
    const Case cases[] = {
        {{"198.18.0.1", "127.0.0.1", "203.0.113.9"}, "ok 203.0.113.9"},
        {{"198.18.0.1"}, "resolve_failed: system resolver returned no usable A record"},
        {{}, "resolve_failed: system resolver returned no usable A record"},
    };
    for (const auto& c : cases) {
        Harness h({}, 0, [&](const std::string&) { return c.answers; });
        EXPECT_EQ(h.outcome("only.system.test", nic_named("eth")), c.expected);
        EXPECT_EQ(h.system_calls_made(), std::vector<std::string>{"only.system.test"});
    }
    // No system function is given, so the lookup throws. The expected text is put together from
    // the platform's own error number and message, which differ between systems.
    Harness failing({});
    EXPECT_EQ(failing.outcome("x.test", nic_named("eth")),
              "resolve_failed: system network_unreachable: network_unreachable(" + std::to_string(EHOSTUNREACH) + ", '"
                  + std::make_error_code(std::errc::host_unreachable).message() + "')");
}

TEST(ResolverSystemFallback, ASlowSystemLookupIsAbandonedAfterItsBound)
{
    Harness h({}, 0, [](const std::string&) {
        // Longer than the resolver waits, so the caller gets the timeout while the worker still
        // sleeps. The harness destructor then waits for that worker to finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(2300));
        return std::vector<std::string>{"203.0.113.1"};
    });
    EXPECT_EQ(h.outcome("slow.system.test", nic_named("eth")), "resolve_failed: system timeout: timeout()");
}

TEST(ResolverSystemFallback, AnAdapterWhoseLinkIsGoneFailsAsALinkFailureWithoutTheSystemResolver)
{
    // A bound but not listening port: the DoH attempt is refused (not a link failure).
    asio::io_context io;
    // Holding the port without listening makes connections to it fail at once and keeps another
    // process from taking it during the test.
    asio::ip::tcp::acceptor closed(io);
    closed.open(asio::ip::tcp::v4());
    closed.bind({asio::ip::address_v4::loopback(), 0});
    struct Case {
        const char* name;
        unsigned if_index;
        std::string expected;
        std::size_t system_calls;
    };
    // No interface has index 999999, so the attempt fails on the local side and the system
    // resolver must not be asked, since its answer would not have come through this adapter. A
    // refusal concerns the far end, and there the fallback is allowed.
    const Case cases[] = {
        {"interface gone", 999999U, "link no_such_device", 0},
        {"attempt refused", 0U, "ok 192.0.2.200", 1},
    };
    for (const auto& c : cases) {
        Harness h({loopback_endpoint("127.0.0.1")}, closed.local_endpoint().port(),
                  [](const std::string&) { return std::vector<std::string>{"192.0.2.200"}; });
        std::string outcome;
        try {
            // Calls run() directly because outcome() would turn the exception into text, and this
            // test needs the error code itself.
            outcome = "ok " + h.run(h.resolver._resolve_domain_via_nic("gone.test", nic_named("eth", c.if_index)));
        } catch (const std::system_error& e) {
            outcome = std::string(brinova::is_local_link_failure(e.code()) ? "link " : "other ")
                + (e.code() == std::errc::no_such_device ? "no_such_device" : e.code().message());
        } catch (...) {
            outcome = describe(std::current_exception());
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
        EXPECT_EQ(h.system_calls_made().size(), c.system_calls) << c.name;
    }
}

TEST(ResolverFailureMessage, KeepsTheLastEightLabels)
{
    installed_ca();
    // Five endpoints that refuse the connection: a bound but not listening port.
    asio::io_context context;
    asio::ip::tcp::socket closed(context, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::vector<DohEndpoint> endpoints;
    // The five endpoints share an address, so their host names are what tells the labels apart and
    // shows their order.
    for (int i = 1; i <= 5; ++i)
        endpoints.push_back({"127.0.0.1", "h" + std::to_string(i) + ".test", "/dns-query"});
    Harness h(endpoints, closed.local_endpoint().port(), [](const std::string&) { return std::vector<std::string>{}; });
    const std::string message = h.outcome("none.test", nic_named("eth"));
    std::vector<std::string> labels;
    // Cuts the text after the prefix at each "; ". After the last label find() returns npos, min()
    // turns that into the end of the text, and the step of two then leaves the loop.
    for (std::size_t at = std::string("resolve_failed: ").size(); at < message.size();) {
        const std::size_t end = std::min(message.find("; ", at), message.size());
        labels.push_back(message.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(labels.size(), 6U) << message;  // five DoH labels and the system label: all shown
    EXPECT_EQ(labels[0].rfind("doh/h1.test@127.0.0.1 connection_refused: connection_refused(", 0), 0U) << labels[0];
    EXPECT_EQ(labels[5], "system resolver returned no usable A record");
}

// ---- preflight -------------------------------------------------------------------

TEST(ResolverPreflight, OneLinePerAdapterInOrderWithTheFirstWorkingEndpoint)
{
    const auto& ca = installed_ca();
    DohServer good("127.0.0.7", 0, ca.identity, [](const auto& r) { return DohServer::answer(r, "192.0.2.50"); });
    // Both endpoints use the good server's port; the first address has no listener.
    Harness h({{"127.0.0.8", InstalledCa::doh_host, "/dns-query"}, {"127.0.0.7", InstalledCa::doh_host, "/dns-query"},
               {"127.0.0.7", "never.tried", "/dns-query"}},
              good.port());
    SelectedNic unnamed = nic_named("");
    SelectedNic anonymous = nic_named("");
    anonymous.ip = "";
    // Label order follows the order of the adapters passed in. An adapter without a name is shown
    // by its address, and one with neither is shown as "unknown".
    const auto [all_ok, details] = h.run(h.resolver._preflight_selected_nics_dns({nic_named("eth0"), unnamed, anonymous}));
    EXPECT_TRUE(all_ok);
    const std::string tail = ": DoH doh.rig.test -> 192.0.2.50";
    EXPECT_EQ(details, (std::vector<std::string>{"eth0" + tail, "127.0.0.1" + tail, "unknown" + tail}));
    for (const auto& head : good.requests().entries())
        EXPECT_NE(head.find("Host: doh.rig.test"), std::string::npos);
    // One successful query for each of the three adapters. The refused first endpoint never
    // reaches this server.
    EXPECT_EQ(good.requests().size(), 3U);  // the third endpoint is beyond the limit of two
}

TEST(ResolverPreflight, FailuresStopAndEmptySelection)
{
    installed_ca();
    asio::io_context context;
    asio::ip::tcp::socket closed(context, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // Both endpoints point at a bound port that nobody listens on, so each adapter uses up its
    // attempts without a success.
    Harness h({{"127.0.0.1", "a.test", "/dns-query"}, {"127.0.0.1", "b.test", "/dns-query"}},
              closed.local_endpoint().port());

    auto [ok, details] = h.run(h.resolver._preflight_selected_nics_dns({nic_named("wifi")}));
    EXPECT_FALSE(ok);
    // Every attempt's host and failure kind appear in one line, in the order tried, so the user
    // sees more than the last error.
    EXPECT_EQ(details, std::vector<std::string>{"wifi: DoH a.test: connection_refused; DoH b.test: connection_refused"});

    // Nothing to check counts as success with no lines, so callers need no special case for an
    // empty selection.
    auto [none_ok, none] = h.run(h.resolver._preflight_selected_nics_dns({}));
    EXPECT_TRUE(none_ok);
    EXPECT_TRUE(none.empty());

    // A requested stop still gives one line for each adapter but makes the overall result false,
    // so a cancelled check cannot pass for a successful one.
    h.stop_requested = true;
    auto [stopped_ok, stopped] = h.run(h.resolver._preflight_selected_nics_dns({nic_named("a"), nic_named("b")}));
    EXPECT_FALSE(stopped_ok);
    EXPECT_EQ(stopped, (std::vector<std::string>{"a: cancelled", "b: cancelled"}));
}
