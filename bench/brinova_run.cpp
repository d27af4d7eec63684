// Development tool: runs an engine without the window and prints its signals.
//
//   brinova_run --adapter IF_OR_IPV4[=WEIGHT] [--adapter ...] [--socks-port N]
//               [--http-port N] [--listen-host H] [--weighted]
//   brinova_run --pool --adapter ... [--ports E,W,A] [--listen-host H] [--weighted]
//               [--local-dns IPV4:PORT]
//   either form: [--session-loops N] [--dns-server IPV4] [--doh-provider KEY]
//                [--adapter-dns IPV4]... [--no-public-dns]
//
// Without --pool it runs the system-proxy engine; with it, the three-channel
// outbound pool (default ports 2001, 2002, 2003). --local-dns makes the pool ask
// only that DNS server (no DNS over HTTPS, no built-in or system resolver), for
// benchmarks and checks on this machine. --session-loops sets how many threads
// serve clients (1 to 8; default one per core, at most 8). --adapter-dns gives the
// adapter named just before it a DNS server of its own (as the adapter scan
// finds them); --no-public-dns keeps the engine's resolution through an adapter
// off the built-in public servers and DNS over HTTPS.
//
// Each line on standard output is "<signal>: <text>": log, started_ok, traffic
// (the per-adapter report as JSON, once a second), error and stopped; the pool
// adds connectivity and listen_ports (after started_ok).
// SIGINT or SIGTERM stops the engine; the program exits once it has stopped.
#include "platform/interface_lookup.h"
#include "platform/resource_usage.h"
#include "platform/sigpipe.h"
#include "proxy_worker/multi_port_proxy_worker.h"
#include "proxy_worker/proxy_worker.h"

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Written by the signal handler and polled by the timer in main; 0 means that no stop request is
// waiting. The type is one that a handler may write while the main flow reads it.
volatile std::sig_atomic_t g_stop_signal = 0;

// Does nothing but store the number, because very little may be called from inside a signal
// handler. The call to stop() is left to the timer in main, which runs in ordinary code.
void on_signal(int sig) { g_stop_signal = sig; }

// What the command line asked for, filled by main's argument loop and read once when the engine is
// built. An empty optional means the option was not given, and the engine's own default is then
// left in place.
struct Options {
    std::vector<brinova::SelectedNic> nics;
    // Keyed by the adapter's found name. It holds an entry only for adapters given with =WEIGHT.
    brinova::ScheduleWeights weights;
    std::string listen_host = "127.0.0.1";
    int socks_port = 10800;
    std::optional<int> http_port;
    bool weighted = false;
    bool pool = false;
    // Kept in the order of --ports, E then W then A, which is also the order the pool's
    // constructor call takes them in.
    int pool_ports[3] = {brinova::PORT_ETHERNET, brinova::PORT_WIFI, brinova::PORT_AGGREGATION};
    std::optional<std::string> dns_server;
    std::optional<std::string> doh_provider;
    // Address and port of the one server to ask; read in the pool branch only.
    std::optional<std::pair<std::string, int>> local_dns;
    std::optional<std::size_t> session_loops;
    bool no_public_dns = false;
    // This limit and the next are applied in the proxy branch only.
    std::optional<int> idle_ms;
    std::optional<int> unacknowledged_ms;
};

// Signals come from the engine's control and session threads at once: each
// line is written whole.
void print_line(const std::string& kind, const std::string& text)
{
    // One mutex for all callers, since it is a function-local static. The line is put together
    // before the lock is taken, so threads wait only for the write, and the flush lets a reader on
    // a pipe see each line at once.
    static std::mutex lock;
    const std::string line = kind + ": " + text + "\n";
    std::lock_guard guard(lock);
    std::cout << line << std::flush;
}

// Returns 2 so that main can write "return usage(...)" for a bad command line. A failure to build
// the engine returns 1 instead, and this text goes to standard error, apart from the signal lines.
int usage(const std::string& problem)
{
    std::cerr << problem
              << "\nusage: brinova_run --adapter IF_OR_IPV4[=WEIGHT] [--adapter ...] [--socks-port N] "
                 "[--http-port N] [--listen-host H] [--weighted]\n"
                 "       brinova_run --pool --adapter ... [--ports E,W,A] [--listen-host H] [--weighted] "
                 "[--local-dns IPV4:PORT]\n"
                 "       either form: [--session-loops N] [--dns-server IPV4] [--doh-provider KEY] "
                 "[--adapter-dns IPV4]... [--no-public-dns]\n"
                 "       proxy form: [--idle-ms N] [--upstream-unacked-ms N]\n";
    return 2;
}

