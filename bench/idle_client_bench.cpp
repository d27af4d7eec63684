// Benchmark: what an idle local client costs the engines. Each client connects
// to a listener and sends the first bytes of a request, then nothing: the
// first byte of a SOCKS5 greeting, or half an HTTP request head. Reported: the
// engine process's resident memory per such client while the engine holds
// them, and how many it still holds some seconds later.
//
// Usage: idle_client_bench [--clients N] [--hold-seconds S]
//        idle_client_bench --phase proxy|http|pool N S   (internal: one measurement)
//
// Each measurement runs in a child process of its own, so that one engine's
// memory never counts for the other.
#include "platform/process.h"
#include "platform/resource_usage.h"
#include "platform/self_path.h"
#include "platform/sigpipe.h"
#include "proxy_worker/multi_port_proxy_worker.h"
#include "proxy_worker/proxy_worker.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The parent run starts this program again once for each listener kind and turns the one line each
// child prints into a table row. A child builds one engine on loopback, waits for its started
// signal, takes a memory baseline, opens the clients and measures again, first with all of them
// connected and then after the hold time. Engine and clients share the child process, so the
// figures are that process's own resident memory. For the pool, a small DNS responder has to be
// listening before the engine starts.
brinova::SelectedNic loopback_adapter()
{
    brinova::SelectedNic nic;
    nic.name = "lo-bench";
    nic.ip = "127.0.0.1";
    nic.iftype = 6;
    return nic;
}

// A DNS server on loopback for the pool's start-up check: every A query is
// answered with 127.0.0.1. Runs until the process ends.
int start_loopback_dns()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname below reads it back
    // for the caller.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    // The descriptor is captured by value because the detached thread outlives this function's
    // locals.
    std::thread([fd] {
        unsigned char buffer[512];
        for (;;) {
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            // Reads at most 496 of the 512 bytes, which leaves room for the 16-byte answer
            // appended in place.
            const auto n = ::recvfrom(fd, buffer, sizeof buffer - 16, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
            // Skips anything shorter than the 12-byte DNS header, and also the -1 of a failed
            // receive.
            if (n < 12)
                continue;
            // The query is turned into its own reply, so its ID and question go back unchanged.
            // Flags 0x8180 mean a response with recursion desired and available and no error;
            // bytes 6 and 7 set the answer count to 1.
            buffer[2] = 0x81;
            buffer[3] = 0x80;
            buffer[6] = 0;
            buffer[7] = 1;
            // 0xC00C is a compression pointer to offset 12, where the question's name starts. Then
            // follow type A, class IN, a TTL of 60 seconds, a data length of 4 and the address.
            const unsigned char answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            std::copy(std::begin(answer), std::end(answer), buffer + n);
            ::sendto(fd, buffer, static_cast<std::size_t>(n) + sizeof answer, 0, reinterpret_cast<sockaddr*>(&from),
                     from_length);
        }
    }).detach();
    return ntohs(addr.sin_port);
}

// A connected socket that has sent `first_bytes`; -1 on failure.
int idle_client(int port, const char* first_bytes, std::size_t length)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The order matters: connect runs only on a valid socket and send only once connected. A
    // partial send counts as failure too.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::send(fd, first_bytes, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the engine has closed the client's connection.
