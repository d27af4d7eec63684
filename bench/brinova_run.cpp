// Development tool: runs an engine without the window and prints its signals.
//
//   brinova_run --adapter IF_OR_IPV4[=WEIGHT] [--adapter ...] [--socks-port N]
//               [--http-port N] [--listen-host H] [--weighted]
//
// Each line on standard output is "<signal>: <text>": log, started_ok, traffic
// (the per-adapter report as JSON, once a second), error and stopped.
// SIGINT or SIGTERM stops the engine; the program exits once it has stopped.
#include "platform/interface_lookup.h"
#include "proxy_worker/proxy_worker.h"

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop_signal = 0;

void on_signal(int sig) { g_stop_signal = sig; }

struct Options {
    std::vector<brinova::SelectedNic> nics;
    brinova::ScheduleWeights weights;
    std::string listen_host = "127.0.0.1";
    int socks_port = 10800;
    std::optional<int> http_port;
    bool weighted = false;
};

void print_line(const std::string& kind, const std::string& text)
{
    std::cout << kind << ": " << text << std::endl;
}

int usage(const std::string& problem)
{
    std::cerr << problem << "\nusage: brinova_run --adapter IF_OR_IPV4[=WEIGHT] [--adapter ...] [--socks-port N] "
                            "[--http-port N] [--listen-host H] [--weighted]\n";
    return 2;
}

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
    QObject::connect(&engine, &brinova::EngineRuntime::log_signal,
                     [](const QString& t) { print_line("log", t.toStdString()); });
    QObject::connect(&engine, &brinova::EngineRuntime::started_ok,
                     [](const QString& t) { print_line("started_ok", t.toStdString()); });
    QObject::connect(&engine, &brinova::EngineRuntime::error_signal,
                     [](const QString& t) { print_line("error", t.toStdString()); });
    QObject::connect(&engine, &brinova::EngineRuntime::stopped, [](const QString& t) {
        print_line("stopped", t.toStdString());
        QCoreApplication::quit();
    });
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options opt;
    const auto args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        const std::string a = args[i].toStdString();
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
            if (weight)
                opt.weights[nic.name] = *weight;
        } else if (a == "--socks-port" || a == "--http-port") {
            const auto v = value();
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
        } else {
            return usage("unknown argument " + a);
        }
    }
    if (opt.nics.empty())
        return usage("name at least one adapter");

    std::unique_ptr<brinova::ProxyWorker> engine;
    try {
        engine = std::make_unique<brinova::ProxyWorker>(opt.nics, opt.listen_host, opt.socks_port, opt.http_port,
                                                        opt.weighted, opt.weights);
    } catch (const std::exception& e) {
        print_line("error", e.what());
        return 1;
    }
    print_engine_signals(*engine);
    QObject::connect(engine.get(), &brinova::ProxyWorker::traffic_signal,
                     [](const brinova::TrafficPayload& p) { print_line("traffic", p.to_json().dump()); });

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (g_stop_signal != 0) {
            g_stop_signal = 0;
            engine->stop();
        }
    });
    watch.start(50);
    engine->start();
    const int rc = QCoreApplication::exec();
    engine->wait();
    return rc;
}