// Accepts a whole number from 0 to 65535 and nothing after it: "80x" converts to 80 but uses only
// 2 of 3 characters, so it is refused. Empty text and numbers too large for int make stoi throw,
// which also ends as nullopt. Weights and the session loop count go through here too, with
// narrower limits checked by the caller.
std::optional<int> parse_port(const std::string& text)
{
    try {
        std::size_t used = 0;
        const int v = std::stoi(text, &used);
        if (used == text.size() && v >= 0 && v <= 65535)
            return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Every engine's common signals go to standard output; an engine-specific
// printer (traffic of the proxy, later the pool's channels) is added by the caller.
void print_engine_signals(brinova::EngineRuntime& engine)
{
    // These connections name no receiver object, so each lambda runs directly in the thread that
    // emits the signal. That is why they print through print_line and its lock.
    QObject::connect(&engine, &brinova::EngineRuntime::log_signal,
                     [](const QString& t) { print_line("log", t.toStdString()); });
    QObject::connect(&engine, &brinova::EngineRuntime::started_ok,
                     [](const QString& t) { print_line("started_ok", t.toStdString()); });
    QObject::connect(&engine, &brinova::EngineRuntime::error_signal,
                     [](const QString& t) { print_line("error", t.toStdString()); });
    // This ends the event loop: main's exec() returns after quit(), so the program stays up until
    // the engine reports that it has stopped. The line is printed first so that it comes out
    // before the exit.
    QObject::connect(&engine, &brinova::EngineRuntime::stopped, [](const QString& t) {
        print_line("stopped", t.toStdString());
        QCoreApplication::quit();
    });
}

}  // namespace

int main(int argc, char** argv)
{
    // Has to come before any socket is used: by default, writing to a connection the peer has
    // closed raises SIGPIPE, which ends the process.
    brinova::platform::ignore_sigpipe();
    // As the program does: the engines need far more descriptors than 1024.
    brinova::platform::raise_open_file_limit_to_hard();
    QCoreApplication app(argc, argv);
    Options opt;
    const auto args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        const std::string a = args[i].toStdString();
        // Takes the argument after the current one and moves i onto it, so that the loop's own ++i
        // then steps past it. At the end of the list it returns nullopt and leaves i alone.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i].toStdString();
        };
        if (a == "--adapter") {
            const auto v = value();
            if (!v)
                return usage("--adapter needs a value");
            std::string name = *v;
            std::optional<int> weight;
            // With "eth0=3" the name becomes eth0 and the weight 3. Without an equals sign the
            // whole text is the name and no weight is recorded.
            if (const auto eq = name.find('='); eq != std::string::npos) {
                weight = parse_port(name.substr(eq + 1));
                name = name.substr(0, eq);
                if (!weight || *weight < 1 || *weight > 100)
                    return usage("a weight is a number from 1 to 100: " + *v);
            }
            const auto found = brinova::platform::find_ipv4_interface(name);
            if (!found)
                return usage("no adapter with an IPv4 address is named or holds " + name);
            brinova::SelectedNic nic;
            nic.name = found->name;
            nic.ip = found->ipv4;
            nic.index = static_cast<int>(found->index);
            opt.nics.push_back(nic);
            // Stored under the name that was found, not the text typed, so an adapter chosen by
            // its IPv4 address still has its weight under the name its SelectedNic carries.
            if (weight)
                opt.weights[nic.name] = *weight;
        } else if (a == "--socks-port" || a == "--http-port") {
            const auto v = value();
            // A missing value and a malformed one both end up as nullopt and give the same
            // message. http_port becomes set only when its option appears, whereas socks_port
            // always has a value.
            const auto port = v ? parse_port(*v) : std::nullopt;
            if (!port)
                return usage(a + " needs a port number");
            (a == "--socks-port" ? opt.socks_port : opt.http_port.emplace()) = *port;
        } else if (a == "--listen-host") {
            const auto v = value();
            if (!v)
                return usage("--listen-host needs a value");
            opt.listen_host = *v;
        } else if (a == "--weighted") {
            opt.weighted = true;
        } else if (a == "--pool") {
            opt.pool = true;
        } else if (a == "--ports") {
            const auto v = value();
            if (!v)
                return usage("--ports needs E,W,A");
            std::string rest = *v;
            // Cuts one number off the front per turn. For "2001,2002,2003" the first turn finds
            // the comma at 4, reads 2001 and leaves "2002,2003"; the last finds no comma and reads
            // all of "2003". A missing comma is an error in the first two turns, so "2001,2002" is
            // refused at the second.
            for (int k = 0; k < 3; ++k) {
                const auto comma = rest.find(',');
                const auto port = parse_port(rest.substr(0, comma));
                if (!port || (k < 2 && comma == std::string::npos))
                    return usage("--ports needs three port numbers E,W,A");
                opt.pool_ports[k] = *port;
                rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
            }
        } else if (a == "--dns-server" || a == "--doh-provider") {
            const auto v = value();
            if (!v)
                return usage(a + " needs a value");
            (a == "--dns-server" ? opt.dns_server : opt.doh_provider) = *v;
        } else if (a == "--session-loops") {
            const auto v = value();
            const auto count = v ? parse_port(*v) : std::nullopt;
            // The constant is cast to int so that the comparison is between signed numbers.
            if (!count || *count < 1 || *count > static_cast<int>(brinova::MAX_SESSION_LOOPS))
                return usage("--session-loops needs a number from 1 to 8");
            opt.session_loops = static_cast<std::size_t>(*count);
        } else if (a == "--adapter-dns") {
            const auto v = value();
            // Options are handled in the order given, so back() is the adapter named last before
            // this one. The empty check is needed because back() on an empty vector is undefined.
            if (!v || opt.nics.empty())
                return usage("--adapter-dns needs an address and an --adapter before it");
            opt.nics.back().dns_servers.push_back(*v);
        } else if (a == "--no-public-dns") {
            opt.no_public_dns = true;
        } else if (a == "--idle-ms" || a == "--upstream-unacked-ms") {
            // Short limits for tests: a dead link's sessions end sooner.
            const auto v = value();
            // Converted here and not with parse_port, whose limit of 65535 would refuse a time
            // such as 120000. Text that is no number throws and leaves ms empty, which the check
            // below turns into the usage message.
            std::optional<int> ms;
            try {
                ms = v ? std::optional(std::stoi(*v)) : std::nullopt;
            } catch (const std::exception&) {
            }
            if (!ms || *ms < 1)
                return usage(a + " needs a number of milliseconds");
            (a == "--idle-ms" ? opt.idle_ms : opt.unacknowledged_ms) = *ms;
        } else if (a == "--local-dns") {
            const auto v = value();
            const auto colon = v ? v->rfind(':') : std::string::npos;
            const auto port = colon == std::string::npos ? std::nullopt : parse_port(v->substr(colon + 1));
            if (!port)
                return usage("--local-dns needs IPV4:PORT");
            opt.local_dns.emplace(v->substr(0, colon), *port);
        } else {
            return usage("unknown argument " + a);
        }
    }
    if (opt.nics.empty())
        return usage("name at least one adapter");

    // Declared outside the try block because the stop timer and the final wait use it. It comes
    // after app, so it is destroyed while the application object still exists.
    std::unique_ptr<brinova::EngineRuntime> engine;
    // An exception thrown while the engine is built or set up is printed as an error line, in the
    // same form as an engine's own error signal, and the program ends with 1 before anything is
    // started.
    try {
        if (opt.pool) {
            brinova::MultiPortPoolOptions pool_options;
            pool_options.session_loops = opt.session_loops;
            if (opt.no_public_dns) {
                pool_options.builtin_dns_servers = std::vector<std::string>{};
                pool_options.doh_endpoints = std::vector<std::pair<std::string, std::string>>{};
            }
            // Comes after the --no-public-dns block so that its server list wins when both options
            // are given.
            if (opt.local_dns) {
                pool_options.builtin_dns_servers = std::vector<std::string>{opt.local_dns->first};
                pool_options.dns_port = static_cast<std::uint16_t>(opt.local_dns->second);
                pool_options.doh_endpoints = std::vector<std::pair<std::string, std::string>>{};
                // Finds nothing for any name, so a lookup that gets no answer from the given
                // server cannot be rescued by the system's resolver.
                pool_options.system_lookup = [](const std::string&) { return std::vector<std::string>{}; };
            }
            // Without --weighted the pool gets no weights at all, even if some were typed as
            // =WEIGHT. The proxy branch differs: it hands over the map as it is, together with the
            // flag.
            const std::optional<brinova::ScheduleWeights> weights =
                opt.weighted ? std::optional(opt.weights) : std::nullopt;
            auto pool = std::make_unique<brinova::MultiPortProxyWorker>(
                opt.nics, opt.listen_host, opt.pool_ports[0], opt.pool_ports[1], opt.pool_ports[2], opt.weighted,
                weights, nullptr, pool_options);
            if (opt.dns_server)
                pool->set_dns_servers({*opt.dns_server});
            if (opt.doh_provider)
                pool->set_doh_provider(*opt.doh_provider);
            // Connected before the pool's own started_ok handler below. Qt calls handlers in the
            // order they were connected, so the started_ok line comes out before listen_ports.
            print_engine_signals(*pool);
            // The plain pointer stays good after the unique_ptr is moved into engine, since the
            // move changes the owner and not the object's place. The lambda below keeps it for
            // that reason.
            auto* raw = pool.get();
            QObject::connect(raw, &brinova::MultiPortProxyWorker::traffic_signal,
                             [](const brinova::TrafficPayload& p) { print_line("traffic", p.to_json().dump()); });
            QObject::connect(raw, &brinova::MultiPortProxyWorker::connectivity_signal,
                             [](const QString& t) { print_line("connectivity", t.toStdString()); });
            QObject::connect(raw, &brinova::EngineRuntime::started_ok, [raw](const QString&) {
                // Asks the pool for its ports once it has started, rather than repeating the
                // numbers from the command line. The pairs are written as name=port with a
                // semicolon between them.
                std::string ports;
                for (const char* channel : brinova::MultiPortProxyWorker::CHANNELS)
                    ports += (ports.empty() ? "" : ";") + std::string(channel) + "="
                        + std::to_string(raw->listen_ports().at(channel));
                print_line("listen_ports", ports);
            });
            engine = std::move(pool);
        } else {
            brinova::ProxyWorkerOptions proxy_options;
            proxy_options.session_loops = opt.session_loops;
            if (opt.idle_ms) {
                // Starts from the default limits and changes only the idle one.
                brinova::ClientTimeouts timeouts;
                timeouts.idle = std::chrono::milliseconds(*opt.idle_ms);
                proxy_options.client_timeouts = timeouts;
            }
            if (opt.unacknowledged_ms)
                proxy_options.upstream_unacknowledged_limit = std::chrono::milliseconds(*opt.unacknowledged_ms);
            if (opt.no_public_dns) {
                proxy_options.builtin_dns_servers = std::vector<std::string>{};
                proxy_options.doh_endpoints = std::vector<std::pair<std::string, std::string>>{};
            }
            auto proxy = std::make_unique<brinova::ProxyWorker>(opt.nics, opt.listen_host, opt.socks_port,
                                                                opt.http_port, opt.weighted, opt.weights, nullptr,
                                                                std::move(proxy_options));
            if (opt.dns_server)
                proxy->set_dns_servers({*opt.dns_server});
            if (opt.doh_provider)
                proxy->set_doh_provider(*opt.doh_provider);
            print_engine_signals(*proxy);
            QObject::connect(proxy.get(), &brinova::ProxyWorker::traffic_signal,
                             [](const brinova::TrafficPayload& p) { print_line("traffic", p.to_json().dump()); });
            engine = std::move(proxy);
        }
    } catch (const std::exception& e) {
        print_line("error", e.what());
        return 1;
    }

    // Installed only now, when there is an engine to stop. Until here SIGINT and SIGTERM keep
    // their default action and end the process at once.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (g_stop_signal != 0) {
            // Cleared before stop() so that one signal leads to one call, not one every 50 ms
            // while the engine is shutting down. A later signal calls stop() again.
            g_stop_signal = 0;
            engine->stop();
        }
    });
    // Sets the longest usual delay between a signal and the stop, about 50 ms. The timer fires
    // only while exec() below is running.
    watch.start(50);
    engine->start();
    const int rc = QCoreApplication::exec();
    // The stopped signal has ended the event loop by now, but the engine may still be finishing;
    // wait for it before it is destroyed at the end of main.
    engine->wait();
    return rc;
}