bool closed_by_peer(int fd)
{
    char byte = 0;
    // Does not block: 0 means the peer closed in order, EAGAIN means open but silent. A byte that
    // does arrive is consumed and counts as open.
    const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Runs one measurement and prints its result line; returns 1 if the engine does not start. A kind
// other than "proxy" or "http" selects the pool.
int run_phase(const std::string& engine_kind, int count, int hold_seconds)
{
    // Both ends of every connection live in this process, so a client takes at least two
    // descriptors. 5000 clients ask for a limit of 16024.
    brinova::platform::raise_open_file_limit(static_cast<std::uint64_t>(count) * 3 + 1024);
    int argc = 1;
    char name[] = "idle_client_bench";
    // QCoreApplication keeps references to argc and argv, so both must outlive it.
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    std::unique_ptr<brinova::EngineRuntime> engine;
    std::function<int()> port;
    if (engine_kind == "proxy" || engine_kind == "http") {
        brinova::ProxyWorkerOptions options;
        options.if_index_lookup = [] { return std::map<std::string, unsigned>{}; };
        options.tracker = brinova::BlockedDomainHooks{};
        auto worker = std::make_unique<brinova::ProxyWorker>(std::vector<brinova::SelectedNic>{loopback_adapter()},
                                                             "127.0.0.1", 0, 0, false, std::nullopt, nullptr,
                                                             std::move(options));
        // The raw pointer stays valid after the move below, since only ownership passes to engine.
        // The port is fetched through a lambda because it is first needed after start-up.
        auto* raw = worker.get();
        if (engine_kind == "http")
            port = [raw] { return raw->http_port(); };
        else
            port = [raw] { return raw->listen_port(); };
        engine = std::move(worker);
    } else {
        brinova::MultiPortPoolOptions options;
        options.if_index_lookup = [] { return std::map<std::string, unsigned>{}; };
        options.use_tracker = false;
        // Only a resolver on loopback: the start-up's DNS check asks it.
        options.builtin_dns_servers = std::vector<std::string>{"127.0.0.1"};
        options.dns_port = static_cast<std::uint16_t>(start_loopback_dns());
        options.doh_endpoints = std::vector<std::pair<std::string, std::string>>{};
        options.system_lookup = [](const std::string&) { return std::vector<std::string>{}; };
        auto pool = std::make_unique<brinova::MultiPortProxyWorker>(std::vector<brinova::SelectedNic>{loopback_adapter()},
                                                                    "127.0.0.1", 0, 0, 0, false, std::nullopt,
                                                                    nullptr, std::move(options));
        auto* raw = pool.get();
        port = [raw] { return raw->listen_ports().at("aggregation"); };
        engine = std::move(pool);
    }
    std::atomic<bool> started{false};
    // No event loop runs in this function, so a queued slot would never be called. The direct
    // connection runs it in the emitting thread, hence the atomic flag.
    QObject::connect(engine.get(), &brinova::EngineRuntime::started_ok, engine.get(),
                     [&](const QString&) { started = true; }, Qt::DirectConnection);
    engine->start();
    // Waits at most 2000 x 10 ms, or 20 seconds.
    for (int i = 0; i < 2000 && !started.load(); ++i)
        std::this_thread::sleep_for(10ms);
    if (!started.load()) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(300ms);
    const std::uint64_t before = brinova::platform::resident_memory_bytes();

    std::vector<int> clients;
    clients.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // 21 is the exact length of the text, which stops before any line end, so the request head
        // stays incomplete.
        const int fd = engine_kind == "http" ? idle_client(port(), "GET http://a.test/ HT", 21)
                                             : idle_client(port(), "\x05", 1);
        // Failed clients are left out, so later figures divide by the connections actually made,
        // not by count.
        if (fd >= 0)
            clients.push_back(fd);
    }
    // Every session has started and read what there is to read.
    for (int i = 0; i < 500 && engine->task_count() < clients.size(); ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    const std::uint64_t held = brinova::platform::resident_memory_bytes();

    std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
    int still_open = 0;
    for (const int fd : clients)
        still_open += closed_by_peer(fd) ? 0 : 1;
    const std::uint64_t after = brinova::platform::resident_memory_bytes();

    // The values are unsigned, so a shrinking process is reported as 0 instead of wrapping around.
    // Growth of 51,200,000 bytes over 5000 clients gives 10.00 kB each.
    const double per_client_kb = clients.empty() ? 0.0
                                                 : static_cast<double>(held > before ? held - before : 0) / 1024.0
            / static_cast<double>(clients.size());
    // The parent parses these six fields by position; keep their order and types in step with the
    // sscanf in main.
    std::printf("%s %zu %.2f %d %.1f %.1f\n", engine_kind.c_str(), clients.size(), per_client_kb, still_open,
                static_cast<double>(held) / 1048576.0, static_cast<double>(after) / 1048576.0);
    for (const int fd : clients)
        ::close(fd);
    engine->stop();
    engine->wait();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    brinova::platform::ignore_sigpipe();
    int clients = 5000;
    int hold_seconds = 12;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The child's entry: it needs three values after the flag, otherwise the argument falls
        // through to the usage message.
        if (arg == "--phase" && i + 3 < argc)
            return run_phase(argv[i + 1], std::atoi(argv[i + 2]), std::atoi(argv[i + 3]));
        if (arg == "--clients" && i + 1 < argc)
            clients = std::atoi(argv[++i]);
        else if (arg == "--hold-seconds" && i + 1 < argc)
            hold_seconds = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: idle_client_bench [--clients N] [--hold-seconds S]\n");
            return 2;
        }
    }
    const std::string self = brinova::platform::current_executable_path().string();
    std::printf("%d idle clients (each sent one byte of a SOCKS5 greeting or half an HTTP request head),\n"
                "engine with one adapter:\n", clients);
    std::printf("  %-26s %9s %14s %22s %14s\n", "listener", "clients", "kB per client", "still held after", "RSS held/after");
    for (const char* kind : {"proxy", "http", "pool"}) {
        brinova::platform::ProcessOptions options;
        // Must exceed the child's own waits: up to 20 s for start-up, about 6 s to settle, and the
        // hold. The default hold of 12 gives 132 s.
        options.timeout = std::chrono::seconds(hold_seconds + 120);
        const auto result = brinova::platform::run_process(
            self, {"--phase", kind, std::to_string(clients), std::to_string(hold_seconds)}, options);
        char engine[16] = {};
        std::size_t count = 0;
        double per_client = 0, held_mb = 0, after_mb = 0;
        int still = 0;
        // The %15s width leaves room for the terminator in engine[16]. Fewer than six parsed
        // fields counts as a failed phase.
        if (!result.ok()
            || std::sscanf(result.out.c_str(), "%15s %zu %lf %d %lf %lf", engine, &count, &per_client, &still, &held_mb,
                           &after_mb) != 6) {
            // A failed listener loses only its row; the others still run and the exit code stays
            // 0.
            std::fprintf(stderr, "%s phase failed: %s %s\n", kind, result.error.c_str(), result.err.c_str());
            continue;
        }
        std::printf("  %-26s %9zu %14.2f %15d (%2d s) %6.1f/%6.1f MB\n",
                    std::string(kind) == "proxy"  ? "system-proxy SOCKS5 port"
                    : std::string(kind) == "http" ? "system-proxy HTTP port"
                                                  : "pool channel",
                    count, per_client,
                    still, hold_seconds, held_mb, after_mb);
    }
    return 0;
}
