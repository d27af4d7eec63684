// The network-check worker with the real probe program on loopback: results
// arrive one by one, queued, in selection order; failures of one adapter or of
// the run are reported as the window expects them.
#include "ui/diagnostic_worker.h"

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;
using brinova::DiagnosticResult;
using brinova::DiagnosticWorker;
using brinova::SelectedNic;

namespace {

SelectedNic nic(const std::string& name, const std::string& ip)
{
    SelectedNic n;
    n.name = name;
    n.ip = ip;
    n.gateway = "127.0.0.254";
    n.dns_servers = {"127.0.0.53"};
    n.metric = 25;
    n.is_auto = false;
    return n;
}

// Runs with the working folder set to a scratch folder, where the runner looks
// for the probe when none lies beside the test program.
class ScratchFolder {
public:
    explicit ScratchFolder(bool with_probe)
    {
        _old = QDir::currentPath();
        if (with_probe)
            fs::create_symlink(fs::path(BRINOVA_BINARY_DIR) / "bin" / brinova::DIAGNOSTIC_EXE_NAME,
                               fs::path(_dir.path().toStdString()) / brinova::DIAGNOSTIC_EXE_NAME);
        QDir::setCurrent(_dir.path());
    }
    ~ScratchFolder() { QDir::setCurrent(_old); }

private:
    QTemporaryDir _dir;
    QString _old;
};

// Whether this user may open an ICMP socket, which the probe needs.
bool icmp_sockets_available()
{
    for (int type : {SOCK_DGRAM, SOCK_RAW}) {
        const int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

#define REQUIRE_ICMP()                                                                              \
    if (!icmp_sockets_available())                                                                  \
        QSKIP("no ICMP socket allowed for this user (needs root or net.ipv4.ping_group_range)")

// Records the order of signals as they reach this (the GUI) thread.
struct Recorder : QObject {
    QStringList events;
    QList<DiagnosticResult> results;
    QList<bool> on_gui_thread;
    void attach(DiagnosticWorker& worker)
    {
        connect(&worker, &DiagnosticWorker::result_ready, this, [this](const DiagnosticResult& r) {
            events << QStringLiteral("result:") + QString::fromStdString(r.name);
            results << r;
            on_gui_thread << (QThread::currentThread() == QCoreApplication::instance()->thread());
        });
        connect(&worker, &DiagnosticWorker::all_finished, this, [this] { events << QStringLiteral("finished"); });
        connect(&worker, &DiagnosticWorker::diag_error, this,
                [this](const QString& m) { events << QStringLiteral("error:") + m; });
    }
};

// A worker whose check building fails for one adapter, counting probes.
class FailingChecksWorker : public DiagnosticWorker {
public:
    using DiagnosticWorker::DiagnosticWorker;
    std::atomic<int> probes{0};
    std::string fail_for;

protected:
    asio::awaitable<DiagnosticResult> probe(std::string src_ip, std::string target_ip) override
    {
        ++probes;
        DiagnosticResult r = co_await DiagnosticWorker::probe(std::move(src_ip), std::move(target_ip));
        co_return r;
    }
    std::vector<brinova::ConfigurationCheck> checks_for(const SelectedNic& adapter, const DiagnosticResult& result) override
    {
        if (adapter.name == fail_for)
            throw std::runtime_error("checks could not be built");
        return DiagnosticWorker::checks_for(adapter, result);
    }
};

// A worker whose probe throws for one adapter.
class ThrowingProbeWorker : public DiagnosticWorker {
public:
    using DiagnosticWorker::DiagnosticWorker;

protected:
    asio::awaitable<DiagnosticResult> probe(std::string src_ip, std::string target_ip) override
    {
        if (src_ip == "127.0.0.2")
            throw std::runtime_error("probe crashed");
        DiagnosticResult r = co_await DiagnosticWorker::probe(std::move(src_ip), std::move(target_ip));
        co_return r;
    }
};

}  // namespace

class DiagnosticWorkerTest : public QObject {
    Q_OBJECT

private slots:
    void three_adapters_give_three_results_in_order_then_one_finish()
    {
        REQUIRE_ICMP();
        ScratchFolder folder(true);
        // 192.0.2.1 is on no interface here: the probe cannot bind to it.
        DiagnosticWorker worker({nic("lo-one", "127.0.0.1"), nic("", "127.0.0.1"), nic("gone", "192.0.2.1")},
                                QStringLiteral("127.0.0.1"));
        Recorder rec;
        rec.attach(worker);
        worker.start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.events.size(), 4, 30000);
        QVERIFY(worker.wait(5000));
        QCOMPARE(rec.events, (QStringList{QStringLiteral("result:lo-one"), QStringLiteral("result:127.0.0.1"),
                                          QStringLiteral("result:gone"), QStringLiteral("finished")}));
        QCOMPARE(rec.on_gui_thread, (QList<bool>{true, true, true}));

        const DiagnosticResult& clean = rec.results[0];
        QCOMPARE(QString::fromStdString(clean.status), QStringLiteral("available"));
        QCOMPARE(clean.loss_rate, 0);
        QCOMPARE(clean.sent, 10);
        QCOMPARE(QString::fromStdString(clean.ip), QStringLiteral("127.0.0.1"));
        QCOMPARE(QString::fromStdString(clean.target_ip), QStringLiteral("127.0.0.1"));
        QCOMPARE(clean.checks.size(), size_t{4});
        QCOMPARE(QString::fromStdString(clean.checks[0].key), QStringLiteral("source_binding"));
        QCOMPARE(QString::fromStdString(clean.checks[0].level), QStringLiteral("pass"));

        const DiagnosticResult& unbound = rec.results[2];
        QCOMPARE(QString::fromStdString(unbound.status), QStringLiteral("unavailable"));
        QCOMPARE(unbound.loss_rate, 100);
        QCOMPARE(QString::fromStdString(unbound.ip), QStringLiteral("192.0.2.1"));
        QVERIFY(!unbound.note.empty());
        // The failed bind shows in the source-binding check.
        QVERIFY(unbound.checks[0].level != "pass");
    }

    void a_missing_probe_still_gives_every_adapter_a_result()
    {
        ScratchFolder folder(false);
        DiagnosticWorker worker({nic("a", "127.0.0.1"), nic("b", "127.0.0.1")}, QStringLiteral("127.0.0.1"));
        Recorder rec;
        rec.attach(worker);
        worker.start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.events.size(), 3, 30000);
        QCOMPARE(rec.events.last(), QStringLiteral("finished"));
        for (const DiagnosticResult& r : rec.results) {
            QCOMPARE(QString::fromStdString(r.status), QStringLiteral("unavailable"));
            QCOMPARE(r.loss_rate, 100);
            QVERIFY(!r.note.empty());
        }
        QVERIFY(worker.wait(5000));
    }

