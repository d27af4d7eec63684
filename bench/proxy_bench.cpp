// Local SOCKS5 proxies side by side on loopback: the engine and the outbound
// pool's aggregation channel (through the development runner, each with one
// session loop and with the default count, one per core up to 8), microsocks
// and dante-server.
//
//   proxy_bench [--seconds N] [--connections N] [--only TEXT] [--workers N] [--copying-load]
//               [--requests N] [--rounds N] [--latency-only | --no-latency]
//               [--baseline OTHER_BUILD/bench/brinova_run]
//
// First the latency of single connections, as a browser opening one short
// connection after another feels it: for each proxy (and for the sink reached
// directly, and the engine's HTTP front end through CONNECT) --requests
// sequential small requests, in --rounds rounds interleaved over the proxies.
// Each request connects, sets up the tunnel, sends one byte and reads the
// one-byte answer: time to first byte (p50, p99), the set-up alone (p50) and
// the proxy's CPU per connection.
// --baseline adds the engines of another build (its development runner), for
// a before-and-after in one run.
// Then, for each proxy: bulk throughput of 8 parallel downloads, connection
// set-ups per second (connect, SOCKS5 CONNECT, one-byte request and answer,
// close) with their CPU per connection under that load, and the proxy's
// resident memory per open, idle connection. Every byte goes to a sink server
// of this program on 127.0.0.1; nothing leaves the machine.
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- load generator
// The generator should cost as little as it can, so that what is measured is
// the proxy and not the benchmark's own threads on the same cores. By default
// the sink sends its bulk bytes with sendfile() from a memory file (no copy)
// and the clients throw them away in the kernel with MSG_TRUNC (no copy
// either). --copying-load makes both copy every byte, as ordinary programs do.
bool g_copying_load = false;

// First byte of a request: 'B' = send bytes until the client closes;
// 'P' = answer one byte and close (the server closes first, as an HTTP/1.0
// server does, so no client port is held in TIME_WAIT); 'H' = hold the
// connection open silently. One loop per thread, so no lock is shared
// between them.
class Sink {
public:
    static constexpr std::size_t BULK_FILE_SIZE = 4 * 1024 * 1024;

