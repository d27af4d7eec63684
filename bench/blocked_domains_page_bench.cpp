// Benchmark: showing a long blocked-domain list, as the settings' blocked-domain
// window does, and the reload it repeats every 3 s while acceleration runs.
//
//   blocked_domains_page_bench [ENTRIES...]   (QT_QPA_PLATFORM=offscreen, or under xvfb-run)
//
// Default sizes 1000 10000 100000 (100000 is the most the list keeps). Per size
// it prints the seconds spent
//   tracker  loading the list file (the process-wide tracker's first use);
//   shown    showing a page of its own and painting it (the show reloads);
//   reload   one reload of the shown page, painted;
//   scroll   scrolling it to the last row and painting;
// and the process's peak resident memory so far.
#include "bench_figures.h"
#include "platform/user_home.h"
#include "ui/i18n.h"
#include "ui/kit/table_widget.h"
#include "ui/pages/blocked_domains_page.h"
#include "utils/blocked_domain_tracker.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using brinova::bench::peak_rss_mib;
using brinova::bench::seconds;

// Entries over two adapters, each with an instant far ahead.
void write_list(const std::filesystem::path& file, long n)
{
    std::ofstream out(file, std::ios::binary);
    out << "{\n";
    for (int nic = 0; nic < 2; ++nic) {
        out << "  \"" << (nic == 0 ? "Ethernet" : "Wi-Fi") << "\": {\n";
        const long count = nic == 0 ? n - n / 2 : n / 2;
        for (long i = 0; i < count; ++i)
            out << "    \"host-" << i << ".example-domain.test\": 1999999999.5" << (i + 1 < count ? ",\n" : "\n");
        out << (nic == 0 ? "  },\n" : "  }\n");
    }
    out << "}\n";
}

// One size in a process of its own: the tracker reads its file once per process.
int run_one(int argc, char** argv, long n)
{
    QTemporaryDir home;  // keeps the benchmark off the user's own settings and files
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    // Run as root, the program takes the home from the account database, not from HOME.
    brinova::platform::override_home_folder(home.path().toStdString());
    const std::filesystem::path folder = std::filesystem::path(home.path().toStdString()) / ".brinova";
    std::filesystem::create_directories(folder);
    write_list(folder / "blocked_domains.json", n);
    QApplication app(argc, argv);
    brinova::set_language(QStringLiteral("en"));

    QElapsedTimer timer;
    timer.start();
    brinova::get_tracker().set_use_expiry(true);
    const double loaded = seconds(timer);

    brinova::BlockedDomainsPage page;
    page.resize(1000, 700);
    timer.restart();
    page.show();
    QApplication::processEvents();
    page.repaint();
    const double shown = seconds(timer);

    timer.restart();
    page._load_data();
    QApplication::processEvents();
    page.repaint();
    const double reloaded = seconds(timer);

    timer.restart();
    page.tableWidget->verticalScrollBar()->setValue(page.tableWidget->verticalScrollBar()->maximum());
    QApplication::processEvents();
    page.repaint();
    const double scrolled = seconds(timer);

    std::printf("entries=%-7ld rows=%-7d tracker=%.3f s  shown=%.3f s  reload=%.3f s  scroll=%.3f s  peak=%ld MiB\n",
                n, page.tableWidget->rowCount(), loaded, shown, reloaded, scrolled, peak_rss_mib());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i)
        if (const long n = std::strtol(argv[i], nullptr, 10); n > 0)
            sizes.push_back(n);
    if (sizes.empty())
        sizes = {1000, 10000, 100000};
    int failures = 0;
    for (const long n : sizes) {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(run_one(1, argv, n));
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failures;
    }
    return failures == 0 ? 0 : 1;
}
