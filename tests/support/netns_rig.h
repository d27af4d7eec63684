#pragma once

// A throw-away multi-adapter network for tests.
//
// NetnsRig builds two network namespaces per instance:
//   - "pc": the machine under test, with one veth adapter per AdapterSpec
//     (default names "wan0", "wan1", ...; addresses 10.77.<n>.2/24), each with
//     its own IPv4 default route through its own gateway (10.77.<n>.1), with
//     rising metrics so adapter 0 carries the default route;
//   - "internet": the far end of every veth. It holds each adapter's gateway
//     address, each adapter's DNS server address (10.78.<n>.53 by default) and
//     the general server address 198.18.0.1 on its loopback. Servers that a
//     test runs here see the address of the adapter a connection came through.
// Names carry the creating process's pid ("brn<pid>_<seq>pc"); the destructor
// removes both namespaces, and each new rig first removes those left behind by
// processes that no longer run (a killed test leaves nothing for long).
//
// Code runs "inside" a namespace on a thread that entered it (network
// namespaces are per thread; sockets keep the namespace they were made in):
//
//   TEST(Pin, SocketOnAdapterBReachesServerAsB) {
//       BRINOVA_REQUIRE_NETNS_RIG();
//       brinova::test::NetnsRig rig(2);
//       auto server = rig.start_in_internet([&](std::stop_token stop) { ... });
//       auto seen = rig.run_in_pc([&] { /* connect from adapter 1 */ return ...; });
//       EXPECT_EQ(seen, rig.adapter(1).address);
//   }
//
// Processes run there with exec_in_pc/exec_in_internet (`ip netns exec`).
// Only the rig's own addresses and loopback are ever targets.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace brinova::test {

// Why the rig cannot be built here (not root, no `ip`, namespaces refused),
// or nothing when it can. The probe runs once per process.
std::optional<std::string> netns_rig_unavailable_reason();

// Skips the current test, with the reason, when the rig cannot be built.
#define BRINOVA_REQUIRE_NETNS_RIG()                                                     \
    do {                                                                                \
        if (const auto brinova_rig_reason = ::brinova::test::netns_rig_unavailable_reason()) \
            GTEST_SKIP() << *brinova_rig_reason;                                        \
    } while (0)

// Shaping of one adapter's path, applied on both ends of its veth pair.
// With the kernel's netem scheduler everything goes through netem; without
// it, rate uses tbf, loss a random drop in nftables, and delay and jitter
// cannot be had (see can_shape()).
struct LinkShaping {
    int rate_kbit = 0;          // 0: unlimited
    int delay_ms = 0;           // one way, each direction
    int jitter_ms = 0;
    double loss_percent = 0.0;  // each direction

    bool any() const { return rate_kbit > 0 || delay_ms > 0 || jitter_ms > 0 || loss_percent > 0.0; }
};

struct AdapterSpec {
    std::string name;                      // inside the pc namespace; default "wan<n>"
    std::string address;                   // default "10.77.<n+1>.2"
    int prefix = 24;
    std::string gateway;                   // default "10.77.<n+1>.1"; "-": no default route
    std::vector<std::string> dns_servers;  // default {"10.78.<n+1>.53"}; held by the internet side
    int route_metric = -1;                 // default 100 + 100 * n
    LinkShaping shaping;
    bool up = true;
};

// One adapter as built.
struct RigAdapter {
    std::string name;
    std::string address;
    int prefix = 24;
    std::string gateway;  // empty: no default route
    std::vector<std::string> dns_servers;
    int route_metric = 0;
    unsigned if_index = 0;  // in the pc namespace
    std::string peer_name;  // the far end, in the internet namespace
};

class RigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NetnsRig {
public:
    // `adapter_count` default adapters.
    explicit NetnsRig(int adapter_count = 2);
    explicit NetnsRig(std::vector<AdapterSpec> adapters);
    ~NetnsRig();
    NetnsRig(const NetnsRig&) = delete;
    NetnsRig& operator=(const NetnsRig&) = delete;

    const std::string& pc() const { return _pc; }              // namespace names
    const std::string& internet() const { return _internet; }
    const std::vector<RigAdapter>& adapters() const { return _adapters; }
    const RigAdapter& adapter(std::size_t i) const { return _adapters.at(i); }
    // An address on the internet side's loopback, reachable through every adapter.
    static std::string server_address() { return "198.18.0.1"; }
    // A private folder of this rig (removed with it), e.g. for DNS source files.
    const std::string& work_dir() const { return _work_dir; }

    // Runs `fn` on a new thread inside the namespace and returns its result;
    // an exception thrown by `fn` is rethrown here.
    template <typename F>
    auto run_in_pc(F&& fn) { return run_in(_pc, std::forward<F>(fn)); }
    template <typename F>
    auto run_in_internet(F&& fn) { return run_in(_internet, std::forward<F>(fn)); }