    explicit Sink(int threads)
    {
        _bulk_file = ::memfd_create("proxy-bench-bulk", MFD_CLOEXEC);
        if (_bulk_file < 0 || ::ftruncate(_bulk_file, static_cast<off_t>(BULK_FILE_SIZE)) != 0)
            throw std::runtime_error("memfd for the bulk bytes");
        const std::string chunk(64 * 1024, 'x');
        for (std::size_t at = 0; at < BULK_FILE_SIZE; at += chunk.size())
            if (::pwrite(_bulk_file, chunk.data(), chunk.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(chunk.size()))
                throw std::runtime_error("filling the bulk bytes");
        for (int i = 0; i < threads; ++i) {
            _loops.emplace_back(std::make_unique<asio::io_context>(1));
            _guards.push_back(asio::make_work_guard(*_loops.back()));
        }
        _acceptor.emplace(*_loops.front(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        _acceptor->listen(asio::socket_base::max_listen_connections);
        asio::co_spawn(*_loops.front(), accept_loop(), asio::detached);
        for (auto& loop : _loops)
            _threads.emplace_back([&io = *loop] { io.run(); });
    }
    ~Sink()
    {
        for (auto& loop : _loops)
            loop->stop();
        for (auto& t : _threads)
            t.join();
        ::close(_bulk_file);
    }
    int port() const { return _acceptor->local_endpoint().port(); }

private:
    // Each accepted connection goes to the next loop in turn, so a handful of
    // bulk downloads is spread evenly over the threads.
    asio::awaitable<void> accept_loop()
    {
        for (std::size_t next = 0;; ++next) {
            auto& loop = *_loops[next % _loops.size()];
            auto s = co_await _acceptor->async_accept(loop, asio::use_awaitable);
            s.set_option(tcp::no_delay(true));
            asio::co_spawn(loop, serve(std::move(s), _bulk_file), asio::detached);
        }
    }
    static asio::awaitable<void> serve(tcp::socket s, int bulk_file)
    {
        try {
            char kind = 0;
            co_await asio::async_read(s, asio::buffer(&kind, 1), asio::use_awaitable);
            if (kind == 'P') {
                co_await asio::async_write(s, asio::buffer("p", 1), asio::use_awaitable);
            } else if (kind == 'B' && g_copying_load) {
                static const std::string chunk(256 * 1024, 'x');
                while (true)
                    co_await asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
            } else if (kind == 'B') {
                s.non_blocking(true);
                off_t offset = 0;
                while (true) {
                    const ssize_t n = ::sendfile(s.native_handle(), bulk_file, &offset, BULK_FILE_SIZE - offset);
                    if (n > 0) {
                        if (static_cast<std::size_t>(offset) == BULK_FILE_SIZE)
                            offset = 0;
                    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        co_await s.async_wait(tcp::socket::wait_write, asio::use_awaitable);
                    } else if (n < 0 && errno == EINTR) {
                        continue;
                    } else {
                        break;  // the client has gone
                    }
                }
            } else {
                char rest[16];
                co_await s.async_read_some(asio::buffer(rest), asio::use_awaitable);
            }
        } catch (const std::exception&) {
        }
    }

    std::vector<std::unique_ptr<asio::io_context>> _loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> _guards;
    std::optional<tcp::acceptor> _acceptor;
    std::vector<std::thread> _threads;
    int _bulk_file = -1;
};

// ---------------------------------------------------------------- client side
asio::awaitable<tcp::socket> socks_connect(int proxy_port, int target_port)
{
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy_port)},
                             asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    const unsigned char greeting[3] = {5, 1, 0};
    co_await asio::async_write(s, asio::buffer(greeting), asio::use_awaitable);
    unsigned char method[2];
    co_await asio::async_read(s, asio::buffer(method), asio::use_awaitable);
    const unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target_port >> 8),
                                       static_cast<unsigned char>(target_port & 0xff)};
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    unsigned char reply[10];
    co_await asio::async_read(s, asio::buffer(reply), asio::use_awaitable);
    if (reply[1] != 0)
        throw std::runtime_error("SOCKS5 connect refused");
    co_return s;
}

// Client loops, one per thread; work is spread over them in turn.
class ClientPool {
public:
    explicit ClientPool(int threads)
    {
        for (int i = 0; i < threads; ++i) {
            auto& loop = *_loops.emplace_back(std::make_unique<Loop>());
            _threads.emplace_back([&io = loop.io] { io.run(); });
        }
    }
    ~ClientPool()
    {
        for (auto& loop : _loops) {
            loop->guard.reset();
            loop->io.stop();
        }
        for (auto& t : _threads)
            t.join();
    }
    asio::io_context& next() { return _loops[_next++ % _loops.size()]->io; }

private:
    struct Loop {
        asio::io_context io{1};
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{asio::make_work_guard(io)};
    };
    std::vector<std::unique_ptr<Loop>> _loops;
    std::vector<std::thread> _threads;
    std::size_t _next = 0;
};

double bulk_mib_per_s(int proxy_port, int sink_port, std::chrono::seconds span)
{
    ClientPool pool(4);
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> measuring{false};
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        asio::co_spawn(
            pool.next(),
            [&]() -> asio::awaitable<void> {
                try {
                    auto s = co_await socks_connect(proxy_port, sink_port);
                    co_await asio::async_write(s, asio::buffer("B", 1), asio::use_awaitable);
                    std::vector<char> buf(256 * 1024);
                    const auto flags = g_copying_load ? asio::socket_base::message_flags(0) : MSG_TRUNC;
                    while (!done) {
                        const auto n = co_await s.async_receive(asio::buffer(buf), flags, asio::use_awaitable);
                        if (n == 0)
                            throw std::runtime_error("end of stream");
                        if (measuring)
                            bytes += n;
                    }
                } catch (const std::exception&) {
                    if (!done)
                        ++failures;
                }
            },
            asio::detached);
    }
    std::this_thread::sleep_for(500ms);
    measuring = true;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measuring = false;
    done = true;
    const double result = static_cast<double>(bytes.load()) / secs / 1048576.0;
    if (failures > 0)
        std::cerr << "  (" << failures << " bulk connections failed)\n";
    return result;
}

