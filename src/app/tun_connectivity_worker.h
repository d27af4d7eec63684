#pragma once

#include "utils/shared_types.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brinova {

namespace platform {
class ChildProcess;
}

// Answers once, off the GUI thread, whether an ordinary program reaches the
// internet through the TUN adapter (curl, which the capture rules do not send
// direct), and for a periodic check that fails, whether the picked adapters
// still reach it without the tunnel (sockets pinned to each adapter).
class TunConnectivityWorker : public QThread {
    Q_OBJECT
public:
    using Endpoint = std::pair<std::string, int>;

    // Fetched through the tunnel, in this order: a connectivity-test page over
    // plain HTTP, then a large site's home page over HTTPS.
    static const std::vector<std::string> PROBE_URLS;
    // Public DNS resolvers reached through each adapter for the comparison.
    static const std::vector<Endpoint> PHYSICAL_ENDPOINTS;

    TunConnectivityWorker(std::vector<SelectedNic> adapters, int generation, bool startup, QObject* parent = nullptr);
    ~TunConnectivityWorker() override;

    const std::vector<SelectedNic> adapters;
    const int generation;
    const bool startup;

    // Where the probes go, and which curl runs them; tests point these at their
    // own servers and programs. Set before start().
    std::vector<std::string> probe_urls = PROBE_URLS;
    std::vector<Endpoint> physical_endpoints = PHYSICAL_ENDPOINTS;
    std::string curl_program;  // empty: _curl_path()
    // Runs on the probe thread right after a curl child is visible to cancel()
    // and before the probe lets go of it (tests land a cancel there).
    std::function<void()> after_child_started;

    // Never blocks; safe before start, while running and after the end. A curl
    // child that runs is ended at once; no result is emitted after it.
    void cancel();

    // Debian's curl from the system folders, or "" when there is none.
    static std::string _curl_path();

    std::pair<bool, std::string> _probe_tun();
    std::pair<bool, std::string> _probe_physical();

signals:
    void result_ready(bool tun_ok, bool physical_ok, const QString& detail);

protected:
    void run() override;

private:
    struct CurlRun;
    CurlRun run_curl(const std::string& program, const std::string& url);

    std::atomic<bool> _cancelled{false};
    std::mutex _child_mutex;  // guards _probe_process against cancel() from the GUI thread
    std::unique_ptr<platform::ChildProcess> _probe_process;
};

}  // namespace brinova
