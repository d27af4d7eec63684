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
#include "bench_figures.h"
#include "platform/user_home.h"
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

using brinova::bench::figures;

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
    brinova::platform::override_home_folder(home.path().toStdString());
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
    brinova::bench::print_figures("identical", figures(identical));
    brinova::bench::print_figures("changed", figures(changed));

    brinova::ScanWorker::override_scanner({});
    std::vector<double> scans;
    for (int r = 0; r < 5; ++r) {
        clock.start();
        const auto result = brinova::scan_network_adapters();
        scans.push_back(double(clock.nsecsElapsed()) / 1000.0);
        if (r == 0)
            std::printf("system scan: %zu adapters, success %d\n", result.adapters.size(), int(result.success));
    }
    brinova::bench::print_figures("scan", figures(scans));
    window->finish_shutdown_before_exit();
    delete window;
    return 0;
}
