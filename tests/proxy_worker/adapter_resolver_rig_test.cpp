// The resolver on the namespace rig: DNS servers (UDP, TCP) and a DoH server in
// the "internet" namespace answer according to the adapter a query came
// through, so each answer shows which adapter carried the query.
#include "proxy_worker/dns_test_servers.h"

#include "proxy_worker/adapter_resolver.h"
#include "support/blocking_runner.h"
#include "support/netns_rig.h"
#include "utils/dns_error.h"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <atomic>

using namespace dns_test;
using brinova::AdapterResolver;
using brinova::DnsTransport;
using brinova::DohClient;
using brinova::SelectedNic;
using brinova::ResolverSocketSet;
using brinova::test::NetnsRig;

namespace {

// "10.77.N.2" -> N (the rig's adapter number, 1-based).
int adapter_number(const std::string& peer)
{
    const std::size_t first = peer.find('.');
    const std::size_t second = peer.find('.', first + 1);
    const std::size_t third = peer.find('.', second + 1);
    return std::stoi(peer.substr(second + 1, third - second - 1));
}

// Gives "kind: message", the form the expected strings below are written in, such as "tls_error: "
// followed by details.
std::string describe(const std::exception_ptr& failure)
{
    return brinova::failure_kind_name(failure) + ": " + brinova::failure_message(failure);
}

// Turns a lookup into one comparable string: "ok " and the address, or the described failure.
// Catching here also keeps an expected exception from leaving the lambda that runs in the pc
// namespace.
template <class F>
std::string outcome_of(F&& f)
{
    try {
        return "ok " + f();
    } catch (...) {
        return describe(std::current_exception());
    }
}

// Without its own DNS servers the adapter leaves the resolver with just the configured list, which
// the order test relies on to know exactly which servers are asked.
SelectedNic nic_of(const brinova::test::RigAdapter& adapter, bool with_own_dns = true)
{
    SelectedNic nic;
    nic.name = adapter.name;
    nic.ip = adapter.address;
    nic.if_index = adapter.if_index;
    if (with_own_dns)
        nic.dns_servers = adapter.dns_servers;
    return nic;
}

// Servers in the internet namespace. DoH answers 192.0.2.(10+N), UDP
// 192.0.2.(20+N), TCP 192.0.2.(30+N) to adapter N, unless told to fail for it
// (DoH: 503; port 53: SERVFAIL).
struct Internet {
    static constexpr std::size_t max_adapters = 4;
    // Adapter numbers start at 1, so the extra slot lets a number index the flags directly. They
    // are atomic because tests change them while the servers are already running.
    std::array<std::atomic<bool>, max_adapters + 1> doh_fails{};
    std::array<std::atomic<bool>, max_adapters + 1> udp_fails{};
    std::array<std::atomic<bool>, max_adapters + 1> udp_truncates{};  // answers, but cut short (TC)
    std::array<std::atomic<bool>, max_adapters + 1> tcp_fails{};
    // The servers' handlers capture this object and read the flags above. Members are destroyed in
    // reverse order, so declaring the servers after the flags makes them go first.
    std::unique_ptr<DohServer> doh;
    std::vector<std::unique_ptr<UdpDnsServer>> udp;
    std::vector<std::unique_ptr<TcpDnsServer>> tcp;