double connections_per_s(int proxy_port, int sink_port, std::chrono::seconds span, int workers)
{
    ClientPool pool(4);
    std::atomic<std::uint64_t> completed{0};
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::atomic<int> running{workers};
    for (int i = 0; i < workers; ++i) {
        asio::co_spawn(
            pool.next(),
            [&]() -> asio::awaitable<void> {
                while (!done) {
                    try {
                        auto s = co_await socks_connect(proxy_port, sink_port);
                        co_await asio::async_write(s, asio::buffer("P", 1), asio::use_awaitable);
                        char answer[2];
                        co_await asio::async_read(s, asio::buffer(answer, 1), asio::use_awaitable);
                        // Then the end of the stream, passed on by the proxy.
                        auto [ec, n] = co_await s.async_read_some(
                            asio::buffer(answer), asio::experimental::as_tuple(asio::use_awaitable));
                        if (ec == asio::error::eof && n == 0)
                            ++completed;
                        else
                            ++failures;
                    } catch (const std::exception&) {
                        ++failures;
                    }
                }
                --running;
            },
            asio::detached);
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const auto got = completed.load();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    while (running > 0)
        std::this_thread::sleep_for(10ms);
    if (failures > 0)
        std::cerr << "  (" << failures << " connection set-ups failed)\n";
    return static_cast<double>(got) / secs;
}

// ---------------------------------------------------------------- proxy processes
// A file of /proc/PID, empty once the process is gone: any process of the
// machine may end between the listing of /proc and the read (a stream would
// throw on the read's error).
std::string proc_file(int pid, const char* name)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            text.clear();
        break;
    }
    ::close(fd);
    return text;
}

