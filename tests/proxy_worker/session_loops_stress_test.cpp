// Thousands of short sessions spread over several session loops while adapters
// cool down and come back, the blocked-domain tracker verifies and records
// failures, and the engine is stopped in the middle of the storm.

#include "platform/resource_usage.h"
#include "pool_test_support.h"
#include "proxy_worker/proxy_worker.h"
#include "support/leak_probe.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brinova {
namespace {

using namespace std::chrono_literals;
using test::open_fd_count;
using test::thread_count;
using test::wait_until;
namespace fs = std::filesystem;

// Given to both engines as session_loops and to the pool in the flood test, so these tests all run
// with four session loops.
constexpr std::size_t LOOPS = 4;
// Each worker runs one session at a time, so at most 48 client sessions are open at once, however
// many are run in total.
constexpr int CLIENT_WORKERS = 48;
// Counted over all workers together. The worker that finishes session number 5000 calls the stop,
// and the lower bound on served sessions is derived from this number too.
constexpr int SESSIONS_BEFORE_STOP = 5000;

SelectedNic loopback(const std::string& name, const std::string& ip)
{
    SelectedNic n;
    n.name = name;
    n.ip = ip;
    n.iftype = 6;
    return n;
}

// Answers one byte to every connection, then closes.
unsigned short start_one_byte_server(asio::io_context& io)
{
    // Port 0 lets the kernel pick a free port. The pointer is shared because the accept coroutine
    // outlives this function, and its lambda keeps the acceptor alive.
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    asio::co_spawn(
        io,
        [acceptor]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, s] = co_await acceptor->async_accept(test::as_tuple_awaitable);
                // Only a cancelled or closed acceptor ends the loop. Other accept errors are
                // skipped, so one failed connection does not leave the later clients without a
                // server.
                if (ec == asio::error::operation_aborted)
                    co_return;
                if (ec)
                    continue;
                // The session coroutine holds the only lasting reference, so the socket closes
                // when that coroutine ends, whether or not the answer was written.
                auto peer = std::make_shared<asio::ip::tcp::socket>(std::move(s));
                asio::co_spawn(
                    acceptor->get_executor(),
                    [peer]() -> asio::awaitable<void> {
                        char byte = 0;
                        // The answer waits for the client's byte, so a client that reads 'k' has
                        // proved both directions of the relay. If the peer closes first, nothing
                        // is written.
                        auto [rec, n] = co_await asio::async_read(*peer, asio::buffer(&byte, 1), test::as_tuple_awaitable);
                        if (!rec)
                            co_await asio::async_write(*peer, asio::buffer("k", 1), test::as_tuple_awaitable);
                    },
                    asio::detached);
            }
        },
        asio::detached);
    // The acceptor's constructor has already bound and started listening, so the port is known and
    // connects are queued even before the accept coroutine first runs.
    return acceptor->local_endpoint().port();
}