    void a_throwing_probe_becomes_an_unavailable_record_and_the_run_goes_on()
    {
        REQUIRE_ICMP();
        ScratchFolder folder(true);
        ThrowingProbeWorker worker({nic("a", "127.0.0.2"), nic("b", "127.0.0.1")}, QStringLiteral("127.0.0.1"));
        Recorder rec;
        rec.attach(worker);
        worker.start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.events.size(), 3, 30000);
        QCOMPARE(rec.events, (QStringList{QStringLiteral("result:a"), QStringLiteral("result:b"), QStringLiteral("finished")}));
        const DiagnosticResult& thrown = rec.results[0];
        QCOMPARE(QString::fromStdString(thrown.status), QStringLiteral("unavailable"));
        QCOMPARE(thrown.loss_rate, 100);
        QCOMPARE(QString::fromStdString(thrown.src_ip), QStringLiteral("127.0.0.2"));
        QCOMPARE(QString::fromStdString(thrown.note), QStringLiteral("probe crashed"));
        QCOMPARE(thrown.checks.size(), size_t{4});
        QCOMPARE(QString::fromStdString(rec.results[1].status), QStringLiteral("available"));
        QVERIFY(worker.wait(5000));
    }

    void a_failure_outside_the_probe_ends_the_run_with_an_error()
    {
        ScratchFolder folder(true);
        FailingChecksWorker worker({nic("a", "127.0.0.1"), nic("b", "127.0.0.1"), nic("c", "127.0.0.1")},
                                   QStringLiteral("127.0.0.1"));
        worker.fail_for = "b";
        Recorder rec;
        rec.attach(worker);
        worker.start();
        QVERIFY(worker.wait(30000));
        QTRY_COMPARE(rec.events.size(), 2);
        QCOMPARE(rec.events, (QStringList{QStringLiteral("result:a"), QStringLiteral("error:checks could not be built")}));
        // The third adapter is never probed.
        QCOMPARE(worker.probes.load(), 2);
    }
};

QTEST_GUILESS_MAIN(DiagnosticWorkerTest)

#include "diagnostic_worker_qtest.moc"