    // A socket belongs to the network namespace of the thread that creates it, so the servers are
    // built inside the internet namespace. The peer address a handler sees then identifies the
    // adapter that carried the query.
    explicit Internet(NetnsRig& rig)
    {
        rig.run_in_internet([&] {
            doh = std::make_unique<DohServer>(NetnsRig::server_address(), 443, installed_ca().identity,
                                              [this](const DohServer::Request& r) {
                                                  const int n = adapter_number(r.peer);
                                                  if (doh_fails[n])
                                                      return Script{{0, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"}};
                                                  return DohServer::answer(r, "192.0.2." + std::to_string(10 + n));
                                              });
            for (const auto& adapter : rig.adapters()) {
                for (const auto& server : adapter.dns_servers) {
                    udp.push_back(std::make_unique<UdpDnsServer>(
                        server, 53, UdpDnsServer::PeerHandler([this](const DnsBytes& q, const std::string& peer) {
                            const int n = adapter_number(peer);
                            const std::string address = "192.0.2." + std::to_string(20 + n);
                            // Failure is tested before truncation, so it wins if both flags are
                            // set. 0x8182 is a response with rcode 2 (SERVFAIL); 0x8380 is a
                            // response without an error but with the TC bit, which should send the
                            // client to TCP.
                            return std::vector<UdpDnsServer::Reply>{
                                {0, udp_fails[n]       ? a_reply(q, {}, 0x8182)
                                    : udp_truncates[n] ? a_reply(q, {address}, 0x8380)
                                                       : a_reply(q, address)}};
                        })));
                    tcp.push_back(std::make_unique<TcpDnsServer>(
                        server, 53, TcpDnsServer::PeerHandler([this](const DnsBytes& q, const std::string& peer) {
                            const int n = adapter_number(peer);
                            return Script{{0, tcp_framed(tcp_fails[n] ? a_reply(q, {}, 0x8182)
                                                                      : a_reply(q, "192.0.2." + std::to_string(30 + n)))}};
                        })));
                }
            }
        });
    }

    // A running total that is not reset between cases, so a caller takes the difference between
    // two readings.
    std::size_t port53_queries() const
    {
        std::size_t total = 0;
        for (const auto& s : udp)
            total += s->queries().size();
        for (const auto& s : tcp)
            total += s->queries().size();
        return total;
    }
};

// A resolver as the pool wires it, inside the pc namespace; everything it may
// reach lives on the rig. Build and use it on one thread that entered the pc.
struct PcResolver {
    PcResolver(std::vector<std::string> configured, std::vector<std::string> system_answers = {})
        : resolver(options(std::move(system_answers)))
    {
        resolver.set_dns_servers(configured);
    }

    // Runs while the resolver member is being initialised, so the members it uses must be declared
    // before it. The built-in servers are emptied and the DoH endpoint is the rig's own, which
    // keeps lookups on the rig; the system resolver is replaced by a counted list of fixed
    // answers.
    AdapterResolver::Options options(std::vector<std::string> system_answers)
    {
        AdapterResolver::Options o;
        o.run_blocking = brinova::test::runner_on<std::vector<std::string>>(workers.get_executor());
        o.stop_requested = [this] { return stop_requested.load(); };
        o.builtin_dns_servers = {};
        o.initial_doh_endpoints = {{NetnsRig::server_address(), InstalledCa::doh_host, "/dns-query"}};
        o.system_lookup = [this, system_answers](const std::string&) {
            ++system_calls;
            return system_answers;
        };
        return o;
    }

    template <class T>
    T run(asio::awaitable<T> task)
    {
        auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
        // Once run() has returned for lack of work the context counts as stopped, and another
        // run() would return at once. restart() lets one PcResolver run several tasks.
        loop.restart();
        loop.run();
        // Rethrows whatever the coroutine threw, which is how failures reach outcome_of.
        return future.get();
    }

    asio::io_context loop;
    asio::thread_pool workers{2};
    std::atomic<bool> stop_requested{false};
    std::atomic<int> system_calls{0};
    // Declared last so that it is built after the loop, the workers and the counters its options
    // refer to, and destroyed before them.
    AdapterResolver resolver;
};

}  // namespace

TEST(ResolverOnRig, EachQueryLeavesThroughTheAdapterItNames)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    installed_ca();
    NetnsRig rig(2);
    Internet internet(rig);
    // Both adapters ask the same server, so a differing answer can come from the adapter alone and
    // not from the choice of server.
    const std::string server = rig.adapter(0).dns_servers.at(0);  // one server, reachable through both

