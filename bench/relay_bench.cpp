// Relay benchmark on loopback, side by side with plain TCP:
//   1. throughput of 8 bulk connections, plain and through one engine thread,
//      with CPU seconds per GB relayed;
//   2. memory of 10,000 idle connections, plain and relayed (each measured in
//      a fresh child process, so the two do not share a heap).
// Usage: relay_bench [--seconds S] [--idle N]
//        relay_bench --idle-phase plain|relay N   (internal: one idle run)

#include "platform/process.h"
#include "platform/resource_usage.h"
#include "platform/self_path.h"
#include "proxy_worker/byte_relay.h"
#include "utils/engine_runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Connection i runs on send loop i % LOAD_THREADS, so 8 connections over 4 threads put two on
// each. A count that is not a multiple of LOAD_THREADS would load the threads unevenly.
constexpr int BULK_CONNECTIONS = 8;

// The engine under test: accepts on loopback and relays every connection to
// `target` through brinova's relay, one session task per connection.
class BenchEngine : public brinova::EngineRuntime {
public:
    // The target is fixed at construction because _session connects to it for each accepted
    // client; the listener behind it must already be bound so that its port is known.
    explicit BenchEngine(tcp::endpoint target) : _target(target) {}
    // Stays 0 until the acceptor is listening. It is written on the engine's side and polled by
    // the starting thread, hence atomic; a nonzero value means that clients may connect.
    std::atomic<unsigned short> port{0};
    std::atomic<std::uint64_t> relayed{0};

    // Thread CPU time can be read only from the thread it belongs to, so the reading is posted to
    // the engine's loop and handed back through a promise. The shared_ptr keeps the lambda
    // copyable, which a bare promise would not. The caller blocks until the loop gets to it, so
    // the engine has to be running; run_bulk calls this between start() and stop().
    double engine_cpu_seconds()
    {
        auto result = std::make_shared<std::promise<double>>();
        auto value = result->get_future();
        post_to_loop([result] { result->set_value(brinova::platform::thread_cpu_seconds()); });
        return value.get();
    }

protected:
    asio::awaitable<void> _serve() override
    {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
        acceptor.listen(4096);
        // Binding to port 0 lets the system pick a free port. The number is published after
        // listen(), so a thread that sees it can connect without being refused.
        port = acceptor.local_endpoint().port();
        // The accept loop and the sessions it spawns all carry group number 1, the same number
        // that the cancel call below uses.
        spawn_task(_accept_loop(acceptor), 1);
        co_await wait_for_stop();
        std::error_code ignored;
        // Closing makes the pending async_accept fail, which throws out of _accept_loop and ends
        // it. The acceptor lives in this coroutine's frame and the loop holds a reference to it,
        // so the wait for the group comes after the close and before this function returns.
        acceptor.close(ignored);
        co_await cancel_group_with_timeout(1, 2000ms, QStringLiteral("连接清理"));
    }

private:
    // There is no exit condition: the loop ends by the exception that use_awaitable throws when
    // the accept fails or is cancelled.
    asio::awaitable<void> _accept_loop(tcp::acceptor& acceptor)
    {
        for (;;) {
            tcp::socket client = co_await acceptor.async_accept(asio::use_awaitable);
            spawn_task(_session(std::move(client)), 1);
        }
    }

    asio::awaitable<void> _session(tcp::socket client)
    {
        tcp::socket upstream(client.get_executor());
        co_await upstream.async_connect(_target, asio::use_awaitable);
        auto count = [this](std::size_t n) { relayed.fetch_add(n, std::memory_order_relaxed); };
        // Named, not a temporary inside co_await (g++ 12 would destroy it twice).
        brinova::RelayHooks hooks{count, count};
        co_await brinova::relay_both(client, upstream, std::move(hooks));
    }

    tcp::endpoint _target;
};

