/*
 * Exercises connecting through a chosen adapter with failover to another, using real sockets on
 * loopback, where adapters differ in source address alone. Small servers play the target: one
 * accepts and records peers, one lets handshakes hang. A shared helper builds the request, and a
 * second runs it as a coroutine until the loop is idle, then sorts the result into connection,
 * failure or cancellation. The request's callbacks write to a vector owned by the test, so order
 * and stage of the attempts can be compared. Tests then check what is left behind: socket
 * registry, active counts, descriptors and the balancer's next picks.
 */
#include "proxy_worker/bound_connect.h"
#include "proxy_worker/round_robin_balancer.h"
#include "utils/engine_runtime.h"

#include "support/leak_probe.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Qt's `emit` keyword would swallow asio::cancellation_signal::emit.
#undef emit

using namespace std::chrono_literals;

namespace brinova {
namespace {

using test::open_fd_count;

// Reads the index from sysfs instead of assuming a value. If the file can't be read, the result is
// 0.
unsigned loopback_if_index()
{
    std::ifstream in("/sys/class/net/lo/ifindex");
    unsigned index = 0;
    in >> index;
    return index;
}

// Two "adapters" on loopback, told apart by their source address.
std::vector<SelectedNic> loopback_nics(int count)
{
    std::vector<SelectedNic> nics;
    for (int i = 0; i < count; ++i) {
        SelectedNic nic;
        nic.name = std::string(1, static_cast<char>('A' + i));
        nic.ip = "127.0.0." + std::to_string(2 + i);
        nic.if_index = loopback_if_index();
        nics.push_back(nic);
    }
    return nics;
}

// A listener that accepts one connection at a time and remembers the peer
// address. Runs on its own thread.
class PeerRecorder {
public:
    // Port 0 lets the system choose a free port, which port() reports. The thread is started in
    // the body, not in the initialiser list, because it uses _mutex and _peers, which are declared
    // after _thread and must be built first.
    PeerRecorder() : _acceptor(_io, {asio::ip::address_v4::loopback(), 0})
    {
        _thread = std::thread([this] {
            std::error_code ec;
            for (;;) {
                asio::ip::tcp::socket s(_io);
                _acceptor.accept(s, ec);
                // The flag is tested after the accept returns, so the destructor's wake-up
                // connection ends the loop and is not recorded as a peer.
                if (ec || _stopping)
                    return;
                std::lock_guard lock(_mutex);
                _peers.push_back(s.remote_endpoint(ec).address().to_string());
            }
        });
    }
    ~PeerRecorder()
    {
        // A blocked accept does not notice a close from another thread; wake
        // it with one last connection.
        _stopping = true;
        // The waker has its own context, so it shares nothing with the accept that is blocked on
        // _io. The flag must already be set when it connects; otherwise the thread would record it
        // and block again, and the join would hang.
        asio::io_context io;
        asio::ip::tcp::socket waker(io);
        std::error_code ec;
        waker.connect({asio::ip::address_v4::loopback(), port()}, ec);
        _thread.join();
    }
    std::uint16_t port() const { return _acceptor.local_endpoint().port(); }
    std::vector<std::string> peers()
    {
        // Returns a copy made under the lock, since the accept thread may append at the same
        // moment.
        std::lock_guard lock(_mutex);
        return _peers;
    }

private:
    // Declared before the acceptor because the acceptor is built from it and must be destroyed
    // before it.
    asio::io_context _io;
    asio::ip::tcp::acceptor _acceptor;
    std::atomic<bool> _stopping{false};
    std::thread _thread;
    std::mutex _mutex;
    std::vector<std::string> _peers;
};

// A listener that never accepts and whose queue is full: further connects hang
// in the handshake until their time-out or cancellation.
class BlackholeListener {
public:
    BlackholeListener() : _acceptor(_io)
    {
        asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
        _acceptor.open(ep.protocol());
        _acceptor.bind(ep);
        // On Linux a backlog of 0 still leaves room for one finished connection. The fillers take
        // that place, and later handshakes then get no answer.
        _acceptor.listen(0);
        for (int i = 0; i < 4; ++i) {
            _fillers.emplace_back(_io);
            // The connect starts at once; its completion never needs to run.
            _fillers.back().async_connect(_acceptor.local_endpoint(), [](std::error_code) {});
        }
        // The handshakes finish in the kernel, outside this thread's control. The pause lets the
        // queue fill before a test connects; without it the test's own connect could take the free
        // place and succeed.
        std::this_thread::sleep_for(50ms);
    }
    std::uint16_t port() const { return _acceptor.local_endpoint().port(); }
    // Takes the queued connections: the next connect gets through.
    void open_up()
    {
        // In blocking mode the accept would wait for ever once the queue is empty. Non-blocking,
        // it reports an error instead, and that error ends the loop.
        _acceptor.non_blocking(true);
        std::error_code ec;
        while (!ec)
            _taken.push_back(_acceptor.accept(ec));
    }

private:
    // This context is never run: starting the connects is enough to occupy the queue, and no
    // completion handler is needed.
    asio::io_context _io;
    asio::ip::tcp::acceptor _acceptor;
    // Keeps the filling connections open for the listener's lifetime; destroying these sockets
    // would close them.
    std::vector<asio::ip::tcp::socket> _fillers;
    std::vector<asio::ip::tcp::socket> _taken;
};

// One callback from the connect code. A failed attempt that is followed by another yields two
// entries, for instance "A:connect" and then "A:retry", both naming the adapter that failed.
struct Attempt {
    std::string nic;
    std::string stage;  // "bind"/"connect", or "retry"
    std::error_code error;
};

// At most one of connection, failure and cancelled is set per run. If none is, the coroutine ended
// with some other error, and the tests' assertions on these fields fail.
struct Outcome {
    std::optional<UpstreamConnection> connection;
    std::optional<UpstreamConnectError> failure;
    bool refused = false;  // the failure was a RefusedTargetError
    bool cancelled = false;
    std::vector<Attempt> calls;
};

// The request keeps a pointer to the balancer and the registry, and its callbacks hold a reference
// to calls, so all three must outlive the connect. No time limit is set here; tests that depend on
// one set it themselves.
FailoverConnectRequest request_for(Balancer& balancer, std::uint16_t port, UpstreamSocketSet& registry,
                                   std::vector<Attempt>& calls)
{
    FailoverConnectRequest r;
    r.balancer = &balancer;
    r.schedule_target = "example.test";
    r.dst_addr = asio::ip::address_v4::loopback();
    r.dst_port = port;
    r.upstream_sockets = &registry;
    r.on_failure = [&calls](const SelectedNic& nic, const std::error_code& ec, std::string_view stage) {
        calls.push_back({nic.name, std::string(stage), ec});
    };
    r.on_retry = [&calls](const SelectedNic& nic, const std::error_code& ec) { calls.push_back({nic.name, "retry", ec}); };
    return r;
}

// Drives one connect to its end on the calling thread. The calls argument must be the same vector
// the request's callbacks write to, because the outcome copies it after the loop has run.
Outcome run_connect(asio::io_context& io, FailoverConnectRequest request, std::vector<Attempt>& calls,
                    std::optional<std::chrono::milliseconds> cancel_after = std::nullopt)
{
    Outcome out;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, connect_with_one_failover(std::move(request)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, UpstreamConnection c) {
                       if (!e) {
                           out.connection = std::move(c);
                           return;
                       }
                       try {
                           std::rethrow_exception(e);
                       } catch (const UpstreamConnectError& err) {
                           // The type test has to come before the copy below: failure holds a
                           // plain UpstreamConnectError, so copying a derived error into it drops
                           // the derived type.
                           out.refused = dynamic_cast<const RefusedTargetError*>(&err) != nullptr;
                           out.failure = err;
                       } catch (const std::system_error& err) {
                           out.cancelled = err.code() == asio::error::operation_aborted;
                       }
                   }));
    if (cancel_after) {
        // The timer must stay alive while the loop runs, which is why run() is called inside this
        // block. The signal is terminal because a spawned asio coroutine reacts to that type by
        // default.
        asio::steady_timer t(io, *cancel_after);
        t.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
        io.run();
    } else {
        io.run();
    }
    // A context that has run out of work counts as stopped, and another run() would return at
    // once. Restarting lets a test pass the same context in again.
    io.restart();
    // Copies everything recorded so far, so with a vector reused over several runs the earlier
    // entries are included.
    out.calls = calls;
    return out;
}