// A port on which nothing listens: a connect there is refused. It lies below the
// ephemeral range, so an upstream socket can never connect to itself there.
unsigned short closed_port()
{
    // This value stands when the range file cannot be opened, because a failed stream leaves the
    // variable untouched.
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    asio::io_context io;
    // Walks down from just below the range, so with low at 32768 the first candidate is 32767. It
    // stops above 1024, since the ports below that usually need privileges.
    for (int port = low - 1; port > 1024; --port) {
        // A new acceptor for each candidate. It binds but never listens, and its destructor
        // releases the port when the function returns or the loop moves on.
        asio::ip::tcp::acceptor probe(io);
        std::error_code ec;
        probe.open(asio::ip::tcp::v4(), ec);
        probe.bind({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
        if (!ec)
            return static_cast<unsigned short>(port);
    }
    // Zero means that no candidate could be bound. The caller must check for it before using the
    // port.
    return 0;
}

// A refusal is a complete SOCKS reply with a non-zero code, so it counts as a sound answer. The
// broken values name the stage at which a session failed, and the storm test prints them as
// numbers: 2 for the connect, 3 for the reply, 4 for the relay.
enum class Outcome { served, refused, broken_connect, broken_reply, broken_relay };

// One SOCKS5 CONNECT to `host`:`port` (a name when `as_domain`), one byte each way.
asio::awaitable<Outcome> one_session(unsigned short proxy_port, std::string host, unsigned short port, bool as_domain)
{
    // The socket belongs to the coroutine frame, so each way out of this function closes the
    // connection.
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [cec] = co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), proxy_port}, test::as_tuple_awaitable);
    if (cec)
        co_return Outcome::broken_connect;
    // Bytes 5, 1, 0 are the greeting: version 5, one method, no authentication. The next 5, 1, 0
    // begin the CONNECT request. Both go out in one write without waiting for the method answer,
    // so the proxy must cope with a request that arrives along with the greeting.
    std::vector<std::uint8_t> request = {5, 1, 0, 5, 1, 0};
    if (as_domain) {
        request.push_back(3);
        // SOCKS5 gives the name's length a single byte, so a host may have at most 255 characters.
        // "localhost" sends 9.
        request.push_back(static_cast<std::uint8_t>(host.size()));
        request.insert(request.end(), host.begin(), host.end());
    } else {
        request.push_back(1);
        // Without as_domain the host must be a dotted IPv4 literal, because anything else makes
        // this call throw.
        const auto bytes = asio::ip::make_address_v4(host).to_bytes();
        request.insert(request.end(), bytes.begin(), bytes.end());
    }
    // The port travels high byte first: 8080 is 0x1F90 and is sent as 0x1F, then 0x90.
    request.push_back(static_cast<std::uint8_t>(port >> 8));
    request.push_back(static_cast<std::uint8_t>(port & 0xFF));
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), test::as_tuple_awaitable);
    // Two bytes of method choice plus a ten-byte CONNECT reply with an IPv4 address. A proxy that
    // closes before sending all twelve gives broken_reply, so a refusal must also come at full
    // length to count as refused.
    std::array<std::uint8_t, 12> reply{};
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(reply), test::as_tuple_awaitable);
    // Checks the version and the accepted method, then the version byte that opens the CONNECT
    // reply. A failed write is judged here as well, after the read has ended.
    if (wec || rec || reply[0] != 5 || reply[1] != 0 || reply[2] != 5)
        co_return Outcome::broken_reply;
    // Index 3 is the second byte of the CONNECT reply, its result code, where 0 means success.
    if (reply[3] != 0)
        co_return Outcome::refused;
    auto [bec, bn] = co_await asio::async_write(s, asio::buffer("x", 1), test::as_tuple_awaitable);
    char answer = 0;
    auto [aec, an] = co_await asio::async_read(s, asio::buffer(&answer, 1), test::as_tuple_awaitable);
    co_return !bec && !aec && answer == 'k' ? Outcome::served : Outcome::broken_relay;
}

// What differs between the engines under the storm.
struct EngineUnderTest {
    // Owns the worker. The port function and the balancer pointer below both refer into it, so
    // neither may be used after the engine is destroyed.
    std::unique_ptr<EngineRuntime> engine;
    // A function rather than a number, so the port is read at the moment of the call. The tests
    // call it only once started_ok has arrived.
    std::function<unsigned short()> port;
    Balancer* balancer = nullptr;
    // Shared with the slot connected to the traffic signal, so the counter's address stays valid
    // when this struct is returned or moved.
    std::shared_ptr<std::atomic<int>> traffic_reports = std::make_shared<std::atomic<int>>(0);
};

// A client that keeps one SOCKS5 connection busy through the engine: 512
// bytes out to an echo server and back, again and again, until told to stop.
class SteadyRelay {
public:
    SteadyRelay(unsigned short proxy_port, unsigned short echo_port)
    {
        _thread = std::thread([this, proxy_port, echo_port] {
            // An exception that left the thread function would terminate the whole test program,
            // so it is turned into a counted failure instead.
            try {
                test::SocksClient client(proxy_port);
                client.set_timeout(3s);
                const auto reply = client.connect_ipv4("127.0.0.1", echo_port);
                // A success reply with an IPv4 address is ten bytes long, and byte 1 is the result
                // code. On anything else the thread ends with connected() still false, and a test
                // waiting for it times out.
                if (reply.reply.size() != 10 || reply.reply[1] != 0) {
                    ++_failures;
                    return;
                }
                _connected = true;
                const std::string chunk(512, 'r');
                // The flag is looked at once per round trip, so stop() may have to wait for the
                // exchange in progress.
                while (!_stop.load()) {
                    client.send(chunk);
                    // A short read ends the thread after counting one failure. From then on
                    // round_trips() stands still, which is how a test sees a stalled relay.
                    if (client.read_up_to(chunk.size()).size() != chunk.size()) {
                        ++_failures;
                        return;
                    }
                    ++_round_trips;
                    // Keeps the client to at most about 200 round trips a second, so it is busy
                    // without loading the engine heavily.
                    std::this_thread::sleep_for(5ms);
                }
            } catch (const std::exception&) {
                ++_failures;
            }
        });
    }
    // Joins before the atomics are destroyed, since the thread uses them through this.
    ~SteadyRelay() { stop(); }
    void stop()
    {
        _stop = true;
        // The joinable check lets a test call stop() itself and the destructor call it again
        // without harm.
        if (_thread.joinable())
            _thread.join();
    }
    bool connected() const { return _connected.load(); }
    int round_trips() const { return _round_trips.load(); }
    int failures() const { return _failures.load(); }

private:
    std::atomic<bool> _stop{false};
    std::atomic<bool> _connected{false};
    std::atomic<int> _round_trips{0};
    std::atomic<int> _failures{0};
    std::thread _thread;
};

