#pragma once

// Stand-in engines for acceleration control: the real engine classes with their
// serving part replaced by a script, so the controller meets real threads,
// real stop requests and real late signals, without sockets or sing-box.
#include "app/acceleration_controller.h"
#include "app/settings.h"
#include "app/tun_connectivity_worker.h"
#include "proxy_worker/multi_port_proxy_worker.h"
#include "proxy_worker/proxy_worker.h"
#include "utils/tun_manager.h"

#include <QThread>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brinova::test {

// What the scripted engines do; shared with the test, read on the engine threads.
struct EngineScript {
    std::atomic<bool> fail_listen{false};  // error_signal instead of started_ok
    std::atomic<bool> hold_start{false};   // started_ok only once released
    std::atomic<bool> ignore_stop{false};  // keeps running after stop() until released
    std::atomic<int> built{0};
    std::atomic<bool> last_weighted{false};
    std::optional<ScheduleWeights> last_weights;  // GUI thread only
};

inline asio::awaitable<void> script_pause()
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
}

class ScriptedProxyEngine : public ProxyWorker {
public:
    ScriptedProxyEngine(std::shared_ptr<EngineScript> script, std::vector<SelectedNic> nics, int socks, int http,
                        QObject* parent)
        : ProxyWorker(std::move(nics), "127.0.0.1", socks, http, false, std::nullopt, parent, options()),
          _script(std::move(script))
    {
    }

protected:
    static ProxyWorkerOptions options()
    {
        ProxyWorkerOptions o;
        o.if_index_lookup = [] { return std::map<std::string, unsigned>{}; };
        o.tracker = BlockedDomainHooks{};
        return o;
    }

    asio::awaitable<void> _serve() override
    {
        if (_script->fail_listen) {
            emit error_signal(QStringLiteral("无法监听 127.0.0.1:%1: 地址已被占用").arg(listen_port()));
            co_return;
        }
        while (_script->hold_start && !stop_requested())
            co_await script_pause();
        if (!stop_requested())
            emit started_ok(QStringLiteral("scripted"));
        while (!stop_requested())
            co_await script_pause();
        while (_script->ignore_stop)
            co_await script_pause();
    }
    void _on_stop_requested() override {}

private:
    std::shared_ptr<EngineScript> _script;
};

// The TUN side: every engine stays after its stop until `release` is set, so a
// test decides when the threads the controller gave up end.
struct TunScript {
    std::atomic<bool> release{false};
    std::atomic<bool> pool_fails{false};
    std::atomic<int> pools{0}, managers{0}, preflights{0};
    std::atomic<bool> preflight_waits{false};  // the preflight answers only once released
    std::atomic<int> kills{0};
    std::atomic<int> kill_ms{0};  // how long each force_kill takes
    // A manager ends only once force_kill has run this often (its capture
    // program is gone), besides the release.
    std::atomic<int> manager_needs_kills{0};
    std::filesystem::path curl;   // the slow curl stand-in
    std::filesystem::path release_file;

    void let_go()
    {
        release = true;
        std::ofstream(release_file) << "go\n";
    }
};

class ScriptedPool : public MultiPortProxyWorker {
public:
    ScriptedPool(std::shared_ptr<TunScript> script, std::vector<SelectedNic> nics, QObject* parent)
        : MultiPortProxyWorker(std::move(nics), "127.0.0.1", 0, 0, 0, false, std::nullopt, parent, options()),
          _script(std::move(script))
    {
    }

protected:
    static MultiPortPoolOptions options()
    {
        MultiPortPoolOptions o;
        o.if_index_lookup = [] { return std::map<std::string, unsigned>{}; };
        o.use_tracker = false;
        o.session_loops = 1;
        return o;
    }

    asio::awaitable<void> _serve() override
    {
        if (_script->pool_fails) {
            emit error_signal(QStringLiteral("多端口出站池监听失败: scripted"));
            co_return;
        }
        emit started_ok(QStringLiteral("ethernet=2001;wifi=2002;aggregation=2003"));
        while (!stop_requested())
            co_await script_pause();
        while (!_script->release)
            co_await script_pause();
    }
    void _on_stop_requested() override {}

private:
    std::shared_ptr<TunScript> _script;
};

class ScriptedManager : public TunManager {
public:
    ScriptedManager(std::shared_ptr<TunScript> script, const QString& config, QObject* parent)
        : TunManager(config, parent), _script(std::move(script))
    {
    }

protected:
    asio::awaitable<void> _serve() override
    {
        emit started_ok(QStringLiteral("pid=1"));
        while (!stop_requested())
            co_await script_pause();
        while (!_script->release || _script->kills < _script->manager_needs_kills)
            co_await script_pause();
    }

private:
    std::shared_ptr<TunScript> _script;
};

// Engines built from the scripts. Probes run the slow curl stand-in against a
// URL that ends in the milliseconds it lingers after the release.
inline AccelerationEngines scripted_engines(std::shared_ptr<EngineScript> proxy, std::shared_ptr<TunScript> tun,
                                            std::function<int()> probe_linger_ms = {})
{
    AccelerationEngines e;
    if (proxy) {
        e.proxy = [proxy](std::vector<SelectedNic> nics, int socks, int http, bool weighted,
                          std::optional<ScheduleWeights> weights, QObject* parent) -> ProxyWorker* {
            ++proxy->built;
            proxy->last_weighted = weighted;
            proxy->last_weights = weights;
            return new ScriptedProxyEngine(proxy, std::move(nics), socks, http, parent);
        };
    }
    e.system_proxy = [](bool, const std::string&, const std::string&) {};
    e.check_adapter_pinning = false;
    e.emergency_sweep = [](std::chrono::milliseconds) { return true; };
    if (tun) {
        e.pool = [tun](std::vector<SelectedNic> nics, bool, std::optional<ScheduleWeights>, QObject* parent) {
            ++tun->pools;
            return new ScriptedPool(tun, std::move(nics), parent);
        };
        e.manager = [tun](const QString& config, QObject* parent) {
            ++tun->managers;
            return new ScriptedManager(tun, config, parent);
        };
        e.foreign_tun_query = [tun] {
            ++tun->preflights;
            while (tun->preflight_waits && !tun->release)
                QThread::msleep(5);
            return std::string();
        };
        e.force_kill = [tun](TunManager*) {
            ++tun->kills;
            QThread::msleep(static_cast<unsigned long>(tun->kill_ms.load()));
        };
        e.probe = [tun, probe_linger_ms](std::vector<SelectedNic> adapters, int generation, bool startup,
                                         QObject* parent) {
            auto* probe = new TunConnectivityWorker(std::move(adapters), generation, startup, parent);
            probe->curl_program = tun->curl.string();
            const int linger = probe_linger_ms ? probe_linger_ms() : 0;
            probe->probe_urls = {"http://127.0.0.1:9/" + std::to_string(linger)};
            probe->physical_endpoints = {};
            return probe;
        };
        e.teardown_limits = {std::chrono::milliseconds(100), std::chrono::milliseconds(100),
                             std::chrono::milliseconds(100)};
    }
    return e;
}

// Two checked adapters with addresses, as the window would hand them over.
inline AccelerationController::Selection two_adapters()
{
    AccelerationController::Selection s;
    int index = 1;
    for (const auto& [alias, ip] : {std::pair{"eth0", "10.1.0.2"}, std::pair{"wlan0", "10.2.0.2"}}) {
        SelectedNic nic;
        nic.index = index++;
        nic.name = alias;
        nic.ip = ip;
        s.adapters.push_back(nic);
    }
    return s;
}

}  // namespace brinova::test