TEST(BoundConnect, LinkFailureCodesAreTheLocalOnes)
{
    // Codes marked true point to the local side, such as a missing address or route. A refusal,
    // reset or time-out may just as well come from the target, so those must not count against the
    // adapter.
    const std::pair<std::errc, bool> cases[] = {
        {std::errc::address_not_available, true}, {std::errc::network_down, true},
        {std::errc::network_unreachable, true},   {std::errc::host_unreachable, true},
        {std::errc::no_such_device, true},        {std::errc::connection_refused, false},
        {std::errc::timed_out, false},            {std::errc::connection_reset, false},
    };
    for (const auto& [code, link] : cases)
        EXPECT_EQ(is_local_link_failure(std::make_error_code(code)), link) << std::make_error_code(code).message();
    EXPECT_FALSE(is_local_link_failure(asio::error::timed_out));
    // An empty error code means success and must not be taken for a link failure.
    EXPECT_FALSE(is_local_link_failure({}));
}

TEST(BoundConnect, ALoopbackTargetIsRefusedThroughRealAdaptersBeforeAnyAttempt)
{
    // A socket pinned to a real adapter would send its SYNs for 127.0.0.1 to the next hop.
    std::vector<SelectedNic> nics = loopback_nics(2);
    // Only the first adapter gets a non-loopback address; the second stays on 127.0.0.3. The
    // refusal is therefore expected even though one adapter could reach the target.
    nics[0].ip = "192.0.2.2";
    nics[0].if_index = 0;
    RoundRobinBalancer balancer(nics);
    UpstreamSocketSet registry;
    std::vector<Attempt> calls;
    PeerRecorder peers;
    asio::io_context io;
    // Counted once the listener is up but before the loop has made a socket or timer, so even a
    // short-lived attempt that opened the loop's own descriptors would change the number.
    const int fds_before = open_fd_count();
    Outcome out = run_connect(io, request_for(balancer, peers.port(), registry, calls), calls);
    ASSERT_TRUE(out.failure.has_value());
    EXPECT_TRUE(out.refused) << out.failure->what();
    EXPECT_TRUE(out.calls.empty());
    EXPECT_TRUE(registry.empty());
    EXPECT_TRUE(peers.peers().empty());
    EXPECT_EQ(open_fd_count(), fds_before);
    for (const auto& [name, count] : balancer.active_connections())
        EXPECT_EQ(count, 0) << name;
}