// The soft descriptor limit, lowered for a test and put back afterwards.
class SoftDescriptorLimit {
public:
    explicit SoftDescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &_saved);
        rlimit lowered = _saved;
        // The soft limit may not exceed the hard one, or setrlimit rejects the call. With a hard
        // limit of 4096, asking for 5000 gives 4096. The hard limit is left as it was, so the
        // saved soft limit can be restored without privileges.
        lowered.rlim_cur = std::min(soft, _saved.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &_saved); }

private:
    rlimit _saved{};
};

// Takes every descriptor the process may still open, then gives them back.
class DescriptorStorm {
public:
    DescriptorStorm()
    {
        // Ends only when open fails, so a low descriptor limit should be in force first. Without
        // one, this would open files up to the process's full limit.
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            _held.push_back(fd);
        }
    }
    ~DescriptorStorm()
    {
        for (const int fd : _held)
            ::close(fd);
    }
    std::size_t held() const { return _held.size(); }

private:
    std::vector<int> _held;
};

// Runs each test body once per engine, chosen by the parameter. The fixture owns the tracker that
// the engines point to. An engine is a local of the test body, so it is destroyed before TearDown
// and before the tracker.
class SessionLoopStorm : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        old_sink = set_log_sink([](const std::string&) {});
        // The process id and the parameter keep the stored tracker data of parallel runs and of
        // the two engines apart.
        dir = fs::temp_directory_path() / ("brinova-storm-" + std::to_string(::getpid()) + "-" + GetParam());
        // Removes data left by an earlier process with the same id, which would otherwise make the
        // check for recorded blocks pass without any new record.
        fs::remove_all(dir);
        BlockedDomainTracker::Options options;
        options.persist_dir = dir;
        options.verify_interval = 1ms;
        // Every verification test through another adapter succeeds after a short
        // wait, so a refused target ends up recorded as blocked for its adapter.
        options.connect_test = [](const SelectedNic&, const std::string&, int) -> asio::awaitable<bool> {
            // The timer makes the verification really suspend, so other sessions run and report
            // failures while one is still pending.
            asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
            co_await pause.async_wait(asio::use_awaitable);
            co_return true;
        };
        // Built in place here because the options depend on the directory chosen for this run. The
        // engines later take its address, so it must not be emplaced again while one of them is
        // alive.
        tracker.emplace(options);
        tracker->set_enabled(true);
    }
    void TearDown() override
    {
        set_log_sink(old_sink);
        fs::remove_all(dir);
    }

    // Builds the engine named by the parameter without starting it, so a test can connect its
    // slots first. Both kinds share the two loopback adapters and the fixture's tracker, and
    // expose the same port function, balancer pointer and report counter.
    EngineUnderTest make_engine(unsigned short dns_port)
    {
        // "gone" names an interface that does not exist: pinning to it fails as
        // a link failure and starts its cool-down.
        std::vector<SelectedNic> nics = {loopback("lo-a", "127.0.0.1"), loopback("lo-b", "127.0.0.2")};
        // The lookup is keyed by address and knows only the one of "gone". The two working
        // loopback adapters have no entry in it.
        auto indices = [] { return std::map<std::string, unsigned>{{"127.0.0.3", 999999U}}; };
        EngineUnderTest out;
        if (std::string(GetParam()) == "proxy") {
            // The pool checks each adapter's DNS before it starts; only the proxy gets this one.
            nics.push_back(loopback("gone", "127.0.0.3"));
            ProxyWorkerOptions options;
            options.if_index_lookup = indices;
            options.tracker = BlockedDomainHooks{&*tracker, tracker_reporter(*tracker)};
            options.session_loops = LOOPS;
            auto worker = std::make_unique<ProxyWorker>(nics, "127.0.0.1", 0, 0, false, std::nullopt, nullptr,
                                                        std::move(options));
            // Taken before ownership moves into the result. Moving the unique_ptr does not move
            // the worker, so the pointer stays good in the lambda and in the connection.
            auto* raw = worker.get();
            out.port = [raw] { return static_cast<unsigned short>(raw->listen_port()); };
            out.balancer = &raw->balancer();
            // A direct connection runs the slot in the emitting thread, so reports are counted
            // although the test thread runs no Qt event loop. This is why the counter is atomic.
            QObject::connect(raw, &ProxyWorker::traffic_signal, raw,
                             [reports = out.traffic_reports](const TrafficPayload&) { ++*reports; }, Qt::DirectConnection);
            out.engine = std::move(worker);
        } else {
            MultiPortPoolOptions options;
            test::ask_only_own_resolvers(options, {"127.0.0.1"});
            options.if_index_lookup = indices;
            options.tracker_query = &*tracker;
            options.report_connect_failure = tracker_reporter(*tracker);
            // Sends the pool's queries to the test's own responder, so the DNS server thread has
            // to be running before the engine starts.
            options.dns_port = dns_port;
            options.session_loops = LOOPS;
            auto pool = std::make_unique<MultiPortProxyWorker>(nics, "127.0.0.1", 0, 0, 0, false, std::nullopt,
                                                               nullptr, std::move(options));
            auto* raw = pool.get();
            out.port = [raw] { return static_cast<unsigned short>(raw->listen_ports().at("aggregation")); };
            out.balancer = &raw->channel_balancer(2);
            QObject::connect(raw, &MultiPortProxyWorker::traffic_signal, raw,
                             [reports = out.traffic_reports](const TrafficPayload&) { ++*reports; }, Qt::DirectConnection);
            out.engine = std::move(pool);
        }
        return out;
    }

    fs::path dir;
    std::optional<BlockedDomainTracker> tracker;
    LogSink old_sink;
};

