// Benchmark of the program's start and of the window under a log storm.
//
//   xvfb-run -a build/bench/startup_bench [--runs N] [--idle-seconds S] [--storm-seconds S]
//
// 1. Cold start: starts build/bin/Brinova N times (default 5), each with a fresh
//    home, and times process start to the "main window shown" line; prints the
//    median. Needs root, which starts it as the user nobody holding only the
//    two network rights (run as root it would keep to root's own home).
// 2. Idle CPU: keeps one started program idle (acceleration off) for S seconds
//    (default 30) and prints its CPU use as a share of one core.
// 3. Log storm: builds the main window in this process and has an engine-like
//    thread send 5,000 lines a second for S seconds (default 10), once through
//    the window's queued log (post_log) and once as one queued call per line
//    (the way an engine's log signal reaches the window). Prints the GUI
//    thread's busy share and the worst lateness of a 10 ms timer.
#include "platform/resource_usage.h"
#include "platform/user_home.h"
#include "support/unprivileged_start.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const QString kBrinova = QStringLiteral(BRINOVA_BINARY_DIR "/bin/Brinova");

QProcessEnvironment private_environment(const QTemporaryDir& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
    env.insert("XDG_RUNTIME_DIR", home.path());
    return env;
}

// Starts the program and returns the seconds until it says its window is
// shown; negative when it did not get there.
double start_until_shown(QProcess& program, const QTemporaryDir& home)
{
    program.setProcessEnvironment(private_environment(home));
    const auto begin = Clock::now();
    if (::geteuid() == 0) {
        const auto start = brinova::test::as_nobody_with_network_rights(kBrinova);
        if (!start || ::chown(home.path().toLocal8Bit().constData(), start->uid, start->gid) != 0) {
            std::fprintf(stderr, "cannot start the program as the user nobody (setpriv missing?)\n");
            return -1;
        }
        program.start(start->program, start->args);
    } else {
        program.start(kBrinova, {});
    }
    QByteArray out;
    while (Clock::now() - begin < std::chrono::seconds(30)) {
        if (!program.waitForReadyRead(50) && program.state() == QProcess::NotRunning)
            break;
        out += program.readAllStandardOutput();
        if (out.contains("[INFO] \xe4\xb8\xbb\xe7\x95\x8c\xe9\x9d\xa2\xe5\xb7\xb2\xe5\x90\xaf\xe5\x8a\xa8"))  // 主界面已启动
            return std::chrono::duration<double>(Clock::now() - begin).count();
    }
    std::fprintf(stderr, "the program did not show its window:\n%s\n", out.constData());
    return -1;
}

void stop(QProcess& program)
{
    ::kill(pid_t(program.processId()), SIGTERM);
    if (!program.waitForFinished(15000)) {
        program.kill();
        program.waitForFinished(5000);
    }
}

// CPU seconds (user + system) of a process, from /proc/<pid>/stat.
double process_cpu(qint64 pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

struct StormResult {
    double busy_share = 0;
    double worst_late_ms = 0;
    long long lines = 0;
};

// One storm of `seconds` at 5,000 lines/s; `send` hands one line to the window.
template <typename Send>
StormResult run_storm(double seconds, Send send)
{
    std::atomic<bool> done{false};
    std::atomic<long long> sent{0};
    double worst_late = 0;
    auto last_tick = Clock::now();
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        worst_late = std::max(worst_late, std::chrono::duration<double, std::milli>(now - last_tick).count() - 10.0);
        last_tick = now;
    });

    QEventLoop loop;
    const double cpu_before = brinova::platform::thread_cpu_seconds();
    const auto begin = Clock::now();
    std::thread engine([&] {
        // Five lines every millisecond: per-connection chatter with a failure
        // line now and then, as a busy browser gives.
        const auto start = Clock::now();
        long long n = 0;
        while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
            for (int i = 0; i < 5; ++i, ++n) {
                if (n % 50 == 0)
                    send(QStringLiteral("[故障切换] [eth0] 连接 example%1.com:443 失败，切换至 wlan0").arg(n));
                else
                    send(QStringLiteral("[调度分配] example%1.com:443 -> eth0 (192.168.1.20)").arg(n));
            }
            std::this_thread::sleep_until(start + std::chrono::microseconds(n * 200));
        }
        sent = n;
        done = true;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    heartbeat.start(10);
    loop.exec();
    engine.join();
    QCoreApplication::processEvents();
    heartbeat.stop();
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = brinova::platform::thread_cpu_seconds() - cpu_before;
    return {cpu / wall, worst_late, sent.load()};
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    double idle_seconds = 30, storm_seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--idle-seconds")
            idle_seconds = std::atof(argv[i + 1]);
        else if (flag == "--storm-seconds")
            storm_seconds = std::atof(argv[i + 1]);
    }

    QTemporaryDir bench_home;
    qputenv("HOME", bench_home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (bench_home.path() + "/.config").toUtf8());
    brinova::platform::override_home_folder(bench_home.path().toStdString());
    QApplication app(argc, argv);

    std::vector<double> starts;
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir home;
        QProcess program;
        const double seconds = start_until_shown(program, home);
        stop(program);
        if (seconds < 0)
            return 1;
        starts.push_back(seconds);
    }
    std::sort(starts.begin(), starts.end());
    std::printf("cold start to shown window: median %.0f ms (min %.0f, max %.0f, %d runs)\n",
                starts[starts.size() / 2] * 1000, starts.front() * 1000, starts.back() * 1000, runs);

    if (idle_seconds > 0) {
        QTemporaryDir home;
        QProcess program;
        if (start_until_shown(program, home) < 0)
            return 1;
        std::this_thread::sleep_for(std::chrono::seconds(2));  // let start-up work settle
        const double before = process_cpu(program.processId());
        const auto begin = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
        const double cpu = process_cpu(program.processId()) - before;
        const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
        stop(program);
        std::printf("idle CPU over %.0f s: %.3f %% of one core\n", wall, 100.0 * cpu / wall);
    }

    if (storm_seconds > 0) {
        std::unique_ptr<brinova::MainWindow> window(brinova::create_main_window());
        window->show();
        QCoreApplication::processEvents();
        window->controller().log_store().start("tun", {"eth0", "wlan0"});
        const StormResult posted = run_storm(storm_seconds, [&](const QString& line) { window->controller().post_log(line); });
        const StormResult queued = run_storm(storm_seconds, [&](const QString& line) {
            QMetaObject::invokeMethod(window.get(), [w = window.get(), line] { w->append_log(line); },
                                      Qt::QueuedConnection);
        });
        window->controller().log_store().finish("stopped");
        std::printf("log storm, batched (post_log): %lld lines, GUI thread busy %.1f %%, worst timer lateness %.1f ms\n",
                    posted.lines, 100.0 * posted.busy_share, posted.worst_late_ms);
        std::printf("log storm, one queued call per line: %lld lines, GUI thread busy %.1f %%, worst timer lateness %.1f ms\n",
                    queued.lines, 100.0 * queued.busy_share, queued.worst_late_ms);
        window->finish_shutdown_before_exit();
    }
    return 0;
}