TEST(BoundConnect, InterfaceIndicesComeFromTheSystemMapWithTheScanIndexAsFallback)
{
    std::vector<SelectedNic> nics(4);
    nics[0].ip = "10.0.0.2", nics[0].index = 7;   // mapped
    nics[1].ip = "10.0.0.3", nics[1].index = 8;   // mapped to 0: fallback
    nics[2].ip = "10.0.0.4", nics[2].index = 9;   // not mapped: fallback
    nics[3].ip = "", nics[3].index = 0;           // nothing known
    // The first adapter shows that a mapped index wins over the scan index: 21 replaces 7. A
    // mapped 0 is no usable interface index, so the second keeps 8.
    resolve_if_indices(nics, {{"10.0.0.2", 21}, {"10.0.0.3", 0}});
    EXPECT_EQ(nics[0].if_index, 21U);
    EXPECT_EQ(nics[1].if_index, 8U);
    EXPECT_EQ(nics[2].if_index, 9U);
    EXPECT_EQ(nics[3].if_index, 0U);
}

TEST(BoundConnect, SocketsArePinnedToTheAdaptersSourceAddress)
{
    PeerRecorder server;
    asio::io_context io;
    auto nics = loopback_nics(2);
    SelectedNic no_ip = nics[0];
    no_ip.ip.clear();  // pinned to the interface, never bound
    for (const SelectedNic& nic : {nics[0], nics[1], no_ip}) {
        UpstreamSocket s = create_bound_upstream_socket(io.get_executor(), nic);
        s->connect({asio::ip::address_v4::loopback(), server.port()});
        const std::string expected = nic.ip.empty() ? "127.0.0.1" : nic.ip;
        EXPECT_EQ(s->local_endpoint().address().to_string(), expected);
    }
    SelectedNic gone = nics[0];
    gone.if_index = 999999;  // an interface that does not exist
    try {
        create_bound_upstream_socket(io.get_executor(), gone);
        FAIL() << "pinned to a missing interface";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(is_local_link_failure(e.code())) << e.code().message();
    }
}

