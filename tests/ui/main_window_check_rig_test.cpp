// The network check started from the main window on the namespace rig: the
// window scans the rig's adapters, runs the real probe program once per
// checked adapter, and the home page's health badges follow the verdicts.
#include "support/netns_rig.h"
#include "support/temp_home.h"

#include "ui/i18n.h"
#include "ui/kit/push_button.h"
#include "ui/main_window.h"
#include "ui/pages/adapter_row.h"
#include "ui/pages/home_page.h"
#include "ui/pages/tools_page.h"
#include "ui/diagnostic_worker.h"
#include "utils/diagnostic_runner.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using brinova::test::NetnsRig;

namespace {

// The calling (GUI) thread's network namespace is the rig's "pc" while this
// lives: every thread and child process it starts (the scan, the check's
// worker and the probe) starts there too.
class InsidePc {
public:
    explicit InsidePc(const NetnsRig& rig) : _home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        if (_home < 0)
            throw std::runtime_error("cannot open this thread's network namespace");
        if (const auto error = NetnsRig::enter_namespace(rig.pc()))
            throw std::runtime_error(*error);
    }
    ~InsidePc()
    {
        ::setns(_home, CLONE_NEWNET);
        ::close(_home);
    }

private:
    int _home;
};

// The probe program where the runner looks for it when none lies beside the
// test program: the working folder.
class ProbeInWorkingFolder {
public:
    ProbeInWorkingFolder()
    {
        _old = QDir::currentPath();
        fs::create_symlink(fs::path(BRINOVA_BINARY_DIR) / "bin" / brinova::DIAGNOSTIC_EXE_NAME,
                           fs::path(_dir.path().toStdString()) / brinova::DIAGNOSTIC_EXE_NAME);
        QDir::setCurrent(_dir.path());
    }
    ~ProbeInWorkingFolder() { QDir::setCurrent(_old); }

private:
    QTemporaryDir _dir;
    QString _old;
};

// Lets the window's queued signals and timers run for `ms`.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

const brinova::AdapterRow* row_of(const brinova::HomePage& page, const QString& alias)
{
    for (const brinova::AdapterRow* row : page.rows()) {
        if (row->alias() == alias)
            return row;
    }
    return nullptr;
}

bool has_adapter(const brinova::MainWindow& window, const std::string& alias)
{
    for (const auto& a : window._adapters) {
        if (a.alias == alias && !a.ip.empty())
            return true;
    }
    return false;
}

}  // namespace

TEST(MainWindowCheckRig, NetworkCheckRunsTheProbeAndTheHealthBadgesFollow)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    ASSERT_TRUE(fs::is_regular_file(fs::path(BRINOVA_BINARY_DIR) / "bin" / "diagnostic"));
    brinova::test::TempHome home;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "main_window_check_rig_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home.path() / ".config").string()));
    brinova::set_language(QStringLiteral("en"));

    NetnsRig rig(2);
    // The window probes its built-in target; inside the rig that address lives
    // on the far side, and adapter 1's path to it is cut.
    rig.ip(rig.internet(), {"addr", "add", std::string(brinova::DEFAULT_TARGET_IP) + "/32", "dev", "lo"});
    rig.block_path(1, brinova::DEFAULT_TARGET_IP);
    const QString good = QString::fromStdString(rig.adapter(0).name);
    const QString cut = QString::fromStdString(rig.adapter(1).name);

    ProbeInWorkingFolder probe;
    InsidePc inside(rig);
    std::unique_ptr<brinova::MainWindow> window(brinova::create_main_window());
    window->show();

    // The window's own scan lists the rig's adapters.
    QDeadlineTimer scan_deadline(20000);
    while (!(has_adapter(*window, rig.adapter(0).name) && has_adapter(*window, rig.adapter(1).name)) &&
           !scan_deadline.hasExpired())
        spin(50);
    ASSERT_TRUE(has_adapter(*window, rig.adapter(0).name) && has_adapter(*window, rig.adapter(1).name));
    ASSERT_TRUE(row_of(*window->home_page, good) && row_of(*window->home_page, cut));

    emit window->home_page->adapter_checked(good, true);
    emit window->tools_page->adapter_checked(cut, true);
    const auto selected = window->get_selected_adapters();
    ASSERT_EQ(selected.size(), 2U);

    emit window->tools_page->start_clicked();
    brinova::DiagnosticWorker* running = window->diag_worker;
    ASSERT_NE(running, nullptr);
    EXPECT_FALSE(window->tools_page->start_btn->isEnabled());
    // A second start while the check runs changes nothing.
    emit window->tools_page->start_clicked();
    EXPECT_EQ(window->diag_worker, running);

    QDeadlineTimer run_deadline(60000);
    while (window->diag_worker && !run_deadline.hasExpired())
        spin(50);
    ASSERT_EQ(window->diag_worker, nullptr) << "the check did not end";
    EXPECT_TRUE(window->tools_page->start_btn->isEnabled());
    ASSERT_EQ(window->tools_page->result_cards().size(), 2);

    const auto* good_row = row_of(*window->home_page, good);
    const auto* cut_row = row_of(*window->home_page, cut);
    ASSERT_TRUE(good_row && good_row->last_status());
    ASSERT_TRUE(cut_row && cut_row->last_status());
    EXPECT_EQ(good_row->last_status()->toStdString(), "available");
    EXPECT_EQ(cut_row->last_status()->toStdString(), "unavailable");

    // The path comes back: a new check (a new worker) turns the badge.
    rig.unblock_path(1, brinova::DEFAULT_TARGET_IP);
    emit window->tools_page->start_clicked();
    ASSERT_NE(window->diag_worker, nullptr);
    QDeadlineTimer again_deadline(60000);
    while (window->diag_worker && !again_deadline.hasExpired())
        spin(50);
    ASSERT_EQ(window->diag_worker, nullptr);
    EXPECT_EQ(window->tools_page->result_cards().size(), 2);
    EXPECT_EQ(row_of(*window->home_page, cut)->last_status()->toStdString(), "available");
    window->shutdown_backend_workers();
    // Its steps run on the event loop.
    QElapsedTimer shutdown_clock;
    shutdown_clock.start();
    while (!window->controller().shutdown_done() && shutdown_clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(window->controller().shutdown_done());
}
