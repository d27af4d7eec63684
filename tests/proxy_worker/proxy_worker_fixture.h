/*
 * Drives one proxy engine from a test thread and lets the test look at what the engine emitted.
 * Construction fills the options a test left unset and connects the signals, start() launches the
 * engine, and the signal handlers then append to lists that the test polls by copy. A mutex guards
 * those lists because the handlers run on whichever thread emits. Raw SOCKS5 traffic enters
 * through socks5_open, which takes the port that socks_port() gives once start() has succeeded.
 */
#pragma once

// A ProxyWorker running on loopback for the tests, with its signals recorded.

#include "proxy_test_support.h"
#include "proxy_worker/proxy_worker.h"
#include "support/session_loops.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace proxy_test {

using namespace std::chrono_literals;

inline brinova::SelectedNic loopback_nic(const std::string& name, const std::string& ip, int index = 0)
{
    brinova::SelectedNic n;
    n.name = name;
    n.ip = ip;
    n.index = index;
    return n;
}

// Records what the blocked-domain tracker is told.
class FakeTracker : public brinova::BlockedDomainQuery {
public:
    // Reports itself enabled while is_blocked answers false for every pair, so a recorded report
    // never changes a later answer.
    bool enabled() const override { return true; }
    bool is_blocked(const std::string&, const std::string&) override { return false; }

    brinova::BlockedDomainHooks hooks()
    {
        // Both the query pointer and the callback refer to this object, so it has to outlive every
        // worker holding the hooks. A report is stored as one string, such as "nic1
        // example.com:443".
        return {this, [this](const std::string& nic_name, const std::string& domain, int port,
                             const brinova::SelectedNic&, const std::vector<brinova::SelectedNic>&,
                             brinova::TaskSpawner&) {
                    std::lock_guard lock(mutex);
                    reports.push_back(nic_name + " " + domain + ":" + std::to_string(port));
                }};
    }
    std::vector<std::string> reported()
    {
        std::lock_guard lock(mutex);
        return reports;
    }

private:
    std::mutex mutex;
    std::vector<std::string> reports;
};

class RunningProxy {
public:
    explicit RunningProxy(std::vector<brinova::SelectedNic> nics, bool weighted = false,
                          brinova::ScheduleWeights weights = {}, brinova::ProxyWorkerOptions options = {})
    {
        // Loopback "adapters" are not pinned to an interface, only to their address.
        if (!options.if_index_lookup)
            options.if_index_lookup = [] { return std::map<std::string, unsigned>{}; };
        // A test that passes its own tracker hooks leaves the tracker member unused, so
        // tracker.reported() then stays empty.
        if (!options.tracker)
            options.tracker = tracker.hooks();
        if (!options.session_loops)
            options.session_loops = brinova::test::suite_session_loops();
        // A name the system resolver fails would go through the adapter: never to a public resolver.
        if (!options.builtin_dns_servers)
            options.builtin_dns_servers = std::vector<std::string>{};
        if (!options.doh_endpoints)
            options.doh_endpoints = std::vector<std::pair<std::string, std::string>>{};
        // The options are moved from here, so every default has to be filled in above this point.
        worker = std::make_unique<brinova::ProxyWorker>(std::move(nics), "127.0.0.1", 0, 0, weighted, weights,
                                                        nullptr, std::move(options));
        // Entries are stored as "kind|text", so a signal with empty text still leaves an entry
        // such as "started|". The connections are direct because the waits here only sleep and run
        // no event loop, which queued delivery to the worker object would need.
        auto record = [this](const char* kind) {
            return [this, kind](const QString& text) {
                std::lock_guard lock(mutex);
                events << QString::fromLatin1(kind) + "|" + text;
            };
        };
        QObject::connect(worker.get(), &brinova::EngineRuntime::log_signal, worker.get(), record("log"),
                         Qt::DirectConnection);
        QObject::connect(worker.get(), &brinova::EngineRuntime::started_ok, worker.get(), record("started"),
                         Qt::DirectConnection);
        QObject::connect(worker.get(), &brinova::EngineRuntime::error_signal, worker.get(), record("error"),
                         Qt::DirectConnection);
        QObject::connect(worker.get(), &brinova::EngineRuntime::stopped, worker.get(), record("stopped"),
                         Qt::DirectConnection);
        QObject::connect(
            worker.get(), &brinova::ProxyWorker::traffic_signal, worker.get(),
            [this](const brinova::TrafficPayload& p) {
                std::lock_guard lock(mutex);
                traffic.push_back(p);
            },
            Qt::DirectConnection);
    }