// A loop on its own thread.
struct LoopThread {
    // The members are initialised in this order and the thread must stay last: it calls io.run()
    // at once, and without the work guard already in place run() would return for lack of work.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    // Runs `fn` on the loop and waits for it.
    template <typename F>
    void run(F fn)
    {
        // The lambda may capture locals by reference because the caller does not leave before it
        // has run. Calling this from the loop's own thread, or after stop(), would wait forever,
        // since nothing would run the posted handler.
        std::promise<void> done;
        asio::post(io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
    void stop()
    {
        // Makes a second call harmless, so the destructor can follow an explicit stop().
        if (!thread.joinable())
            return;
        work.reset();
        // Handlers still queued are abandoned rather than run. Coroutines suspended on this loop
        // do not resume; their frames go when io is destroyed.
        io.stop();
        thread.join();
    }
    ~LoopThread() { stop(); }
};

// Sink: accepts and reads everything, counting bytes.
asio::awaitable<void> sink_session(tcp::socket s, std::atomic<std::uint64_t>& received)
{
    std::vector<char> buf(256 * 1024);
    for (;;) {
        // as_tuple delivers an error as a value instead of an exception, so end of stream is an
        // ordinary way out of the loop. The byte count is added before the check; at end of stream
        // it is 0.
        auto [e, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
        received.fetch_add(n, std::memory_order_relaxed);
        if (e)
            co_return;
    }
}

// Accepted connections are spread over the sink loops.
asio::awaitable<void> sink_accept(tcp::acceptor& acceptor, std::vector<asio::any_io_executor> loops,
                                  std::atomic<std::uint64_t>& received)
{
    for (std::size_t i = 0;; ++i) {
        auto ex = loops[i % loops.size()];
        // Passing ex ties the new socket to the chosen sink loop, although the accept itself runs
        // on the acceptor's loop. With 4 loops, the sixth connection (i = 5) lands on loop 1.
        auto [ec, s] = co_await acceptor.async_accept(ex, asio::experimental::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        asio::co_spawn(ex, sink_session(std::move(s), received), asio::detached);
    }
}

// Sends the same block over and over until told to stop or until a write fails. The block is
// shared by the senders and never written to, so one copy serves them all.
asio::awaitable<void> bulk_sender(tcp::endpoint to, std::atomic<bool>& stop, std::shared_ptr<std::vector<char>> block)
{
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(to, asio::use_awaitable);
    // The flag is looked at between whole blocks, so a write already under way has to finish or
    // fail first.
    while (!stop.load(std::memory_order_relaxed)) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(*block), asio::experimental::as_tuple(asio::use_awaitable));
        if (ec)
            break;
    }
    std::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

struct ThroughputResult {
    double gbytes_per_s = 0;
    // CPU time of the whole process, so it includes the senders and sinks as well as the engine.
    double process_cpu_s_per_gb = 0;
    // Stays 0 in the plain run, which has no engine.
    double engine_cpu_s_per_gb = 0;
};

// Senders and sinks get several threads each, so that the engine's single
// thread, not the load, is what limits the relayed run.
constexpr int LOAD_THREADS = 4;

// Runs one load, directly or through the engine, and derives the figures from counter differences
// over the measuring window. Bytes are counted at the sink in both cases, so the relayed run
// counts what has passed through both legs.
ThroughputResult run_bulk(bool relayed, double seconds)
{
    std::vector<std::unique_ptr<LoopThread>> sink_loops, send_loops;
    std::vector<asio::any_io_executor> sink_executors;
    for (int i = 0; i < LOAD_THREADS; ++i) {
        sink_loops.push_back(std::make_unique<LoopThread>());
        send_loops.push_back(std::make_unique<LoopThread>());
        sink_executors.push_back(sink_loops.back()->io.get_executor());
    }
    LoopThread& sink_loop = *sink_loops[0];
    std::atomic<std::uint64_t> received{0};
    tcp::acceptor sink(sink_loop.io, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(sink_loop.io, sink_accept(sink, sink_executors, received), asio::detached);

    std::unique_ptr<BenchEngine> engine;
    // Senders connect to the sink itself, or to the engine's port when relayed; nothing else about
    // the load differs.
    tcp::endpoint entry = sink.local_endpoint();
    if (relayed) {
        engine = std::make_unique<BenchEngine>(sink.local_endpoint());
        engine->start();
        while (engine->port == 0)
            std::this_thread::sleep_for(1ms);
        entry = tcp::endpoint(asio::ip::address_v4::loopback(), engine->port);
    }

    std::atomic<bool> stop{false};
    auto block = std::make_shared<std::vector<char>>(1 << 20, 'x');
    for (int i = 0; i < BULK_CONNECTIONS; ++i)
        asio::co_spawn(send_loops[i % LOAD_THREADS]->io, bulk_sender(entry, stop, block), asio::detached);

    std::this_thread::sleep_for(500ms);  // warm-up
    // First set of readings. Taking differences from here leaves connection set-up and the warm-up
    // out of the result.
    const std::uint64_t bytes0 = received;
    const double cpu0 = brinova::platform::process_cpu_seconds();
    const double engine0 = engine ? engine->engine_cpu_seconds() : 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::uint64_t bytes1 = received;
    const double cpu1 = brinova::platform::process_cpu_seconds();
    const double engine1 = engine ? engine->engine_cpu_seconds() : 0.0;
    // The real elapsed time is used, not the requested one, because a sleep may last longer than
    // asked.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    stop = true;
    if (engine) {
        engine->stop();
        engine->wait();
    }
    // The acceptor is in use by a coroutine on this loop, and asio sockets must not be used from
    // two threads at once, so the close runs there. It has to come before the loops are stopped,
    // or run() would never return.
    sink_loop.run([&sink] {
        std::error_code ignored;
        sink.close(ignored);
    });
    // The loops are joined before the function returns because their coroutines refer to the
    // locals stop, received and sink.
    for (auto& loop : send_loops)
        loop->stop();
    for (auto& loop : sink_loops)
        loop->stop();

    ThroughputResult r;
    // Decimal gigabytes. For example, 30,000,000,000 bytes in 3 s give gb = 30 and 10 GB/s; 15 s
    // of process CPU over that window give 0.5 s per GB.
    const double gb = static_cast<double>(bytes1 - bytes0) / 1e9;
    r.gbytes_per_s = gb / elapsed;
    r.process_cpu_s_per_gb = (cpu1 - cpu0) / gb;
    r.engine_cpu_s_per_gb = engine ? (engine1 - engine0) / gb : 0.0;
    return r;
}

// ---- idle connections (one child process per measurement) ----

asio::awaitable<void> idle_server_session(tcp::socket s, std::vector<tcp::socket>& held)
{
    char byte;
    // The one-byte exchange proves that the connection works end to end; through the relay, a
    // completed connect alone would show only that the engine's side took it.
    co_await asio::async_read(s, asio::buffer(&byte, 1), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(&byte, 1), asio::use_awaitable);
    // Moving the socket out lets this coroutine end while the connection stays open, so no
    // server-side session frame is counted in the idle memory.
    held.push_back(std::move(s));
}

asio::awaitable<void> idle_server(tcp::acceptor& acceptor, std::vector<tcp::socket>& held)
{
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        asio::co_spawn(acceptor.get_executor(), idle_server_session(std::move(s), held), asio::detached);
    }
}

// Opens connections to `to` until `count` have been taken, each with one byte
// there and back, and keeps them. Several of these run at once.
asio::awaitable<void> idle_client_worker(tcp::endpoint to, int count, std::shared_ptr<std::atomic<int>> next,
                                         std::vector<tcp::socket>& held, std::atomic<int>& done)
{
    auto ex = co_await asio::this_coro::executor;
    // Each fetch_add hands out one ticket, and a worker leaves on the first ticket at or beyond
    // count. The counter therefore overshoots, but no more than count connections are tried. A
    // failed connect throws and ends its worker, and that ticket is not handed out again.
    while (next->fetch_add(1) < count) {
        tcp::socket s(ex);
        co_await s.async_connect(to, asio::use_awaitable);
        char byte = 'p';
        co_await asio::async_write(s, asio::buffer(&byte, 1), asio::use_awaitable);
        co_await asio::async_read(s, asio::buffer(&byte, 1), asio::use_awaitable);
        held.push_back(std::move(s));
        // Raised after the socket is stored, so done == count means that all client ends are being
        // held.
        ++done;
    }
}

// Runs in a child process and reports through one "IDLE" line on standard output, which
// measure_idle parses. The exit code is 0 when all the requested connections were made.
int run_idle_phase(bool relayed, int count)
{
    LoopThread server_loop;
    LoopThread client_loop;
    // Each vector is filled from one loop thread only, so neither needs a lock.
    std::vector<tcp::socket> server_held, client_held;
    tcp::acceptor server(server_loop.io);
    server.open(tcp::v4());
    server.bind({asio::ip::address_v4::loopback(), 0});
    server.listen(4096);

    std::unique_ptr<BenchEngine> engine;
    tcp::endpoint entry = server.local_endpoint();
    if (relayed) {
        engine = std::make_unique<BenchEngine>(server.local_endpoint());
        engine->start();
        while (engine->port == 0)
            std::this_thread::sleep_for(1ms);
        entry = tcp::endpoint(asio::ip::address_v4::loopback(), engine->port);
    }
    std::this_thread::sleep_for(100ms);
    // The baseline is taken with the loops and the engine already running, so the growth reflects
    // connections rather than start-up cost.
    const std::uint64_t before = brinova::platform::resident_memory_bytes();

    std::atomic<int> done{0};
    asio::co_spawn(server_loop.io, idle_server(server, server_held), asio::detached);
    auto next = std::make_shared<std::atomic<int>>(0);
    // Up to 256 connections are opened at once, well below the backlog of 4096 asked for above.
    for (int i = 0; i < 256; ++i)
        asio::co_spawn(client_loop.io, idle_client_worker(entry, count, next, client_held, done), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // The deadline bounds the wait when some connections fail; the count reached so far is still
    // reported.
    while (done < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // A server session stores its socket after sending the reply, so it can lag behind the
    // client's count. The pause lets such leftovers finish before memory is read.
    std::this_thread::sleep_for(300ms);
    const std::uint64_t after = brinova::platform::resident_memory_bytes();
    // The subtraction is signed because resident memory can also shrink.
    std::printf("IDLE %d %lld\n", done.load(), static_cast<long long>(after) - static_cast<long long>(before));
    // _Exit does not flush stdio buffers, so without this the line could be lost when output goes
    // to a pipe.
    std::fflush(stdout);

    if (engine) {
        engine->stop();
        engine->wait();
    }
    // Sockets are dropped with the loops; exiting is the quickest clean-up.
    std::_Exit(done == count ? 0 : 1);
}

struct IdleResult {
    int connections = 0;
    double megabytes = 0;
    bool ok = false;
};

IdleResult measure_idle(bool relayed, int count)
{
    const auto self = brinova::platform::current_executable_path().string();
    brinova::platform::ProcessOptions options;
    // Longer than the child's own 120 s deadline, so a slow child can still print its partial
    // count.
    options.timeout = 180s;
    auto result = brinova::platform::run_process(self, {"--idle-phase", relayed ? "relay" : "plain", std::to_string(count)},
                                                 options);
    IdleResult r;
    long long bytes = 0;
    const auto at = result.out.find("IDLE ");
    // The fields are filled even if the child then exits with an error, so a partial count can be
    // shown while ok stays false. "IDLE 10000 52428800" gives 10000 connections and 50 MB.
    if (at != std::string::npos && std::sscanf(result.out.c_str() + at, "IDLE %d %lld", &r.connections, &bytes) == 2) {
        r.megabytes = static_cast<double>(bytes) / (1024.0 * 1024.0);
        r.ok = result.exit_code == 0;
    }
    if (!r.ok)
        std::fprintf(stderr, "idle phase failed: %s %s\n", result.error.c_str(), result.err.c_str());
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 3.0;
    int idle = 10000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Child mode: returns before any benchmark starts. Any word other than "relay" selects the
        // plain run.
        if (arg == "--idle-phase" && i + 2 < argc)
            return run_idle_phase(std::string(argv[i + 1]) == "relay", std::atoi(argv[i + 2]));
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--idle" && i + 1 < argc)
            idle = std::atoi(argv[++i]);
    }

    std::printf("Loopback, %d bulk connections, %.1f s per run\n", BULK_CONNECTIONS, seconds);
    const ThroughputResult plain = run_bulk(false, seconds);
    const ThroughputResult relay = run_bulk(true, seconds);
    std::printf("%-34s %10s %22s %22s\n", "", "GB/s", "process CPU s/GB", "engine thread CPU s/GB");
    std::printf("%-34s %10.2f %22.3f %22s\n", "plain TCP", plain.gbytes_per_s, plain.process_cpu_s_per_gb, "-");
    std::printf("%-34s %10.2f %22.3f %22.3f\n", "relayed (one engine thread)", relay.gbytes_per_s,
                relay.process_cpu_s_per_gb, relay.engine_cpu_s_per_gb);
    // The reciprocal of CPU seconds per GB: at 0.25 s per GB, one fully busy engine thread would
    // carry 4 GB/s.
    std::printf("engine thread capacity at that cost: %.2f GB/s of CPU time\n",
                relay.engine_cpu_s_per_gb > 0 ? 1.0 / relay.engine_cpu_s_per_gb : 0.0);

    // Every relayed connection costs this process four descriptors (two ends
    // and the engine's two sockets). Where the descriptor limit cannot be
    // raised far enough, fewer connections are measured and the per-connection
    // figure is scaled up to the requested count.
    const std::uint64_t limit = brinova::platform::raise_open_file_limit(static_cast<std::uint64_t>(idle) * 4 + 1024);
    // Holds back 512 descriptors for other uses and divides the rest by four. A limit of 4096
    // allows (4096 - 512) / 4 = 896 connections; with 41024, the value requested for 10,000, the
    // result is capped at 10,000.
    const int measured = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(idle), (limit - 512) / 4));
    const IdleResult idle_plain = measure_idle(false, measured);
    const IdleResult idle_relay = measure_idle(true, measured);
    // Both runs hold the same client and server ends, so the difference is what the engine adds.
    // With 150 MB against 50 MB for 10,000 connections, that is about 10,486 bytes each.
    const double per_connection =
        (idle_relay.megabytes - idle_plain.megabytes) * 1024 * 1024 / std::max(1, measured);
    std::printf("\n%d idle connections (descriptor limit %llu), resident memory growth of the process:\n", measured,
                static_cast<unsigned long long>(limit));
    std::printf("  plain TCP (2 ends per connection):                 %8.1f MB (%d connected)\n", idle_plain.megabytes,
                idle_plain.connections);
    std::printf("  relayed (2 ends + engine's 2 sockets and session): %8.1f MB (%d connected)\n", idle_relay.megabytes,
                idle_relay.connections);
    std::printf("  engine's share (relayed - plain):                  %8.1f MB, %.0f bytes per connection\n",
                idle_relay.megabytes - idle_plain.megabytes, per_connection);
    std::printf("  engine's share for %d idle connections:          %8.1f MB%s\n", idle,
                per_connection * idle / (1024 * 1024), measured < idle ? " (scaled from the measured count)" : "");
    // Succeeds only if both idle runs finished cleanly with the full measured count; the
    // throughput figures do not affect the exit code.
    return idle_plain.ok && idle_relay.ok && idle_plain.connections == measured && idle_relay.connections == measured ? 0 : 1;
}