TEST_P(SessionLoopStorm, ShortSessionsAcrossLoopsSurviveCoolDownsTrackingAndAStopMidStorm)
{
    // Comes ahead of the thread and descriptor baselines taken below, which the end of the test
    // compares against.
    test::settle_qt_threads();
    test::ServerThread target("", start_one_byte_server);
    // The pool resolves names through the adapter; here its DNS answers 127.0.0.1.
    test::ServerThread dns("", [](asio::io_context& io) {
        return test::start_dns_responder(io, "127.0.0.1", 0, "127.0.0.1");
    });
    const unsigned short refused_port = closed_port();
    ASSERT_NE(refused_port, 0) << "no free port below the ephemeral range";
    // Taken after both helper servers are up, so their descriptors and threads belong to the
    // baseline, and before the engine exists, so everything the engine opens must be gone again at
    // the end.
    const int fds_before = open_fd_count();
    const std::string fds_listed_before = test::open_fd_list();
    const int threads_before = thread_count();

    EngineUnderTest under = make_engine(dns.port());
    // Guards the event list, because the slots run in whichever thread emits while the test thread
    // counts.
    std::mutex events_mutex;
    std::vector<std::string> events;
    auto record = [&](const char* kind) {
        // The kind is captured by value since it is a parameter of the outer lambda, which has
        // returned by the time the slot runs. The list and its mutex are locals of the test and
        // are captured by reference.
        return [&, kind](const QString& text) {
            std::lock_guard lock(events_mutex);
            events.push_back(std::string(kind) + "|" + text.toStdString());
        };
    };
    // Connected before start(), so that no early signal can be missed.
    QObject::connect(under.engine.get(), &EngineRuntime::started_ok, under.engine.get(), record("started"),
                     Qt::DirectConnection);
    QObject::connect(under.engine.get(), &EngineRuntime::stopped, under.engine.get(), record("stopped"),
                     Qt::DirectConnection);
    QObject::connect(under.engine.get(), &EngineRuntime::error_signal, under.engine.get(), record("error"),
                     Qt::DirectConnection);
    auto count_of = [&](const std::string& kind) {
        std::lock_guard lock(events_mutex);
        // Searching backwards from position 0 is a test for a prefix. The bar belongs to it, so
        // the kind must match as a whole word.
        return std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(kind + "|", 0) == 0; });
    };
    under.engine->start();
    ASSERT_TRUE(wait_until([&] { return count_of("started") == 1; }, 20s)) << "the engine did not start";
    const unsigned short proxy_port = under.port();

    // Adapters cool down and come back from a thread of their own while the
    // session loops pick, count and fail over.
    std::atomic<bool> storm_over{false};
    std::thread cooler([&] {
        while (!storm_over.load()) {
            // Only lo-b is switched off and on here, so this thread never takes lo-a away and
            // sessions can still be served during each cool-down.
            under.balancer->mark_temporarily_unavailable("lo-b");
            std::this_thread::sleep_for(1ms);
            under.balancer->on_connect_success("lo-b");
            std::this_thread::sleep_for(1ms);
        }
    });

    std::atomic<int> served{0}, refused{0}, broken{0}, finished{0};
    std::atomic<bool> stop_called{false};
    std::atomic<int> broken_kind{0};
    {
    // Lives in a block of its own, so its descriptors are closed before the final count is
    // compared with the baseline.
    asio::io_context clients;
    for (int w = 0; w < CLIENT_WORKERS; ++w) {
        asio::co_spawn(
            clients,
            [&, w]() -> asio::awaitable<void> {
                for (int i = 0; !stop_called.load(); ++i) {
                    // Names and addresses, served and refused targets, mixed.
                    const bool to_refused = (i + w) % 7 == 0;
                    // Independent of the choice of target. Over 21 sessions in a row, 3 go to the
                    // closed port and 7 use the name, and exactly one does both, so every
                    // combination occurs.
                    const bool as_domain = (i + w) % 3 == 0;
                    const Outcome outcome = co_await one_session(
                        proxy_port, as_domain ? "localhost" : "127.0.0.1", to_refused ? refused_port : target.port(),
                        as_domain);
                    // Looked at again after the session, before it is counted, so that a session
                    // cut by the stop does not show up as broken.
                    if (stop_called.load())
                        co_return;  // sessions cut by the stop are expected to break
                    (outcome == Outcome::served ? served : outcome == Outcome::refused ? refused : broken)++;
                    if (outcome != Outcome::served && outcome != Outcome::refused)
                        broken_kind = static_cast<int>(outcome);
                    // The atomic increment hands each value to one worker only, so exactly one
                    // sees 5000 and calls the stop, even if others go on to count a few more.
                    if (++finished == SESSIONS_BEFORE_STOP) {
                        // Must be set before stop(). Otherwise other workers could see their
                        // connections cut while the flag is still false and count them as broken.
                        stop_called = true;
                        under.engine->stop();
                    }
                }
            },
            asio::detached);
    }
    // Four threads share the client coroutines, so sessions start and end in parallel. Each run()
    // returns when no worker is left, which normally takes the stop.
    std::vector<std::thread> client_threads;
    for (int t = 0; t < 4; ++t)
        client_threads.emplace_back([&] { clients.run(); });
    for (auto& t : client_threads)
        t.join();
    }
    // The cooler is ended only after the clients, so the adapter keeps changing through the stop.
    // It is joined before the balancer's counts are read.
    storm_over = true;
    cooler.join();

    ASSERT_TRUE(stop_called.load()) << "the storm ended before the stop";
    ASSERT_TRUE(wait_until([&] { return under.engine->isFinished(); }, 15s)) << "the engine did not stop";
    EXPECT_EQ(count_of("stopped"), 1);
    EXPECT_EQ(count_of("error"), 0);
    {
        std::lock_guard lock(events_mutex);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().rfind("stopped|", 0), 0U) << "stopped must be the last signal";
    }
    // Before the stop every session got a whole answer: served, or refused for the closed port.
    EXPECT_EQ(broken.load(), 0) << "last kind " << broken_kind.load();
    // About six sessions in seven go to the answering server, roughly 4286 of 5000, so the bound
    // of 2500 leaves ample room.
    EXPECT_GT(served.load(), SESSIONS_BEFORE_STOP / 2);
    EXPECT_GT(refused.load(), 0);
    // The tracker verified failures reported from several loops and recorded them.
    EXPECT_FALSE(tracker->all_blocked().empty());
    // Every count given back, nothing left running or open.
    for (const auto& [name, count] : under.balancer->active_connections())
        EXPECT_EQ(count, 0) << name;
    EXPECT_EQ(under.engine->task_count(), 0U);
    EXPECT_TRUE(wait_until([&] { return under.engine->blocking_threads_alive() == 0; }, 10s));
    // Polled, because threads may need a moment to disappear after the engine reports that it has
    // finished.
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before; }, 10s))
        << thread_count() << " threads, " << threads_before << " before";
    EXPECT_TRUE(wait_until([&] { return open_fd_count() <= fds_before; }, 10s)) << "now: " << test::open_fd_list() << "\nbefore: " << fds_listed_before;
}

