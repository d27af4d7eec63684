// Benchmark: loading and showing many routing rules, as a start-up does: the
// configuration file is read, its rules go into the routing page and the page
// is shown and painted.
//
//   routing_rules_bench [RULES...]    (QT_QPA_PLATFORM=offscreen, or under xvfb-run)
//
// Default sizes 1000 2500 5000 10000 (10000 is the most the program keeps).
// Per size it prints the seconds spent
//   config     reading config.json with that many rules (load_config);
//   page       load_rules on a routing page of its own;
//   shown      showing that page and processing what it causes (layout, paint);
//   scroll     scrolling it to the last rule and painting;
//   rules      get_rules, as every save takes them back;
//   window     building the main window on that configuration, showing it and
//              switching to the routing page, painted;
//   keystroke  a character typed into a rule there, with what it causes on the
//              window's thread (the save included): the mean of 20 keys, and
//              the slowest;
//   on disk    from the last key until the configuration file holds it;
// and the process's peak resident memory so far.
#include "app/settings.h"
#include "bench_figures.h"
#include "ui/i18n.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/table_widget.h"
#include "ui/main_window.h"
#include "ui/pages/routing_page.h"
#include "utils/config_manager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>


namespace {

using brinova::bench::peak_rss_mib;
using kit_edit = brinova::kit::LineEdit;
constexpr int kKeys = 20;
using brinova::bench::seconds;

brinova::ordered_json make_rules(int n)
{
    brinova::ordered_json rules = brinova::ordered_json::array();
    static const char* const outbounds[] = {"aggregation", "direct", "nic_eth0", "nic_wlan0"};
    for (int i = 0; i < n; ++i) {
        // Reversed names, so the page has to sort them.
        brinova::ordered_json rule;
        rule["process_name"] = brinova::ordered_json::array({"game-" + std::to_string(n - i) + ".exe"});
        rule["outbound"] = outbounds[i % 4];
        rules.push_back(std::move(rule));
    }
    return rules;
}

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;  // keeps the benchmark off the user's own settings and files
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    QApplication app(argc, argv);
    brinova::set_language(QStringLiteral("en"));

    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        if (const int n = std::atoi(argv[i]); n > 0)
            sizes.push_back(n);
    if (sizes.empty())
        sizes = {1000, 2500, 5000, 10000};

    for (const int n : sizes) {
        brinova::AppConfig config = brinova::default_config();
        config["routing_rules"] = make_rules(n);
        if (!brinova::save_config(config)) {
            std::fprintf(stderr, "cannot write the configuration\n");
            return 1;
        }

        QElapsedTimer timer;
        timer.start();
        const brinova::AppConfig loaded = brinova::load_config();
        const double read = seconds(timer);

        brinova::RoutingPage page;
        page.resize(1120, 800);
        timer.restart();
        page.load_rules(loaded["routing_rules"]);
        const double filled = seconds(timer);

        timer.restart();
        page.show();
        QApplication::processEvents();
        page.repaint();
        QApplication::processEvents();
        const double shown = seconds(timer);

        timer.restart();
        page.tableWidget->verticalScrollBar()->setValue(page.tableWidget->verticalScrollBar()->maximum());
        QApplication::processEvents();
        page.repaint();
        const double scrolled = seconds(timer);

        timer.restart();
        const auto back = page.get_rules();
        const double taken = seconds(timer);

        timer.restart();
        {
            std::unique_ptr<brinova::MainWindow> window(brinova::create_main_window());
            window->show();
            window->switchTo(window->routing_page);
            QApplication::processEvents();
            window->repaint();
            const double built = seconds(timer);

            // Keys typed one after the other into a rule's name, each with what
            // it causes on the window's thread (the save included).
            kit_edit* edit = window->routing_page->process_editor(0);
            double typed = 0, slowest = 0;
            for (int key = 0; key < kKeys; ++key) {
                timer.restart();
                edit->insert(QStringLiteral("x"));
                QApplication::processEvents();
                const double one = seconds(timer);
                typed += one;
                slowest = std::max(slowest, one);
            }
            typed /= kKeys;
            // And from the last key until the file holds it (the writer's thread).
            timer.restart();
            while (window->settings().saves_pending())
                QApplication::processEvents(QEventLoop::AllEvents, 1);
            const double on_disk = seconds(timer);

            std::printf("rules=%-6d config=%.3f s  page=%.3f s  shown=%.3f s  scroll=%.3f s  rules=%.3f s (%zu back)"
                        "  window=%.3f s  keystroke=%.3f s (slowest %.3f s)  on disk=%.3f s  peak=%ld MiB\n",
                        n, read, filled, shown, scrolled, taken, back.size(), built, typed, slowest, on_disk,
                        peak_rss_mib());
            std::fflush(stdout);
            window->finish_shutdown_before_exit();
        }
    }
    return 0;
}
