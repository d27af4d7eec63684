// Resolver figures on loopback: lookups per second answered from the cache, and
// the cost of a cold DNS-over-HTTPS lookup (new TCP connection, TLS handshake,
// one POST) against a local TLS server with a certificate made here.
//
//   build/bench/dns_bench [cached-lookups] [cold-lookups]
#include "../tests/proxy_worker/dns_test_servers.h"
#include "../tests/support/blocking_runner.h"

#include "proxy_worker/adapter_resolver.h"
#include "proxy_worker/doh_client.h"

#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>

using namespace dns_test;
using brinova::AdapterResolver;
using brinova::SelectedNic;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps fractions of a millisecond, which the short lookups need, and uses a clock that never
// jumps back.
double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. The samples must not be empty.
// With 200 of them the median is at index 100 and p95 at 190; multiplying by 95 before dividing
// matters, because 95 / 100 is 0 in whole numbers.
void report(const char* what, std::vector<double> samples_ms)
{
    std::sort(samples_ms.begin(), samples_ms.end());
    const double mean = std::accumulate(samples_ms.begin(), samples_ms.end(), 0.0) / samples_ms.size();
    std::printf("%-44s n=%zu mean %.3f ms, median %.3f ms, p95 %.3f ms\n", what, samples_ms.size(), mean,
                samples_ms[samples_ms.size() / 2], samples_ms[samples_ms.size() * 95 / 100]);
}

}  // namespace

int main(int argc, char** argv)
{
    const long cached_lookups = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
    const int cold_lookups = argc > 2 ? std::atoi(argv[2]) : 200;

    const auto& ca = installed_ca();
    // Every question gets the same fixed address, taken from a range reserved for documentation.
    // The benchmark only resolves names and never connects to it. The port is read back with
    // server.port() below.
    DohServer server("127.0.0.1", 0, ca.identity, [](const DohServer::Request& r) {
        return DohServer::answer(r, "192.0.2.1");
    });

    SelectedNic nic;
    nic.name = "lo";
    nic.ip = "127.0.0.1";
    nic.if_index = 0U;

    // Cold DoH exchanges, as a worker thread runs them.
    {
        // Calls the client directly on this thread, without the resolver. The difference from the
        // cold resolver figure further down is therefore the cost of the cache miss and the hop to
        // a worker.
        const brinova::DohClient client(server.port());
        std::vector<double> samples;
        for (int i = 0; i < cold_lookups; ++i) {
            const auto start = Clock::now();
            client._query_dns_doh_sync("bench-" + std::to_string(i) + ".example", nic, "127.0.0.1",
                                       InstalledCa::doh_host, "/dns-query");
            samples.push_back(ms_since(start));
        }
        report("cold DoH exchange (connect+TLS+POST)", samples);
    }

    asio::io_context loop;
    // Takes the blocking exchanges, so that the thread running the loop is not held up by them.
    asio::thread_pool workers(4);
    AdapterResolver::Options options;
    options.run_blocking = brinova::test::runner_on<std::vector<std::string>>(workers.get_executor());
    options.doh_port = server.port();
    // With no built-in servers and a system lookup that finds nothing, the local DoH server is the
    // one source of answers left, so the cold figure measures that path.
    options.builtin_dns_servers = {};
    options.initial_doh_endpoints = {{"127.0.0.1", InstalledCa::doh_host, "/dns-query"}};
    options.system_lookup = [](const std::string&) { return std::vector<std::string>{}; };
    AdapterResolver resolver(options);

    // Cold lookups through the resolver: cache miss, worker-pool hop, DoH.
    {
        std::vector<double> samples;
        auto future = asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < cold_lookups; ++i) {
                    const auto start = Clock::now();
                    // Each name is new, so no earlier answer can serve it. Lookups are awaited one
                    // after another, so a sample holds one lookup and no waiting behind others.
                    co_await resolver._resolve_domain_via_nic("cold-" + std::to_string(i) + ".example", nic);
                    samples.push_back(ms_since(start));
                }
            }(),
            asio::use_future);
        loop.run();
        // Rethrows an exception that ended the coroutine, so a broken run is not reported as
        // figures.
        future.get();
        report("cold resolver lookup (miss -> DoH)", samples);
    }

    // Cached lookups: one name, and a rotation over 1000 names already cached.
    for (const int names : {1, 1000}) {
        double elapsed_ms = 0;
        auto future = asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                std::vector<std::string> domains;
                // Capitals and a final dot make any tidying of names that the resolver does part
                // of the measured cost.
                for (int i = 0; i < names; ++i)
                    domains.push_back("Cached-" + std::to_string(i) + ".Example.");
                // Fills the cache before the clock starts, so the slow first lookups stay out of
                // the figure.
                for (const auto& domain : domains)
                    co_await resolver._resolve_domain_via_nic(domain, nic);
                const auto start = Clock::now();
                for (long i = 0; i < cached_lookups; ++i)
                    co_await resolver._resolve_domain_via_nic(domains[static_cast<std::size_t>(i % names)], nic);
                elapsed_ms = ms_since(start);
            }(),
            asio::use_future);
        // The previous run() ended for lack of work, which leaves the context stopped. Without
        // restart() the next run() would return at once and future.get() would wait forever.
        loop.restart();
        loop.run();
        future.get();
        // For example, 1000000 lookups in 500 ms print as 2000000 lookups/s and 0.500 us each.
        std::printf("cached lookups, %4d name(s): %.0f lookups/s (%.3f us each)\n", names,
                    cached_lookups / (elapsed_ms / 1000.0), elapsed_ms * 1000.0 / cached_lookups);
    }
    return 0;
}