    for (std::size_t i = 0; i < rig.adapters().size(); ++i) {
        const SelectedNic nic = nic_of(rig.adapter(i));
        const std::string n = std::to_string(i + 1);
        const auto results = rig.run_in_pc([&] {
            // Everything that opens sockets is created inside this lambda, so that it lives in the
            // pc namespace.
            asio::io_context loop;
            ResolverSocketSet sockets;
            DnsTransport transport(sockets);
            const DohClient doh;
            auto run = [&](asio::awaitable<std::string> task) {
                auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
                loop.restart();
                loop.run();
                return future.get();
            };
            return std::vector<std::string>{
                outcome_of([&] { return run(transport._query_dns_udp("which.rig.test", nic, server)); }),
                outcome_of([&] { return run(transport._query_dns_tcp("which.rig.test", nic, server)); }),
                outcome_of([&] {
                    return doh._query_dns_doh_sync("which.rig.test", nic, NetnsRig::server_address(),
                                                   InstalledCa::doh_host, "/dns-query");
                }),
                outcome_of([&] {
                    // Same server address as the query before, but a name its certificate is not
                    // expected to cover, so the TLS handshake has to fail.
                    return doh._query_dns_doh_sync("which.rig.test", nic, NetnsRig::server_address(), "wrong.rig.test",
                                                   "/dns-query");
                }),
            };
        });
        EXPECT_EQ(results[0], "ok 192.0.2.2" + n) << "udp via " << nic.name;
        EXPECT_EQ(results[1], "ok 192.0.2.3" + n) << "tcp via " << nic.name;
        EXPECT_EQ(results[2], "ok 192.0.2.1" + n) << "doh via " << nic.name;
        // rfind from position 0 tests for a prefix; the rest of the TLS message is left open.
        EXPECT_EQ(results[3].rfind("tls_error: ", 0), 0U) << "doh under a wrong host name via " << nic.name << ": "
                                                         << results[3];
    }
    EXPECT_EQ(internet.doh->requests().size(), 2U);  // the wrong host name never got as far as a request
}

// Makes one step after another fail and checks both the answer and how many queries it took. The
// query always leaves through the first adapter, so only the flags at index 1 are set.
TEST(ResolverOnRig, OrderIsDohThenUdpAndTcpPerServerThenTheSystemResolver)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    installed_ca();
    NetnsRig rig(2);
    Internet internet(rig);
    const std::string s1 = rig.adapter(0).dns_servers.at(0);
    const std::string s2 = rig.adapter(1).dns_servers.at(0);

