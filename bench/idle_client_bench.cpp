// Memory that idle clients cost the system-proxy engine: N clients connect to
// the HTTP or the SOCKS5 port, send the first few bytes of a request and then
// nothing more. The resident memory the process gains, divided by N, is the
// engine's cost per idle client (the clients are bare descriptors in this
// process and cost it no memory of their own). Each protocol is measured in a
// fresh child process, so the two runs do not share a heap.
// Usage: idle_client_bench [--clients N]
//        idle_client_bench --phase http|socks5 N   (internal: one run)

#include "platform/process.h"
#include "platform/resource_usage.h"
#include "platform/self_path.h"
#include "proxy_worker/proxy_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

int connect_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

int run_phase(bool http, int count)
{
    brinova::SelectedNic lo;
    lo.name = "lo";
    lo.ip = "127.0.0.1";
    brinova::ProxyWorkerOptions options;
    options.if_index_lookup = [] { return std::map<std::string, unsigned>{}; };
    options.tracker = brinova::BlockedDomainHooks{};
    brinova::ProxyWorker proxy({lo}, "127.0.0.1", 0, 0, false, std::nullopt, nullptr, options);
    proxy.start();
    const auto started = std::chrono::steady_clock::now();
    while (proxy.http_port() == 0 && std::chrono::steady_clock::now() - started < 10s)
        std::this_thread::sleep_for(1ms);
    // The ports read back the system's pick once both listeners are open.
    std::this_thread::sleep_for(300ms);
    const int port = http ? proxy.http_port() : proxy.listen_port();
    // The first bytes of a request, never finished.
    const std::string opening = http ? std::string("GET http://a.test/ HT") : std::string("\x05\x02", 2);

    const std::uint64_t before = brinova::platform::resident_memory_bytes();
    std::vector<int> clients;
    clients.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int fd = connect_loopback(port);
        if (fd < 0)
            break;
        (void)::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
        clients.push_back(fd);
    }
    // Let the engine accept and read every client.
    std::this_thread::sleep_for(1500ms);
    const std::uint64_t after = brinova::platform::resident_memory_bytes();
    std::printf("IDLE %zu %lld\n", clients.size(), static_cast<long long>(after) - static_cast<long long>(before));
    std::fflush(stdout);
    // Exiting is the quickest clean-up of thousands of sockets.
    std::_Exit(static_cast<int>(clients.size()) == count ? 0 : 1);
}

struct PhaseResult {
    int clients = 0;
    double kb_per_client = 0;
    bool ok = false;
};

PhaseResult measure(bool http, int count)
{
    brinova::platform::ProcessOptions options;
    options.timeout = 120s;
    const auto result = brinova::platform::run_process(brinova::platform::current_executable_path().string(),
                                                       {"--phase", http ? "http" : "socks5", std::to_string(count)},
                                                       options);
    PhaseResult r;
    long long bytes = 0;
    const auto at = result.out.find("IDLE ");
    if (at != std::string::npos && std::sscanf(result.out.c_str() + at, "IDLE %d %lld", &r.clients, &bytes) == 2
        && r.clients > 0) {
        r.kb_per_client = static_cast<double>(bytes) / 1024.0 / r.clients;
        r.ok = result.exit_code == 0;
    }
    if (!r.ok)
        std::fprintf(stderr, "%s phase failed: %s %s\n", http ? "http" : "socks5", result.error.c_str(),
                     result.err.c_str());
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    int clients = 5000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--phase" && i + 2 < argc) {
            // Each client costs two descriptors here: its own end and the engine's.
            brinova::platform::raise_open_file_limit(static_cast<std::uint64_t>(std::atoi(argv[i + 2])) * 2 + 1024);
            return run_phase(std::string(argv[i + 1]) == "http", std::atoi(argv[i + 2]));
        }
        if (arg == "--clients" && i + 1 < argc)
            clients = std::atoi(argv[++i]);
    }
    const std::uint64_t limit = brinova::platform::raise_open_file_limit(static_cast<std::uint64_t>(clients) * 2 + 1024);
    clients = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(clients), (limit - 512) / 2));
    std::printf("%d idle clients per protocol (each sent a few bytes of a request, then nothing)\n", clients);
    bool ok = true;
    for (const bool http : {true, false}) {
        const PhaseResult r = measure(http, clients);
        ok = ok && r.ok;
        std::printf("  %-7s %6d connected   %7.1f kB resident memory per idle client\n", http ? "HTTP" : "SOCKS5",
                    r.clients, r.kb_per_client);
    }
    return ok ? 0 : 1;
}