TEST_P(SessionLoopStorm, ADescriptorStormEndsNeitherTheTrafficReportNorTheRelaysNorTheService)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "without a free descriptor the sanitizer's own memory checks fail (they need a pipe)";
#endif
    test::ServerThread echo("", [](asio::io_context& io) { return test::start_tcp_echo(io, "127.0.0.1"); });
    test::ServerThread dns("", [](asio::io_context& io) {
        return test::start_dns_responder(io, "127.0.0.1", 0, "127.0.0.1");
    });
    EngineUnderTest under = make_engine(dns.port());
    std::atomic<int> started{0}, errors{0};
    QObject::connect(under.engine.get(), &EngineRuntime::started_ok, under.engine.get(), [&](const QString&) { ++started; },
                     Qt::DirectConnection);
    QObject::connect(under.engine.get(), &EngineRuntime::error_signal, under.engine.get(), [&](const QString&) { ++errors; },
                     Qt::DirectConnection);
    under.engine->start();
    ASSERT_TRUE(wait_until([&] { return started.load() == 1; }, 20s)) << "the engine did not start";
    SteadyRelay relay(under.port(), echo.port());
    // The relay needs its descriptors before the storm, as none can be had during it. The first
    // report shows that reporting worked beforehand.
    ASSERT_TRUE(wait_until([&] { return relay.connected() && under.traffic_reports->load() >= 1; }, 10s));

    // For 2.5 s not one more descriptor can be had: traffic reports, accepts
    // and new upstreams fail meanwhile.
    int round_trips_in_storm = 0;
    {
        // Leaves only a little room above what is open now: with 60 descriptors open the soft
        // limit becomes 92, so the storm needs few files to use it up.
        SoftDescriptorLimit limit(static_cast<rlim_t>(open_fd_count() + 32));
        // Declared after the limit and so destroyed first: the descriptors are given back, then
        // the old limit returns. This also holds when the assertion below leaves the test early.
        DescriptorStorm storm;
        // If nothing was taken, descriptors were never short and the rest of the test would prove
        // nothing.
        ASSERT_GT(storm.held(), 0U);
        const int before = relay.round_trips();
        std::this_thread::sleep_for(2500ms);
        round_trips_in_storm = relay.round_trips() - before;
    }
    // Read once the storm is over. Two more reports are then required, so a single one already
    // under way does not pass for a recovery.
    const int reports_after_storm = under.traffic_reports->load();
    const int round_trips_after_storm = relay.round_trips();

    // Reports come again, the busy relay never noticed, and new clients are served.
    EXPECT_TRUE(wait_until([&] { return under.traffic_reports->load() >= reports_after_storm + 2; }, 5s))
        << "the traffic report did not come back after the storm";
    EXPECT_GT(round_trips_in_storm, 0) << "the relay stalled during the storm";
    EXPECT_TRUE(wait_until([&] { return relay.round_trips() > round_trips_after_storm + 10; }, 5s));
    EXPECT_EQ(relay.failures(), 0);
    // Unlike the steady relay, this client needs a fresh accept and a new upstream socket, the
    // very operations that had no descriptors during the storm.
    test::SocksClient fresh(under.port());
    fresh.set_timeout(5s);
    const auto fresh_reply = fresh.connect_ipv4("127.0.0.1", echo.port());
    // Must stop the test on a short reply, because the next line indexes into it.
    ASSERT_EQ(fresh_reply.reply.size(), 10U);
    EXPECT_EQ(fresh_reply.reply[1], 0);
    fresh.send(std::string("after the storm"));
    EXPECT_EQ(fresh.read_up_to(15).size(), 15U);
    relay.stop();
    under.engine->stop();
    ASSERT_TRUE(wait_until([&] { return under.engine->isFinished(); }, 15s));
    EXPECT_EQ(errors.load(), 0);
}

