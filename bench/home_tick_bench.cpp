// Benchmark: GUI-thread time of one traffic tick on the home page with 16
// adapter rows, as the main window gives it once a second: update_total, then
// update_telemetry with the whole report.
//
//   home_tick_bench [--ticks N]       (QT_QPA_PLATFORM=offscreen, or under xvfb-run)
//
// Prints two figures per tick, median / 95th percentile / worst:
//   calls    the two page calls alone;
//   painted  the calls plus the event processing they cause (layout, repaint
//            of the shown page), i.e. all the GUI thread does for one tick.
#include "bench_figures.h"
#include "proxy_worker/traffic_monitor.h"
#include "ui/i18n.h"
#include "ui/pages/home_page.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    QTemporaryDir home;  // keeps the benchmark off the user's own settings
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    int ticks = 600;
    const QStringList args = app.arguments();
    if (const int at = args.indexOf(QStringLiteral("--ticks")); at >= 0 && at + 1 < args.size())
        ticks = std::max(10, args[at + 1].toInt());
    brinova::set_language(QStringLiteral("en"));

    constexpr int kAdapters = 16;
    std::vector<brinova::AdapterInfo> adapters;
    QStringList checked;
    for (int i = 0; i < kAdapters; ++i) {
        brinova::AdapterInfo a;
        a.alias = "adapter" + std::to_string(i);
        a.ipv4 = {asio::ip::address_v4({10, 0, static_cast<unsigned char>(i), 2})};
        a.is_ppp = i % 5 == 4;
        adapters.push_back(a);
        if (i % 2 == 0)
            checked << QString::fromStdString(a.alias);
    }

    brinova::HomePage page;
    page.resize(1120, 800);
    page.set_mode(QStringLiteral("tun"));
    page.rebuild_cards(adapters, checked);
    page.set_engine_state(true, 10800, 10801);
    page.show();
    QApplication::processEvents();

    const auto payload_for = [&](int tick) {
        brinova::TrafficPayload p;
        for (int i = 0; i < kAdapters; ++i) {
            // Every figure changes every tick, so every label is re-texted.
            const double down = double((tick * 7 + i * 13) % 997) / 100.0;
            const double up = down / 8.0;
            const int conn = (tick + i) % 50;
            p.adapters.push_back({adapters[std::size_t(i)].alias, i + 1, down, up, conn});
            p.total_down_mbps += down;
            p.total_up_mbps += up;
            p.total_connections += conn;
        }
        return p;
    };

    std::vector<double> calls_us, painted_us;
    for (int tick = -20; tick < ticks; ++tick) {  // 20 ticks of warm-up
        const brinova::TrafficPayload payload = payload_for(tick + 20);
        QElapsedTimer timer;
        timer.start();
        page.update_total(payload.total_down_mbps, payload.total_up_mbps, payload.total_connections);
        page.update_telemetry(payload);
        const double calls = double(timer.nsecsElapsed()) / 1000.0;
        QApplication::processEvents();
        const double painted = double(timer.nsecsElapsed()) / 1000.0;
        if (tick >= 0) {
            calls_us.push_back(calls);
            painted_us.push_back(painted);
        }
    }

    const brinova::bench::Figures c = brinova::bench::figures(calls_us);
    const brinova::bench::Figures p = brinova::bench::figures(painted_us);
    std::printf("home page traffic tick, %d adapters, %d ticks (%s)\n", kAdapters, ticks,
                qPrintable(QGuiApplication::platformName()));
    brinova::bench::print_figures("  calls", c);
    brinova::bench::print_figures("  painted", p);
    return 0;
}
