// Benchmark: GUI-thread time of the main window's handling of one adapter scan
// result with 16 adapters, for the two cases the 5 s watch meets:
//   identical  the same adapters again (the pages are left alone);
//   changed    one adapter's metric differs (all three pages are rebuilt);
// and, for scale, the wall time of one system scan on this machine, which
// runs on the scan thread and never on the GUI thread.
//
//   adapter_rescan_bench [--rounds N]   (QT_QPA_PLATFORM=offscreen, or under xvfb-run)
//
// Prints median / 95th percentile / worst per case, in microseconds.
#include "ui/main_window.h"
#include "ui/scan_worker.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Figures {
    double median_us, p95_us, max_us;
};

Figures figures(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))]; };
    return {at(0.5), at(0.95), samples.back()};
}

void print(const char* name, const Figures& f)
{
    std::printf("%-10s median %9.1f us   p95 %9.1f us   max %9.1f us\n", name, f.median_us, f.p95_us, f.max_us);
}

std::vector<brinova::AdapterInfo> sample(int metric_of_last)
{
    std::vector<brinova::AdapterInfo> out;
    for (int i = 0; i < 16; ++i) {
        brinova::AdapterInfo a;
        a.index = i + 2;
        a.alias = "adapter" + std::to_string(i);
        a.ipv4 = "fe80::" + std::to_string(i) + ", 10.0." + std::to_string(i) + ".2";
        a.dns_servers = {"10.0." + std::to_string(i) + ".1", "223.5.5.5"};
        a.gateway = "10.0." + std::to_string(i) + ".1";
        a.metric = i == 15 ? metric_of_last : 25;
        out.push_back(a);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;  // keeps the benchmark off the user's own settings and configuration
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    int rounds = 200;
    const QStringList args = app.arguments();
    if (const int at = args.indexOf(QStringLiteral("--rounds")); at >= 0 && at + 1 < args.size())
        rounds = std::max(10, args[at + 1].toInt());

    // The window's own scans get the sample too, so they change nothing measured.
    brinova::ScanWorker::override_scanner([] { return brinova::AdapterScanResult{true, sample(25), ""}; });
    auto* window = brinova::create_main_window();
    window->show();
    while (window->scan_worker->isRunning())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::processEvents();
    window->_checked_aliases = {QStringLiteral("adapter0"), QStringLiteral("adapter7")};

    // Everything one result causes: the call, deferred deletions, layout, paint.
    const auto drain = [] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    };
    std::vector<double> identical, changed;
    QElapsedTimer clock;
    for (int r = 0; r < rounds; ++r) {
        clock.start();
        window->on_scan_finished(true, sample(r % 2 ? 30 : 25), QString());
        drain();
        changed.push_back(double(clock.nsecsElapsed()) / 1000.0);

        clock.start();
        window->on_scan_finished(true, sample(r % 2 ? 30 : 25), QString());
        drain();
        identical.push_back(double(clock.nsecsElapsed()) / 1000.0);
    }
    print("identical", figures(identical));
    print("changed", figures(changed));

    brinova::ScanWorker::override_scanner({});
    std::vector<double> scans;
    for (int r = 0; r < 5; ++r) {
        clock.start();
        const auto result = brinova::scan_network_adapters();
        scans.push_back(double(clock.nsecsElapsed()) / 1000.0);
        if (r == 0)
            std::printf("system scan: %zu adapters, success %d\n", result.adapters.size(), int(result.success));
    }
    print("scan", figures(scans));
    window->finish_shutdown_before_exit();
    delete window;
    return 0;
}