// The attempt loop over real loopback sockets. The first adapter's socket maker
// can be told to fail the way a dead adapter does.
TEST(BoundConnect, FailsOverOnceAndReportsEveryAttempt)
{
    // One row of the table. expected_calls lists the callbacks in order, separated by spaces; an
    // empty string means that no callback may run.
    struct Case {
        const char* what;
        int adapters;
        std::optional<std::errc> first_maker_fails;  // bind-stage failure of adapter A
        bool target_open;                             // else: connect refused
        std::string expected_calls;                   // nic:stage per call
        const char* expected_winner;                  // or nullptr for failure
        bool a_cools;
    };
    // A failed first attempt gives a failure and a retry entry, and the second attempt adds only a
    // failure entry, as no third follows. The two bind rows differ only in the error code: an
    // unreachable network cools A, a denied permission does not.
    const Case cases[] = {
        {"first adapter's link is down", 2, std::errc::network_unreachable, true, "A:bind A:retry", "B", true},
        {"first adapter's pin fails otherwise", 2, std::errc::permission_denied, true, "A:bind A:retry", "B", false},
        {"both refused", 2, std::nullopt, false, "A:connect A:retry B:connect", nullptr, false},
        {"single adapter refused: no retry", 1, std::nullopt, false, "A:connect", nullptr, false},
        {"clean first attempt", 2, std::nullopt, true, "", "A", false},
    };
    PeerRecorder server;
    std::uint16_t closed_port;
    {
        // Borrows a free port and gives it back when the block ends. With nothing listening there,
        // connects are refused at once instead of timing out.
        asio::io_context tmp;
        asio::ip::tcp::acceptor a(tmp, {asio::ip::address_v4::loopback(), 0});
        closed_port = a.local_endpoint().port();
    }
    for (const auto& c : cases) {
        asio::io_context io;
        RoundRobinBalancer balancer(loopback_nics(c.adapters));
        UpstreamSocketSet registry;
        std::vector<Attempt> calls;
        auto request = request_for(balancer, c.target_open ? server.port() : closed_port, registry, calls);
        // Stands in for the normal socket maker. For A it can throw before any socket exists,
        // which has to be reported as stage "bind"; B gets a real pinned socket in all rows.
        request.create_socket = [&c](const asio::any_io_executor& ex, const SelectedNic& nic) {
            if (nic.name == "A" && c.first_maker_fails)
                throw std::system_error(std::make_error_code(*c.first_maker_fails));
            return create_bound_upstream_socket(ex, nic);
        };
        Outcome out = run_connect(io, request, calls);

        std::string got;
        for (const auto& call : out.calls)
            got += (got.empty() ? "" : " ") + call.nic + ":" + call.stage;
        EXPECT_EQ(got, c.expected_calls) << c.what;
        if (c.expected_winner) {
            ASSERT_TRUE(out.connection) << c.what;
            EXPECT_EQ(out.connection->nic->name, c.expected_winner) << c.what;
            EXPECT_EQ(out.connection->socket->local_endpoint().address().to_string(), out.connection->nic->ip);
            EXPECT_EQ(registry.size(), 1U) << "the connected socket stays registered";
            // The count stays at 1 while the outcome still holds the connection; adapters that did
            // not win must be back at 0.
            EXPECT_EQ(balancer.active_connections().at(c.expected_winner), 1) << c.what;
        } else {
            ASSERT_TRUE(out.failure) << c.what;
            EXPECT_STREQ(out.failure->what(), "all selected adapters failed to connect");
            EXPECT_TRUE(is_errno(out.failure->last_error(), std::errc::connection_refused)) << c.what;
            EXPECT_TRUE(registry.empty()) << c.what;
        }
        for (const auto& [name, count] : balancer.active_connections()) {
            if (!c.expected_winner || name != c.expected_winner) {
                EXPECT_EQ(count, 0) << c.what << ": count of " << name << " not undone";
            }
        }
        // Whether A cools shows in the next picks: a cooling A is skipped.
        if (c.adapters == 2) {
            // The attempts have already moved the rotation, so A may be first or second in turn.
            // Two picks cover both adapters, and if neither is A, it was skipped. The second pick
            // is made only if the first was not A.
            const bool a_picked = balancer.get_next_nic()->name == "A" || balancer.get_next_nic()->name == "A";
            EXPECT_EQ(a_picked, !c.a_cools) << c.what;
        }
    }
}