TEST_P(SessionLoopStorm, SessionLoopsAcceptTheirOwnClientsAndTheStopFreesThePort)
{
    test::ServerThread target("", start_one_byte_server);
    test::ServerThread dns("", [](asio::io_context& io) {
        return test::start_dns_responder(io, "127.0.0.1", 0, "127.0.0.1");
    });
    EngineUnderTest under = make_engine(dns.port());
    // Zero also means "not started yet". The direct connection makes gettid() return the id of the
    // thread that emits started_ok, which the test takes as the control loop's.
    std::atomic<pid_t> control_tid{0};
    std::atomic<bool> stopped{false};
    QObject::connect(under.engine.get(), &EngineRuntime::started_ok, under.engine.get(),
                     [&](const QString&) { control_tid = ::gettid(); }, Qt::DirectConnection);
    QObject::connect(under.engine.get(), &EngineRuntime::stopped, under.engine.get(), [&](const QString&) { stopped = true; },
                     Qt::DirectConnection);
    under.engine->start();
    ASSERT_TRUE(wait_until([&] { return control_tid.load() != 0; }, 20s)) << "the engine did not start";
    // Let the start's own steps settle, and keep the picks off the adapter that does not exist.
    std::this_thread::sleep_for(100ms);
    // Only the proxy is given this adapter. Left available, it could be picked for a session, and
    // the failed attempt would disturb the count.
    if (std::string(GetParam()) == "proxy")
        under.balancer->mark_temporarily_unavailable("gone");
    const unsigned short proxy_port = under.port();

    // Sequential clients: with the control loop accepting and handing over,
    // each would wake it at least once.
    constexpr int CLIENTS = 40;
    // Read right before the clients begin, so the difference taken afterwards leaves out the
    // wake-ups of the start.
    const long control_before = test::thread_sleep_count(control_tid);
    int served = 0;
    {
        // Run by this thread alone, so the served count needs no atomic.
        asio::io_context clients;
        asio::co_spawn(
            clients,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < CLIENTS; ++i)
                    served += co_await one_session(proxy_port, "127.0.0.1", target.port(), false) == Outcome::served;
            },
            asio::detached);
        clients.run();
    }
    const long control_woken = test::thread_sleep_count(control_tid) - control_before;
    EXPECT_EQ(served, CLIENTS);
    // The traffic report and the start's last steps may still wake it a few times.
    EXPECT_LT(control_woken, CLIENTS / 4) << "the control loop took part in accepting the clients";

    // The stop closes the listener and every loop's copy: the port is free once stopped.
    under.engine->stop();
    ASSERT_TRUE(wait_until([&] { return under.engine->isFinished(); }, 15s)) << "the engine did not stop";
    EXPECT_TRUE(stopped.load());
    asio::io_context io;
    asio::ip::tcp::acceptor rebind(io);
    std::error_code ec;
    rebind.open(asio::ip::tcp::v4(), ec);
    // Connections lingering in TIME_WAIT after the clients would otherwise make the bind fail. On
    // Linux the option does not permit binding over a socket that still listens, so a forgotten
    // listener is still found.
    rebind.set_option(asio::socket_base::reuse_address(true), ec);
    rebind.bind({asio::ip::make_address_v4("127.0.0.1"), proxy_port}, ec);
    // Skipped after a failed bind, so that the message shows the bind's own error.
    if (!ec)
        rebind.listen(asio::socket_base::max_listen_connections, ec);
    EXPECT_FALSE(ec) << "the engine's port is still taken: " << ec.message();
}