long rss_kib_of(int pid)
{
    std::istringstream status(proc_file(pid, "status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

int parent_of(int pid)
{
    const std::string text = proc_file(pid, "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// CPU seconds (user + system) that a process has used so far, all threads.
double cpu_seconds_of(int pid)
{
    const std::string text = proc_file(pid, "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0.0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<int> tree_of(int root);

double tree_cpu_seconds(int root)
{
    double total = 0;
    for (int pid : tree_of(root))
        total += cpu_seconds_of(pid);
    return total;
}

// Resident memory of a process and all its descendants.
long tree_rss_kib(int root)
{
    long total = 0;
    for (int pid : tree_of(root))
        total += rss_kib_of(pid);
    return total;
}

// A process and all its descendants.
std::vector<int> tree_of(int root)
{
    std::vector<int> tree;
    std::vector<int> pids;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(std::stoi(name));
    }
    for (int pid : pids) {
        for (int p = pid; p > 1; p = parent_of(p)) {
            if (p == root) {
                tree.push_back(pid);
                break;
            }
        }
    }
    return tree;
}

class Proxy {
public:
    Proxy(std::string name, std::vector<std::string> argv, int port) : _name(std::move(name)), _port(port)
    {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&_pid, args[0], &actions, &attr, args.data(), environ) != 0)
            _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    ~Proxy()
    {
        if (_pid > 0) {
            ::kill(-_pid, SIGTERM);
            for (int i = 0; i < 100 && ::waitpid(_pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(20ms);
            ::kill(-_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    // Waits until a SOCKS5 CONNECT through it succeeds.
    bool ready(int sink_port)
    {
        for (int i = 0; i < 100; ++i) {
            asio::io_context io;
            bool ok = false;
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                try {
                    auto s = co_await socks_connect(_port, sink_port);
                    ok = true;
                } catch (const std::exception&) {
                }
            }, asio::detached);
            io.run();
            if (ok)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    const std::string& name() const { return _name; }
    int port() const { return _port; }
    int pid() const { return _pid; }

private:
    std::string _name;
    int _port;
    pid_t _pid = -1;
};

// Resident memory per idle connection: `count` connections held open through the proxy.
double kib_per_connection(Proxy& proxy, int sink_port, int count)
{
    ClientPool pool(2);
    const long before = tree_rss_kib(proxy.pid());
    std::vector<std::shared_ptr<tcp::socket>> held;
    std::mutex m;
    std::atomic<int> opened{0};
    std::atomic<int> failed{0};
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(pool.next(), [&]() -> asio::awaitable<void> {
            try {
                auto s = std::make_shared<tcp::socket>(co_await socks_connect(proxy.port(), sink_port));
                co_await asio::async_write(*s, asio::buffer("H", 1), asio::use_awaitable);
                std::lock_guard lock(m);
                held.push_back(s);
                ++opened;
            } catch (const std::exception&) {
                ++failed;
            }
        }, asio::detached);
        if (i % 64 == 63)
            std::this_thread::sleep_for(5ms);
    }
    while (opened + failed < count)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    const long after = tree_rss_kib(proxy.pid());
    if (failed > 0)
        std::cerr << "  (" << failed << " held connections failed)\n";
    {
        std::lock_guard lock(m);
        for (auto& s : held) {
            std::error_code ignored;
            s->close(ignored);
        }
    }
    return opened > 0 ? static_cast<double>(after - before) / opened : 0.0;
}

std::string find_program(const std::vector<std::string>& candidates)
{
    for (const auto& c : candidates)
        if (::access(c.c_str(), X_OK) == 0)
            return c;
    return {};
}

// ---------------------------------------------------------------- sequential latency
// How a request reaches the sink: straight, through a SOCKS5 CONNECT, or
// through an HTTP proxy's CONNECT.
enum class Route { direct, socks5, http_connect };

struct Timings {
    double setup_ms = 0;  // connected and the tunnel is up
    double ttfb_ms = 0;   // the first byte of the answer is in
};

bool send_all(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receive_exact(int fd, void* data, std::size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One short connection, as a browser makes it: connect, set up the tunnel
// (each step waits for its answer, nothing is sent ahead), send a one-byte
// request, read the one-byte answer, then the end of the stream.
std::optional<Timings> one_request(Route route, int port, int sink_port)
{
    using clock = std::chrono::steady_clock;
    const auto ms_since = [](clock::time_point t0) {
        return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    };
    const auto t0 = clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return std::nullopt;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (route == Route::socks5) {
        const unsigned char greeting[3] = {5, 1, 0};
        unsigned char method[2];
        const unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(sink_port >> 8),
                                           static_cast<unsigned char>(sink_port & 0xff)};
        unsigned char reply[10];
        if (!send_all(fd, greeting, sizeof greeting) || !receive_exact(fd, method, sizeof method)
            || !send_all(fd, request, sizeof request) || !receive_exact(fd, reply, sizeof reply) || reply[1] != 0)
            return std::nullopt;
    } else if (route == Route::http_connect) {
        const std::string target = "127.0.0.1:" + std::to_string(sink_port);
        const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
        if (!send_all(fd, request.data(), request.size()))
            return std::nullopt;
        std::string answer;
        char c;
        while (answer.size() < 4096 && (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0)) {
            if (!receive_exact(fd, &c, 1))
                return std::nullopt;
            answer += c;
        }
        if (answer.rfind("HTTP/1.1 200", 0) != 0)
            return std::nullopt;
    }
    Timings t;
    t.setup_ms = ms_since(t0);
    char byte = 'P';
    if (!send_all(fd, &byte, 1) || !receive_exact(fd, &byte, 1))
        return std::nullopt;
    t.ttfb_ms = ms_since(t0);
    if (::recv(fd, &byte, 1, 0) != 0)
        return std::nullopt;
    return t;
}

struct LatencyFigures {
    double ttfb_p50 = 0, ttfb_p99 = 0, setup_p50 = 0;
    double cpu_us_per_request = -1;  // unknown
    int failures = 0;
};

double percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

double tree_cpu_seconds(int root);

// `count` requests one after the other; `pid` is the proxy's (0: none to charge).
LatencyFigures sequential_latency(Route route, int port, int sink_port, int count, int pid)
{
    std::vector<double> ttfb, setup;
    ttfb.reserve(static_cast<std::size_t>(count));
    setup.reserve(static_cast<std::size_t>(count));
    LatencyFigures f;
    const double cpu0 = pid > 0 ? tree_cpu_seconds(pid) : 0;
    for (int i = 0; i < count; ++i) {
        if (const auto t = one_request(route, port, sink_port)) {
            ttfb.push_back(t->ttfb_ms);
            setup.push_back(t->setup_ms);
        } else {
            ++f.failures;
        }
    }
    const double cpu = pid > 0 ? tree_cpu_seconds(pid) - cpu0 : 0;
    f.ttfb_p50 = percentile(ttfb, 0.50);
    f.ttfb_p99 = percentile(ttfb, 0.99);
    f.setup_p50 = percentile(setup, 0.50);
    if (cpu > 0 && !ttfb.empty())
        f.cpu_us_per_request = cpu * 1e6 / static_cast<double>(ttfb.size());
    return f;
}

// Answers every DNS query with 127.0.0.1: the pool checks each adapter's DNS
// before it starts, and here it may ask nobody but this machine.
class LoopbackDns {
public:
    LoopbackDns() : _socket(_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        receive();
        _thread = std::thread([this] { _io.run(); });
    }
    ~LoopbackDns()
    {
        _io.stop();
        _thread.join();
    }
    int port() const { return _socket.local_endpoint().port(); }

private:
    void receive()
    {
        _socket.async_receive_from(asio::buffer(_buf), _from, [this](std::error_code ec, std::size_t n) {
            if (ec == asio::error::operation_aborted)
                return;
            if (!ec && n >= 12) {
                std::vector<unsigned char> reply(_buf.begin(), _buf.begin() + static_cast<std::ptrdiff_t>(n));
                reply[2] = 0x81;
                reply[3] = 0x80;
                reply[6] = 0;
                reply[7] = 1;
                reply[8] = reply[9] = reply[10] = reply[11] = 0;
                const unsigned char answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
                reply.insert(reply.end(), std::begin(answer), std::end(answer));
                std::error_code ignored;
                _socket.send_to(asio::buffer(reply), _from, 0, ignored);
            }
            receive();
        });
    }

    asio::io_context _io;
    asio::ip::udp::socket _socket;
    std::array<unsigned char, 512> _buf{};
    asio::ip::udp::endpoint _from;
    std::thread _thread;
};

std::string self_dir()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 5;
    int held = 2000;
    int workers = 32;
    int requests = 2000;
    int rounds = 3;
    bool latency = true;
    bool throughput = true;
    std::string only;
    std::string baseline;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--copying-load") == 0)
            g_copying_load = true;
        else if (std::strcmp(argv[i], "--latency-only") == 0)
            throughput = false;
        else if (std::strcmp(argv[i], "--no-latency") == 0)
            latency = false;
        else if (has_value && std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (has_value && std::strcmp(argv[i], "--connections") == 0)
            held = std::max(10, std::atoi(argv[++i]));
        else if (has_value && std::strcmp(argv[i], "--workers") == 0)
            workers = std::max(1, std::atoi(argv[++i]));
        else if (has_value && std::strcmp(argv[i], "--requests") == 0)
            requests = std::max(10, std::atoi(argv[++i]));
        else if (has_value && std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (has_value && std::strcmp(argv[i], "--only") == 0)
            only = argv[++i];
        else if (has_value && std::strcmp(argv[i], "--baseline") == 0)
            baseline = argv[++i];
        else {
            std::cerr << "usage: proxy_bench [--seconds N] [--connections N] [--only TEXT] [--workers N] [--copying-load]\n"
                         "                   [--requests N] [--rounds N] [--latency-only | --no-latency]\n"
                         "                   [--baseline OTHER_BUILD/bench/brinova_run]\n";
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);

    Sink sink(4);
    const auto dir = std::filesystem::temp_directory_path() / ("proxy-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    struct Entry {
        std::string name;
        std::vector<std::string> argv;
        int port;
        int http_port = 0;  // an HTTP front end to measure too
    };
    std::vector<Entry> entries;
    LoopbackDns dns;
    // Below the ephemeral range (32768 and up): thousands of client connections
    // leave their source ports in TIME_WAIT, and a listener's port among them
    // would fail to bind.
    const int base_port = 20000 + (::getpid() % 350) * 32;
    const unsigned cores = std::thread::hardware_concurrency();
    const std::string default_loops = std::to_string(std::clamp(cores == 0 ? 1U : cores, 1U, 8U));
    // The engines of this build, and with --baseline those of another build
    // (its brinova_run) for a before-and-after in one run.
    auto add_engines = [&](const std::string& runner, const std::string& label, int first_port) {
        for (const std::string& loops : {std::string("1"), default_loops}) {
            const int at = first_port + (loops == "1" ? 0 : 8);
            entries.push_back({label + " (" + loops + " session loop" + (loops == "1" ? ")" : "s)"),
                               {runner, "--adapter", "lo", "--socks-port", std::to_string(at), "--http-port",
                                std::to_string(at + 1), "--session-loops", loops},
                               at, at + 1});
            entries.push_back({label + " pool agg. (" + loops + (loops == "1" ? " loop)" : " loops)"),
                               {runner, "--pool", "--adapter", "lo", "--ports",
                                std::to_string(at + 4) + "," + std::to_string(at + 5) + "," + std::to_string(at + 6),
                                "--local-dns", "127.0.0.1:" + std::to_string(dns.port()), "--session-loops", loops},
                               at + 6});
            if (default_loops == "1")
                break;
        }
    };
    add_engines(self_dir() + "/brinova_run", "brinova", base_port);
    if (!baseline.empty())
        add_engines(baseline, "baseline", base_port + 16);
    if (const auto ms = find_program({"/usr/bin/microsocks"}); !ms.empty())
        entries.push_back({"microsocks", {ms, "-i", "127.0.0.1", "-p", std::to_string(base_port + 2)}, base_port + 2});
    else
        std::cerr << "microsocks is not installed; skipped\n";
    if (const auto danted = find_program({"/usr/sbin/danted"}); !danted.empty()) {
        const auto conf = dir / "danted.conf";
        std::ofstream(conf) << "logoutput: /dev/null\n"
                               "internal: 127.0.0.1 port = " << base_port + 3 << "\n"
                               "external: 127.0.0.1\n"
                               "clientmethod: none\nsocksmethod: none\n"
                               "user.privileged: root\nuser.unprivileged: nobody\n"
                               "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                               "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n";
        entries.push_back({"dante-server", {danted, "-f", conf.string(), "-p", (dir / "danted.pid").string()},
                           base_port + 3});
    } else {
        std::cerr << "dante-server is not installed; skipped\n";
    }
    std::erase_if(entries, [&](const Entry& e) { return !only.empty() && e.name.find(only) == std::string::npos; });

    if (latency) {
        // Every proxy runs at once, so the rounds interleave them: a change of
        // the machine's load touches every row alike.
        struct Row {
            std::string name;
            Route route;
            int port;
            int pid;
            std::vector<LatencyFigures> rounds;
        };
        std::vector<std::unique_ptr<Proxy>> running;
        std::vector<Row> rows{{"direct, no proxy", Route::direct, sink.port(), 0, {}}};
        for (const auto& e : entries) {
            auto proxy = std::make_unique<Proxy>(e.name, e.argv, e.port);
            if (!proxy->ready(sink.port())) {
                std::printf("%-30s did not start\n", e.name.c_str());
                continue;
            }
            rows.push_back({e.name, Route::socks5, e.port, proxy->pid(), {}});
            if (e.http_port != 0)
                rows.push_back({e.name.substr(0, e.name.find(' ')) + " HTTP" + e.name.substr(e.name.find(' ')),
                                Route::http_connect, e.http_port, proxy->pid(), {}});
            running.push_back(std::move(proxy));
        }
        for (auto& row : rows)
            sequential_latency(row.route, row.port, sink.port(), std::max(50, requests / 10), 0);  // warm-up
        for (int r = 0; r < rounds; ++r)
            for (auto& row : rows)
                row.rounds.push_back(sequential_latency(row.route, row.port, sink.port(), requests, row.pid));

        // Median of the rounds, and their range.
        auto summary = [](std::vector<double> v, const char* format) {
            std::sort(v.begin(), v.end());
            char buf[96];
            if (v.front() < 0) {
                std::snprintf(buf, sizeof buf, "n/a");
            } else {
                char one[24], low[24], high[24];
                std::snprintf(one, sizeof one, format, v[v.size() / 2]);
                std::snprintf(low, sizeof low, format, v.front());
                std::snprintf(high, sizeof high, format, v.back());
                std::snprintf(buf, sizeof buf, "%s (%s-%s)", one, low, high);
            }
            return std::string(buf);
        };
        std::printf("sequential requests: %d per round, %d rounds; median of the rounds (lowest-highest)\n", requests,
                    rounds);
        std::printf("%-30s %22s %22s %22s %22s %20s\n", "system", "first byte p50 ms", "first byte p99 ms",
                    "added p50 ms", "set-up p50 ms", "CPU us/conn");
        const Row& direct = rows.front();
        for (const auto& row : rows) {
            std::vector<double> p50, p99, added, setup, cpu;
            int failures = 0;
            for (std::size_t k = 0; k < row.rounds.size(); ++k) {
                const LatencyFigures& f = row.rounds[k];
                p50.push_back(f.ttfb_p50);
                p99.push_back(f.ttfb_p99);
                added.push_back(f.ttfb_p50 - direct.rounds[k].ttfb_p50);
                setup.push_back(f.setup_p50);
                cpu.push_back(row.pid > 0 ? f.cpu_us_per_request : -1);
                failures += f.failures;
            }
            std::printf("%-30s %22s %22s %22s %22s %20s\n", row.name.c_str(), summary(p50, "%.3f").c_str(),
                        summary(p99, "%.3f").c_str(),
                        (&row == &direct ? std::string("-") : summary(added, "%.3f")).c_str(),
                        summary(setup, "%.3f").c_str(), summary(cpu, "%.0f").c_str());
            if (failures > 0)
                std::printf("  (%d requests failed)\n", failures);
        }
        std::printf("\n");
        std::fflush(stdout);
    }

    if (!throughput) {
        std::filesystem::remove_all(dir);
        return 0;
    }
    std::printf("%-30s %11s %13s %13s %15s %15s\n", "proxy", "bulk MiB/s", "CPU s/GiB", "connections/s",
                "CPU us/conn", "KiB/connection");
    for (const auto& e : entries) {
        Proxy proxy(e.name, e.argv, e.port);
        if (!proxy.ready(sink.port())) {
            std::printf("%-30s %11s\n", e.name.c_str(), "did not start");
            continue;
        }
        double cpu0 = tree_cpu_seconds(proxy.pid());
        const double bulk = bulk_mib_per_s(proxy.port(), sink.port(), std::chrono::seconds(seconds));
        const double bulk_cpu = tree_cpu_seconds(proxy.pid()) - cpu0;
        std::this_thread::sleep_for(300ms);
        cpu0 = tree_cpu_seconds(proxy.pid());
        const double rate = connections_per_s(proxy.port(), sink.port(), std::chrono::seconds(seconds), workers);
        const double rate_cpu = tree_cpu_seconds(proxy.pid()) - cpu0;
        std::this_thread::sleep_for(1s);  // let closed connections leave TIME_WAIT bookkeeping of the proxy
        const double mem = kib_per_connection(proxy, sink.port(), held);
        // CPU per unit over the whole phase (warm-up and wind-down included).
        const double bulk_gib = bulk * (seconds + 0.5) / 1024.0;
        const double conns = rate * seconds;
        // A proxy that forks per client loses its exited children's CPU time: no figure then.
        auto cpu_text = [](double value, const char* format) {
            char buf[32];
            if (value <= 0)
                return std::string("n/a");
            std::snprintf(buf, sizeof buf, format, value);
            return std::string(buf);
        };
        std::printf("%-30s %11.0f %13s %13.0f %15s %15.1f\n", e.name.c_str(), bulk,
                    cpu_text(bulk_gib > 0 ? bulk_cpu / bulk_gib : 0.0, "%.2f").c_str(), rate,
                    cpu_text(conns > 0 ? rate_cpu * 1e6 / conns : 0.0, "%.0f").c_str(), mem);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