TEST(BoundConnect, EachAttemptHasItsOwnTimeLimitAndATimeOutDoesNotCool)
{
    BlackholeListener hole;
    asio::io_context io;
    RoundRobinBalancer balancer(loopback_nics(2));
    UpstreamSocketSet registry;
    std::vector<Attempt> calls;
    auto request = request_for(balancer, hole.port(), registry, calls);
    // Applies to each attempt separately. Two attempts into the full queue give three entries:
    // connect through one adapter, its retry notice, and connect through the other.
    request.timeout = 150ms;
    Outcome out = run_connect(io, request, calls);
    ASSERT_TRUE(out.failure);
    ASSERT_EQ(out.calls.size(), 3U);
    EXPECT_EQ(out.calls[0].stage, "connect");
    EXPECT_EQ(out.calls[0].error, asio::error::timed_out);
    EXPECT_NE(out.calls[0].nic, out.calls[2].nic) << "never twice through one adapter";
    EXPECT_TRUE(registry.empty());
    // The two attempts used one turn each, so the rotation is back at A. Getting A and then B
    // shows that both are still eligible.
    EXPECT_EQ(balancer.get_next_nic()->name, "A");
    EXPECT_EQ(balancer.get_next_nic()->name, "B") << "a time-out starts no cool-down";
}

TEST(BoundConnect, TimeOutsToThreeTargetsThroughOneAdapterCoolItAndSayWhy)
{
    // Every connect through A times out; B connects in between (as each failover would).
    RoundRobinBalancer balancer(loopback_nics(2));
    BlackholeListener hole;
    UpstreamSocketSet registry;
    std::vector<Attempt> calls;
    std::vector<std::string> silent;
    asio::io_context io;
    for (const char* target : {"a.test", "b.test", "c.test"}) {
        FailoverConnectRequest request = request_for(balancer, hole.port(), registry, calls);
        request.schedule_target = target;
        request.timeout = 100ms;
        // Pins the attempt to A, and a limit of one attempt rules out failover. No other adapter
        // gets through to these targets, so only the number of silent targets can trigger the
        // cool-down.
        request.first_nic = &balancer.nics()[0];
        request.max_attempts = 1;
        request.on_silent_link = [&](const SelectedNic& nic, const SilentLinkCooldown& cooldown) {
            EXPECT_FALSE(cooldown.reached_elsewhere);
            silent.push_back(nic.name + " after " + target);
        };
        Outcome out = run_connect(io, std::move(request), calls);
        EXPECT_TRUE(out.failure.has_value()) << target;
        balancer.on_connect_success("B");
    }
    // Time-outs to a.test and b.test must stay without effect; the third distinct target tips the
    // balance, and the callback runs just once. The successes reported for B in between must not
    // reset A's record.
    EXPECT_EQ(silent, std::vector<std::string>{"A after c.test"});
    // Its cool-down has started: picks pass A over.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(balancer.get_next_nic()->name, "B");
    // One entry per run, with no "retry" among them, because a single attempt has nothing to fail
    // over to.
    ASSERT_EQ(calls.size(), 3U);
    for (const auto& call : calls)
        EXPECT_EQ(call.stage, "connect");
    EXPECT_TRUE(registry.empty());
}