// make_engine compares these strings, and any value other than "proxy" builds the pool. They are
// also part of the directory name, so they must be fit for a path.
INSTANTIATE_TEST_SUITE_P(Engines, SessionLoopStorm, ::testing::Values("proxy", "pool"));

TEST(PoolAssociationFlood, BoundedDatagramsInFlightLeaveRoomForTcpSessions)
{
    test::settle_qt_threads();
    test::ServerThread echo("", [](asio::io_context& io) { return test::start_tcp_echo(io, "127.0.0.1"); });
    test::ServerThread dns("", [](asio::io_context& io) {
        return test::start_dns_responder(io, "127.0.0.1", 0, "127.0.0.1");
    });
    // Replies never come, so every datagram relayed holds its socket for the whole wait.
    asio::io_context io;
    // Bound but never read. The port exists, so datagrams are accepted by the kernel instead of
    // being answered with an ICMP refusal, which could end the wait early.
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto silent_port = silent.local_endpoint().port();

    // A desktop's modest limit: the pool takes its share from it at construction.
    SoftDescriptorLimit limit(static_cast<rlim_t>(open_fd_count() + 700));
    // Computed under the lowered limit, as the pool's own share is, so the two can be compared.
    // The limit must therefore be set before this line and before the pool is built.
    const std::size_t budget = udp_exchange_budget(platform::open_file_limit());
    MultiPortPoolOptions options;
    test::ask_only_own_resolvers(options, {"127.0.0.1"});
    options.use_tracker = false;
    options.dns_port = dns.port();
    // Far longer than the flood, which pauses for 20 times 5 ms and then 1 s, so no relayed
    // datagram's socket has timed out when the sockets are counted.
    options.udp_reply_timeout = 20s;
    options.session_loops = LOOPS;
    SelectedNic lo = loopback("lo-a", "127.0.0.1");
    auto pool = std::make_unique<MultiPortProxyWorker>(std::vector<SelectedNic>{lo}, "127.0.0.1", 0, 0, 0, false,
                                                       std::nullopt, nullptr, std::move(options));
    test::PoolRecorder recorder(*pool);
    // However the test ends, the pool stops before the recorder goes.
    struct StopAtEnd {
        MultiPortProxyWorker& pool;
        // Declared after the pool and the recorder, so it runs before either is destroyed. An
        // assertion that fails halfway thus still stops the engine while the recorder can receive
        // its signals.
        ~StopAtEnd()
        {
            pool.stop();
            pool.wait(15000);
        }
    } stop_at_end{*pool};
    pool->start();
    ASSERT_TRUE(recorder.wait_for("started_ok"));
    const auto port = static_cast<unsigned short>(pool->listen_ports().at("aggregation"));
    SteadyRelay relay(port, echo.port());
    ASSERT_TRUE(wait_until([&] { return relay.connected(); }, 10s));
    // Includes the silent socket and whatever the pool already holds, so the later difference
    // covers only what the flood adds.
    const std::size_t udp_before = test::open_udp_socket_count();

    // Twenty associations, each sending more datagrams than the pool may hold for all of them.
    constexpr int ASSOCIATIONS = 20;
    constexpr int DATAGRAMS = 64;
    // The TCP connections are kept because a SOCKS5 UDP association ends when its control
    // connection closes.
    std::vector<std::unique_ptr<test::SocksClient>> controls;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> clients;
    const auto datagram = test::udp_datagram_ipv4("127.0.0.1", silent_port, "flood");
    for (int a = 0; a < ASSOCIATIONS; ++a) {
        controls.push_back(std::make_unique<test::SocksClient>(port));
        // Command 3 asks for a UDP association. The zero address and port say that the client does
        // not yet know where it will send from.
        const auto answer = controls.back()->connect_ipv4("0.0.0.0", 0, 0x03);
        ASSERT_EQ(answer.reply.size(), 10U);
        // The last two reply bytes hold the relay port, high byte first: 0x1F and 0x90 give 8080.
        // The address in the reply is not used, as the relay is on loopback.
        const asio::ip::udp::endpoint relay_endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                     static_cast<unsigned short>((answer.reply[8] << 8) | answer.reply[9]));
        clients.push_back(std::make_unique<asio::ip::udp::socket>(
            io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)));
        // Twenty associations times 64 make 1280 datagrams, well beyond the roughly 700
        // descriptors left free, so without a bound the flood would exhaust them.
        for (int d = 0; d < DATAGRAMS; ++d)
            clients.back()->send_to(asio::buffer(datagram), relay_endpoint);
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(1s);

    // Held: the relayed datagrams' sockets, the relay endpoints and our own.
    const std::size_t held = test::open_udp_socket_count() - udp_before;
    std::cerr << "HELD " << held << " budget " << budget << "\n";
    // The extra 40 allows one client socket of the test and one relay endpoint for each of the
    // twenty associations.
    EXPECT_LE(held, budget + 2 * ASSOCIATIONS) << "budget " << budget;
    // A floor for the same figure: with hardly any datagram relayed, the upper bound would hold
    // without showing anything.
    EXPECT_GE(held, budget / 2) << "the flood was not relayed at all";
    // Meanwhile TCP sessions are served: the busy one and a new one.
    test::SocksClient fresh(port);
    fresh.set_timeout(5s);
    const auto fresh_reply = fresh.connect_ipv4("127.0.0.1", echo.port());
    ASSERT_EQ(fresh_reply.reply.size(), 10U);
    EXPECT_EQ(fresh_reply.reply[1], 0);
    fresh.send(std::string("still here"));
    EXPECT_EQ(fresh.read_up_to(10).size(), 10U);
    const int trips = relay.round_trips();
    EXPECT_TRUE(wait_until([&] { return relay.round_trips() > trips + 10; }, 5s));
    EXPECT_EQ(relay.failures(), 0);

    relay.stop();
    // Ends the associations from the client side before the pool is told to stop.
    controls.clear();
    pool->stop();
    ASSERT_TRUE(pool->wait(15000));
    // Read after the wait has confirmed that the worker ended, so errors raised during the
    // shutdown are included.
    EXPECT_TRUE(recorder.of_kind("error").empty());
}

}  // namespace
}  // namespace brinova