    struct Case {
        const char* what;
        bool doh_fails, udp_fails, tcp_fails, udp_truncates;
        std::vector<std::string> system_answers;
        std::string expected;
        // Queries this case adds on port 53, UDP and TCP together, over all servers.
        std::size_t port53_queries;
        int system_calls;
    };
    const std::string doh_label = "doh/doh.rig.test@198.18.0.1 malformed_answer: malformed_answer('HTTP/1.1 503 Busy')";
    auto port53_label = [](const char* proto, const std::string& server) {
        return std::string(proto) + "/" + server + " malformed_answer: malformed_answer('dns rcode=2')";
    };
    const Case cases[] = {
        {"DoH answers: no port-53 query", false, false, false, false, {}, "ok 192.0.2.11", 0, 0},
        {"UDP of the first server", true, false, false, false, {}, "ok 192.0.2.21", 1, 0},
        {"TCP of the first server before the second server", true, true, false, false, {}, "ok 192.0.2.31", 2, 0},
        {"a cut-short UDP answer is asked again over TCP", true, false, false, true, {}, "ok 192.0.2.31", 2, 0},
        {"system resolver last", true, true, true, false, {"198.18.0.9", "203.0.113.7"}, "ok 203.0.113.7", 4, 1},
        {"everything fails", true, true, true, false, {"198.18.0.9"},
         "resolve_failed: " + doh_label + "; " + port53_label("udp", s1) + "; " + port53_label("tcp", s1) + "; "
             + port53_label("udp", s2) + "; " + port53_label("tcp", s2) + "; system resolver returned no usable A record",
         4, 1},
    };
    for (const auto& c : cases) {
        internet.doh_fails[1] = c.doh_fails;
        internet.udp_fails[1] = c.udp_fails;
        internet.tcp_fails[1] = c.tcp_fails;
        internet.udp_truncates[1] = c.udp_truncates;
        const std::size_t port53_before = internet.port53_queries();
        const auto [result, system_calls] = rig.run_in_pc([&] {
            // A new resolver for each case, since the same name is looked up every time and
            // nothing learned in one case may answer the next.
            PcResolver pc({s1, s2}, c.system_answers);
            const std::string r = outcome_of([&] {
                return pc.run(pc.resolver._resolve_domain_via_nic("order.rig.test", nic_of(rig.adapter(0), false)));
            });
            // Whether the lookup succeeded or failed, no upstream socket may stay registered
            // afterwards.
            EXPECT_EQ(pc.resolver.open_upstream_sockets(), 0U);
            return std::pair{r, pc.system_calls.load()};
        });
        EXPECT_EQ(result, c.expected) << c.what;
        EXPECT_EQ(internet.port53_queries() - port53_before, c.port53_queries) << c.what;
        EXPECT_EQ(system_calls, c.system_calls) << c.what;
    }
}

// Gives each of three adapters a different state and checks the overall verdict together with the
// line reported for each one.
TEST(ResolverOnRig, PreflightChecksEveryAdapterThroughItself)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    installed_ca();
    NetnsRig rig(3);
    Internet internet(rig);
    // wan0: DoH works. wan1: DoH fails, its own DNS server answers over UDP.
    // wan2: everything fails.
    internet.doh_fails[2] = internet.doh_fails[3] = true;
    // The flag follows the adapter and not the server, so adapter 3 gets SERVFAIL from its own DNS
    // server and from the configured one alike.
    internet.udp_fails[3] = true;
    const std::string configured = rig.adapter(0).dns_servers.at(0);

    const auto [all_ok, details] = rig.run_in_pc([&] {
        PcResolver pc({configured});
        std::vector<SelectedNic> nics;
        for (const auto& adapter : rig.adapters())
            nics.push_back(nic_of(adapter));
        return pc.run(pc.resolver._preflight_selected_nics_dns(nics));
    });
    EXPECT_FALSE(all_ok);
    const auto& a = rig.adapters();
    EXPECT_EQ(details, (std::vector<std::string>{
                           a[0].name + ": DoH doh.rig.test -> 192.0.2.11",
                           a[1].name + ": DNS " + a[1].dns_servers[0] + " -> 192.0.2.22 (DoH preflight unavailable)",
                           a[2].name + ": DoH doh.rig.test: malformed_answer; DNS " + a[2].dns_servers[0]
                               + ": malformed_answer; DNS " + configured + ": malformed_answer",
                       }));
    for (const auto& server : internet.udp) {
        for (const auto& domain : server->queries().entries())
            EXPECT_EQ(domain, AdapterResolver::DNS_PREFLIGHT_DOMAIN);
    }
    // Port 53 over UDP only.
    for (const auto& server : internet.tcp)
        EXPECT_EQ(server->queries().size(), 0U);

    // Restores just DoH for adapter 3. Its UDP still fails, and so does DoH for adapter 2, yet the
    // verdict turns good: one working way per adapter is enough.
    internet.doh_fails[3] = false;
    const auto [now_ok, _] = rig.run_in_pc([&] {
        PcResolver pc({configured});
        std::vector<SelectedNic> nics;
        for (const auto& adapter : rig.adapters())
            nics.push_back(nic_of(adapter));
        return pc.run(pc.resolver._preflight_selected_nics_dns(nics));
    });
    EXPECT_TRUE(now_ok);
}