TEST(BoundConnect, ATimeOutThroughOneAdapterThatAnotherGetsPastCoolsItAtOnce)
{
    RoundRobinBalancer balancer(loopback_nics(2));
    BlackholeListener hole;
    UpstreamSocketSet registry;
    std::vector<Attempt> calls;
    std::vector<std::pair<std::string, SilentLinkCooldown>> silent;
    asio::io_context io;
    FailoverConnectRequest request = request_for(balancer, hole.port(), registry, calls);
    request.timeout = 100ms;
    // Fixes the order, so that A is the adapter that times out while the queue is still full.
    request.first_nic = &balancer.nics()[0];
    // The target answers by the time B tries it: only A's path was silent.
    request.on_retry = [&](const SelectedNic&, const std::error_code&) { hole.open_up(); };
    request.on_silent_link = [&](const SelectedNic& nic, const SilentLinkCooldown& cooldown) {
        silent.emplace_back(nic.name, cooldown);
    };
    Outcome out = run_connect(io, std::move(request), calls);
    ASSERT_TRUE(out.connection);
    EXPECT_EQ(out.connection->nic->name, "B");
    ASSERT_EQ(silent.size(), 1U);
    EXPECT_EQ(silent[0].first, "A");
    EXPECT_TRUE(silent[0].second.reached_elsewhere);
    // One time-out is enough here because B then reached the same target, which puts the fault on
    // A's path. The cool-down starts at its first step.
    EXPECT_EQ(silent[0].second.seconds, SILENT_COOLDOWN_FIRST_SECONDS);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(balancer.get_next_nic()->name, "B") << "A cools down";
    close_socket(*out.connection->socket);
}

TEST(BoundConnect, CancellationDuringAConnectCleansUpWithoutCallbacks)
{
    BlackholeListener hole;
    asio::io_context io;
    RoundRobinBalancer balancer(loopback_nics(2));
    UpstreamSocketSet registry;
    std::vector<Attempt> calls;
    auto request = request_for(balancer, hole.port(), registry, calls);
    {
        // The loop's own descriptors appear with its first socket and timer.
        asio::steady_timer warm_timer(io);
        warm_timer.expires_after(0ms);
        // The zero delay gives run() something to finish at once. Timer and socket are gone after
        // the block, while the loop's descriptors stay and become part of the baseline count.
        warm_timer.async_wait([](std::error_code) {});
        asio::ip::tcp::socket warm_socket(io, asio::ip::tcp::v4());
        io.run();
        io.restart();
    }
    const int fds_before = open_fd_count();
    // Cancels after 100 ms, while the handshake is still hanging. A cancelled connect says nothing
    // about the adapter, so neither a failure nor a retry may be reported.
    Outcome out = run_connect(io, request, calls, 100ms);
    EXPECT_TRUE(out.cancelled);
    EXPECT_TRUE(out.calls.empty());
    EXPECT_TRUE(registry.empty());
    EXPECT_EQ(open_fd_count(), fds_before) << "the attempt's socket was not closed";
    EXPECT_EQ(balancer.active_connections(), (ConnectionCounts{{"A", 0}, {"B", 0}}));
    // The cancelled attempt used A's turn, so B comes next and then A. If A had been cooled or
    // excluded, the second pick would be B again.
    EXPECT_EQ(balancer.get_next_nic()->name, "B") << "the cancelled adapter is neither excluded nor cooled";
    EXPECT_EQ(balancer.get_next_nic()->name, "A");
}