    // Starts `fn(stop_token)` on a thread inside the namespace; the returned
    // jthread asks it to stop and joins when destroyed. Declare it after the rig.
    std::jthread start_in_pc(std::function<void(std::stop_token)> fn) { return start_in(_pc, std::move(fn)); }
    std::jthread start_in_internet(std::function<void(std::stop_token)> fn) { return start_in(_internet, std::move(fn)); }

    // Runs a program inside a namespace through `ip netns exec`.
    platform::ProcessResult exec_in_pc(const std::string& program, const std::vector<std::string>& args,
                                       const platform::ProcessOptions& options = {}) const;
    platform::ProcessResult exec_in_internet(const std::string& program, const std::vector<std::string>& args,
                                             const platform::ProcessOptions& options = {}) const;

    // Switches adapter i's link on or off (its default route goes with it).
    void set_link_up(std::size_t i, bool up);
    // Replaces adapter i's shaping; throws RigError when it cannot be had here.
    void set_shaping(std::size_t i, const LinkShaping& shaping);
    // Makes the internet side silently drop what adapter i sends to
    // `destination` (an address or prefix), as a censor on that path would.
    void block_path(std::size_t i, const std::string& destination);
    void unblock_path(std::size_t i, const std::string& destination);
    // The system resolver of programs run with exec_in_pc: `nameservers` in
    // their resolv.conf, hosts from files and DNS only. Removed with the rig.
    void set_pc_resolver(const std::vector<std::string>& nameservers) const;
    // Writes per-link DNS state files for the adapters (systemd-networkd's
    // format, "<dir>/<ifindex>" with "DNS=a b") and a resolv.conf naming
    // adapter 0's servers; returns the folder holding them.
    std::string write_dns_state() const;

    // Adds a TUN interface `name` with `address_cidr` to the pc namespace and
    // brings it up; it stays up (has carrier) while the returned holder lives.
    class TunHolder {
    public:
        explicit TunHolder(int fd) : _fd(fd) {}
        TunHolder(TunHolder&& o) noexcept : _fd(std::exchange(o._fd, -1)) {}
        TunHolder& operator=(TunHolder&&) = delete;
        ~TunHolder();

    private:
        int _fd;
    };
    TunHolder add_tun_in_pc(const std::string& name, const std::string& address_cidr);

    // Runs `ip -n <namespace> args...`; throws RigError on failure.
    void ip(const std::string& ns, const std::vector<std::string>& args) const;

    // True when the kernel can delay, jitter and drop (netem).
    static bool netem_available();
    // True when set_shaping can apply `shaping` here: rate always, loss with
    // netem or nftables, delay and jitter only with netem.
    static bool can_shape(const LinkShaping& shaping);

    // Runs `fn` on a thread that entered the named network namespace.
    template <typename F>
    static auto run_in(const std::string& ns, F&& fn) -> std::invoke_result_t<F>
    {
        using R = std::invoke_result_t<F>;
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto result = task.get_future();
        std::string failure;
        std::thread worker([&] {
            if (auto err = enter_namespace(ns)) {
                failure = *err;
                return;
            }
            task();
        });
        worker.join();
        if (!failure.empty())
            throw RigError(failure);
        return result.get();
    }

    static std::jthread start_in(const std::string& ns, std::function<void(std::stop_token)> fn);

    // Enters the named namespace on the calling thread; the error text on failure.
    static std::optional<std::string> enter_namespace(const std::string& ns);

    // Removes rigs whose creating process is gone; returns how many namespaces it removed.
    static int sweep_stale();

private:
    void build(std::vector<AdapterSpec> specs);
    void teardown() noexcept;
    void apply_shaping(const RigAdapter& a, const LinkShaping& shaping);

    std::string _prefix;
    std::string _pc;
    std::string _internet;
    std::string _work_dir;
    std::vector<RigAdapter> _adapters;
    std::vector<bool> _shaped;
    std::vector<bool> _lossy;
};

}  // namespace brinova::test

namespace brinova::test {

// A TCP server on a thread inside a namespace that answers every connection
// with the peer's IPv4 address and a newline, then closes it: the simplest
// way to see which adapter a connection came through.
class WhoAmIServer {
public:
    // Listens on `address` (port 0: the system picks) inside namespace `ns`.
    WhoAmIServer(const std::string& ns, const std::string& address, unsigned short port = 0);
    ~WhoAmIServer();
    unsigned short port() const { return _port; }
    int connections() const { return _connections.load(); }
    // The count once it reaches `expected` or `wait` has passed: a client may
    // finish before this server's thread has accepted its connection.
    int connections_reaching(int expected, std::chrono::milliseconds wait = std::chrono::seconds(3)) const;

private:
    int _fd = -1;
    unsigned short _port = 0;
    std::atomic<int> _connections{0};
    std::jthread _thread;
};

// Connects from the calling thread's namespace to `address:port` and returns
// what a WhoAmIServer answered ("" on failure). With `if_index`/`source`, the
// socket is first pinned to that adapter. `error` receives the failure.
std::string ask_who_am_i(const std::string& address, unsigned short port, unsigned if_index = 0,
                         const std::string& source = {}, std::error_code* error = nullptr,
                         std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace brinova::test