    ~RunningProxy()
    {
        // The handlers capture this object, and the event lists are destroyed before the worker
        // because members go in reverse order of declaration. The engine is therefore stopped and
        // waited for, up to 15 s, while the lists still exist.
        worker->stop();
        worker->wait(QDeadlineTimer(15000));
    }

    // Starts the engine and waits for started_ok.
    bool start()
    {
        worker->start();
        // An error ends the wait early instead of using up the full limit; the second check then
        // turns an error without a start, or a time-out, into false.
        return wait_for([this] { return !of("started").isEmpty() || !of("error").isEmpty(); }) &&
               !of("started").isEmpty();
    }

    int socks_port() const { return worker->listen_port(); }
    int http_port() const { return worker->http_port(); }

    QStringList of(const QString& kind)
    {
        std::lock_guard lock(mutex);
        QStringList out;
        // Matching includes the separator, so "start" does not pick up "started". Only the first
        // separator is cut: "log|a|b" asked for as "log" gives "a|b".
        for (const auto& e : events)
            if (e.startsWith(kind + "|"))
                out << e.mid(kind.size() + 1);
        return out;
    }

    // Log lines that start with `prefix`, waiting a little for them to arrive.
    QStringList logs_with(const QString& prefix, int at_least = 1)
    {
        QStringList found;
        // Each poll rebuilds the list from all events, since without the clear earlier matches
        // would be counted again. On time-out the caller gets the lines found so far, possibly
        // fewer than at_least.
        wait_for([&] {
            found.clear();
            for (const auto& l : of("log"))
                if (l.startsWith(prefix))
                    found << l;
            return found.size() >= at_least;
        }, 3s);
        return found;
    }

    std::vector<brinova::TrafficPayload> traffic_reports()
    {
        std::lock_guard lock(mutex);
        return traffic;
    }

    // The condition runs without the mutex held, so it may call of(), which takes that lock
    // itself. It is tested before the deadline, so even a zero limit checks it once.
    static bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Declared before the worker so that it is destroyed after it, as the worker may hold hooks
    // pointing here.
    FakeTracker tracker;
    std::unique_ptr<brinova::ProxyWorker> worker;

private:
    std::mutex mutex;
    QStringList events;
    std::vector<brinova::TrafficPayload> traffic;
};

// SOCKS5 greeting and request through the proxy; returns the socket (or -1)
// and the reply bytes read (up to 10).
inline int socks5_open(int proxy_port, const std::string& request, std::string& reply)
{
    const int fd = connect_tcp(proxy_port);
    if (fd < 0)
        return -1;
    send_text(fd, std::string("\x05\x01\x00", 3));
    // The greeting offers a single method, no authentication, and any answer other than version 5
    // with that method closes the socket and leaves reply untouched.
    if (read_exactly(fd, 2) != std::string("\x05\x00", 2)) {
        ::close(fd);
        return -1;
    }
    send_text(fd, request);
    // Ten bytes is a full reply with an IPv4 address: 4 header, 4 address, 2 port. A refusal still
    // returns the open socket, so callers must check the status in reply[1], after making sure
    // reply is long enough, and close the descriptor themselves.
    reply = read_exactly(fd, 10);
    return fd;
}

}  // namespace proxy_test