TEST(BoundConnect, FirstNicIsUsedAsGivenEvenWhileCooling)
{
    PeerRecorder server;
    asio::io_context io;
    RoundRobinBalancer balancer(loopback_nics(3));
    balancer.mark_temporarily_unavailable("C");
    // A copy, not a reference into the balancer, so the address check below can tell whether the
    // caller's pointer was handed back. It must outlive the outcome, whose connection points to
    // it.
    SelectedNic first = balancer.nics()[2];
    UpstreamSocketSet registry;
    std::vector<Attempt> calls;
    auto request = request_for(balancer, server.port(), registry, calls);
    request.first_nic = &first;
    Outcome out = run_connect(io, request, calls);
    ASSERT_TRUE(out.connection);
    EXPECT_EQ(out.connection->nic, &first) << "the caller's own record comes back";
    EXPECT_EQ(out.connection->socket->local_endpoint().address().to_string(), first.ip);
}

// An engine that is stopped while many sessions sit in their connects leaves
// nothing behind: no task, no registered or open socket, no thread.
class ConnectingEngine : public EngineRuntime {
public:
    ConnectingEngine(std::uint16_t port, int sessions) : _port(port), _sessions(sessions) {}
    // The counters are atomic because the engine's tasks change them while the test thread reads
    // them.
    std::atomic<int> started{0};
    // Starts at -1 so that a shutdown that never got as far as counting can't pass for an empty
    // registry.
    std::atomic<int> registered_at_end{-1};
    std::atomic<int> cancelled{0};
    RoundRobinBalancer balancer{loopback_nics(2)};

protected:
    asio::awaitable<void> _serve() override
    {
        for (int i = 0; i < _sessions; ++i)
            spawn_task(_session(), 1);
        // The sessions share group 1, so one call cancels them all, with 2000 ms allowed for them
        // to finish. The registry is read only after that; read earlier, it could still hold
        // sockets of sessions being unwound.
        co_await wait_for_stop();
        co_await cancel_group_with_timeout(1, 2000ms, QStringLiteral("连接清理"));
        registered_at_end = static_cast<int>(_upstream.size());
    }
    void _on_stop_requested() override
    {
        for (const auto& s : _upstream)
            close_socket(*s);
    }

private:
    asio::awaitable<void> _session()
    {
        FailoverConnectRequest r;
        r.balancer = &balancer;
        r.dst_addr = asio::ip::address_v4::loopback();
        r.dst_port = _port;
        r.upstream_sockets = &_upstream;
        // Far longer than the test lasts, so the sessions end through the stop and not through
        // their own time limit.
        r.timeout = 60s;
        ++started;
        try {
            co_await connect_with_one_failover(r);
        } catch (const std::system_error& e) {
            if (e.code() == asio::error::operation_aborted)
                ++cancelled;
            // Passes the error on after counting it, so the task still ends as cancelled instead
            // of appearing to finish normally.
            throw;
        }
    }
    std::uint16_t _port;
    int _sessions;
    UpstreamSocketSet _upstream;
};

TEST(BoundConnect, StopDuringConnectsLeavesNothingBehind)
{
    BlackholeListener hole;
    test::settle_qt_threads();
    // Taken with the listener and its fillers already open, so they cancel out in the comparison
    // at the end.
    const int fds_before = open_fd_count();
    ConnectingEngine engine(hole.port(), 50);
    engine.start();
    while (engine.started < 50)
        std::this_thread::sleep_for(5ms);
    // A session counts itself as started just before it connects. The pause lets the connects get
    // under way, so that the stop meets them in mid-handshake.
    std::this_thread::sleep_for(50ms);
    engine.stop();
    // The 10 seconds leave ample room beyond the 2000 ms group limit. The checks below need the
    // engine to have ended, since they read what it left behind.
    ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
    EXPECT_EQ(engine.task_count(), 0U);
    EXPECT_EQ(engine.registered_at_end, 0);
    EXPECT_EQ(engine.balancer.active_connections(), (ConnectionCounts{{"A", 0}, {"B", 0}}));
    EXPECT_EQ(open_fd_count(), fds_before) << test::open_fd_list();
}

}  // namespace
}  // namespace brinova
