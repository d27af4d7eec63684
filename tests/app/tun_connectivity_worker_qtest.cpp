/*
 * Runs TunConnectivityWorker threads against loopback servers and shell scripts that take the
 * place of curl, and checks the result they emit or, after a cancel, that nothing comes. The
 * worker's public fields have to be set before start, since the probe runs in its own thread.
 * run_worker then waits for that thread to end and copies the signal's three arguments into a
 * Result. Tests of real HTTP answers use the installed curl and skip themselves when there is
 * none. The others fix output, exit code and run time in a script.
 */
#include "app/tun_connectivity_worker.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <net/if.h>
#include <sys/stat.h>

#include <thread>

using namespace brinova;

namespace {

// Answers every request on loopback with one fixed status line.
class StatusServer : public QTcpServer {
public:
    // Port 0 lets the system choose a free port, which the tests read back through serverPort().
    explicit StatusServer(int status) : _status(status) { listen(QHostAddress::LocalHost, 0); }

protected:
    void incomingConnection(qintptr fd) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(fd);
        connect(socket, &QTcpSocket::readyRead, socket, [socket, this] {
            // The blank line ends the request's header; until a read contains it, nothing is
            // answered.
            if (!socket->readAll().contains("\r\n\r\n"))
                return;
            socket->write(QByteArray("HTTP/1.1 ") + QByteArray::number(_status) +
                          " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            // Closes only after the bytes queued by write have gone out, so the client still gets
            // the whole answer.
            socket->disconnectFromHost();
        });
    }

private:
    int _status;
};

// A port on loopback where nothing listens.
quint16 closed_port()
{
    // The server is destroyed on return, which frees the port it was just given. A connect to that
    // number is then refused at once rather than timing out.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

SelectedNic loopback_nic(const std::string& name)
{
    SelectedNic nic;
    nic.name = name;
    // With a blank on each side of the address, a test that connects through this adapter passes
    // only if the worker copes with such a value.
    nic.ip = " 127.0.0.1 ";
    // The index is that of lo whatever name was passed, so adapters "a", "b" and "c" differ only
    // in the name shown in the detail text.
    nic.index = int(::if_nametoindex("lo"));
    return nic;
}

// One emitted result. When ran is false the worker ended without emitting, and the other fields
// keep their defaults.
struct Result {
    bool ran = false;
    bool tun_ok = false;
    bool physical_ok = false;
    QString detail;
};

Result run_worker(TunConnectivityWorker& worker)
{
    // Both spies exist before start, so even a worker that ends quickly cannot emit unseen.
    QSignalSpy spy(&worker, &TunConnectivityWorker::result_ready);
    QSignalSpy finished(&worker, &QThread::finished);
    worker.start();
    if (!finished.wait(30000))
        qFatal("worker did not finish");
    Result r;
    // The signal carries tun_ok, physical_ok and the detail text, in this order. No signal leaves
    // ran false, while two or more abort the test program.
    if (spy.count() == 1) {
        r.ran = true;
        r.tun_ok = spy.at(0).at(0).toBool();
        r.physical_ok = spy.at(0).at(1).toBool();
        r.detail = spy.at(0).at(2).toString();
    }
    if (spy.count() > 1)
        qFatal("more than one result");
    return r;
}

}  // namespace

class TunConnectivityWorkerTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    // A stand-in for curl: a shell script with the given body.
    std::string script(const QString& name, const QByteArray& body)
    {
        const QString path = _dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("#!/bin/sh\n" + body + "\n");
        // Closing flushes the text and gives up the write handle; Linux refuses to execute a file
        // that is still open for writing.
        f.close();
        ::chmod(path.toLocal8Bit().constData(), 0755);
        return path.toStdString();
    }

private slots:
    void anyHttpStatusPassesAndTheFirstPassingUrlIsNamed()
    {
        if (TunConnectivityWorker::_curl_path().empty())
            QSKIP("curl is not installed");
        StatusServer not_found(404);
        const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
        const std::string live = "http://127.0.0.1:" + std::to_string(not_found.serverPort()) + "/";
        // No adapters, generation 3, and true for the start-up check. The dead URL comes first, so
        // a pass shows that the worker went on to the second one, and a 404 is enough because any
        // answer proves the path.
        TunConnectivityWorker worker({}, 3, true);
        worker.probe_urls = {dead, live};
        const Result r = run_worker(worker);
        QVERIFY(r.ran);
        QVERIFY(r.tun_ok);
        QVERIFY(r.physical_ok);
        QCOMPARE(r.detail, QString::fromStdString("TUN HTTPS " + live + " -> HTTP 404"));
        QCOMPARE(worker.generation, 3);
    }

    void failuresListEveryUrlAndStartupSkipsTheComparison()
    {
        if (TunConnectivityWorker::_curl_path().empty())
            QSKIP("curl is not installed");
        // curl exits with 7 when it cannot connect and prints 000 when no response came, which
        // gives "rc=7 http=000" for both URLs.
        const std::string a = "http://127.0.0.1:" + std::to_string(closed_port()) + "/a";
        const std::string b = "http://127.0.0.1:" + std::to_string(closed_port()) + "/b";
        TunConnectivityWorker worker({loopback_nic("lo")}, 1, true);
        worker.probe_urls = {a, b};
        const Result r = run_worker(worker);
        QVERIFY(r.ran);
        QVERIFY(!r.tun_ok);
        QVERIFY(!r.physical_ok);
        const QStringList entries = r.detail.split(QStringLiteral(" | "));
        QCOMPARE(entries.size(), 2);
        // Only the start is compared, because curl's own error text follows and its wording
        // varies.
        QVERIFY2(entries[0].startsWith(QString::fromStdString(a + ": rc=7 http=000 ")), qPrintable(r.detail));
        QVERIFY2(entries[1].startsWith(QString::fromStdString(b + ": rc=7 http=000 ")), qPrintable(r.detail));
        QVERIFY(!r.detail.contains(QStringLiteral("comparison")));
    }

    // What curl prints decides, with its exit code: "000" or a non-zero exit fails;
    // proxy variables of any case never reach it.
    void curlOutputTable()
    {
        struct Case {
            const char* body;
            bool ok;
            const char* detail_start;
        };
        // 'xx 204' passes as 204, so text ahead of the code is ignored. Empty output is reported
        // as 000. A 200 with exit code 6 still fails, and what the script wrote to stderr ends up
        // in the detail.
        const Case cases[] = {
            {"printf 000", false, "u: rc=0 http=000 "},
            {"printf 'xx 204'", true, "TUN HTTPS u -> HTTP 204"},
            {"printf 200; echo boom >&2; exit 6", false, "u: rc=6 http=200 boom"},
            {"printf ''", false, "u: rc=0 http=000 "},
            {"env | grep -iqE '^(http|https|all|no)_proxy=' && { printf 000; exit 5; }; printf 200", true,
             "TUN HTTPS u -> HTTP 200"},
        };
        // A child would normally inherit these three. The last script prints 000 and exits with 5
        // if it finds one in its environment, so its expected 200 shows that they were removed.
        qputenv("HTTP_PROXY", "http://127.0.0.1:1");
        qputenv("all_proxy", "socks5://127.0.0.1:1");
        qputenv("No_Proxy", "example");
        int n = 0;
        for (const Case& c : cases) {
            TunConnectivityWorker worker({}, 0, true);
            worker.curl_program = script(QStringLiteral("curl%1").arg(n++), c.body);
            worker.probe_urls = {"u"};
            const Result r = run_worker(worker);
            QVERIFY2(r.ran, c.body);
            QCOMPARE(r.tun_ok, c.ok);
            QVERIFY2(r.detail.startsWith(QString::fromLatin1(c.detail_start)), qPrintable(r.detail));
        }
        qunsetenv("HTTP_PROXY");
        qunsetenv("all_proxy");
        qunsetenv("No_Proxy");
    }

    void aCurlThatHangsIsKilledAfterItsWait()
    {
        TunConnectivityWorker worker({}, 0, true);
        // exec replaces the shell with sleep, so killing the child's process ends the sleep
        // itself. The 60 s exceed the 30 s that run_worker allows, so the worker has to end the
        // child on its own.
        worker.curl_program = script(QStringLiteral("hang"), "exec sleep 60");
        worker.probe_urls = {"u"};
        const Result r = run_worker(worker);
        QVERIFY(r.ran);
        QVERIFY(!r.tun_ok);
        QVERIFY2(r.detail.startsWith(QStringLiteral("u: TimeoutExpired: ")), qPrintable(r.detail));
    }

    void cancelEndsARunningCurlAndEmitsNothing()
    {
        TunConnectivityWorker worker({}, 0, false);
        const QString marker = _dir.filePath(QStringLiteral("started"));
        worker.curl_program = script(QStringLiteral("slow"), "touch '" + marker.toLocal8Bit() + "'; exec sleep 60");
        // With a second URL, a cancel that ended only the current child would go on to "v" and
        // sleep again, missing the 4 s below.
        worker.probe_urls = {"u", "v"};
        QSignalSpy spy(&worker, &TunConnectivityWorker::result_ready);
        QSignalSpy finished(&worker, &QThread::finished);
        worker.start();
        // The script creates the marker before it sleeps, so from here on a child is known to be
        // running.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
        worker.cancel();
        // Well inside the 6 s curl wait: the child was ended, not waited out.
        QVERIFY(finished.wait(4000));
        QCOMPARE(spy.count(), 0);

        // Cancelled before it starts: no child, no result.
        TunConnectivityWorker early({}, 0, true);
        early.curl_program = script(QStringLiteral("never"), "touch '" + marker.toLocal8Bit() + ".2'; printf 200");
        early.probe_urls = {"u"};
        // The cancel has to survive the later start; a worker that cleared it on starting would
        // run the script and create the ".2" file.
        early.cancel();
        QSignalSpy early_spy(&early, &TunConnectivityWorker::result_ready);
        QSignalSpy early_finished(&early, &QThread::finished);
        early.start();
        QVERIFY(early_finished.wait(5000));
        QCOMPARE(early_spy.count(), 0);
        QVERIFY(!QFile::exists(marker + QStringLiteral(".2")));
        early.cancel();  // after the end: harmless
    }

    // A cancel that comes while the probe still holds its child's lock (just
    // after starting curl) ends the child all the same, not after 6 s.
    void cancelWhileTheChildIsBeingStartedEndsIt()
    {
        TunConnectivityWorker worker({}, 0, false);
        worker.curl_program = script(QStringLiteral("slow2"), "exec sleep 60");
        worker.probe_urls = {"u"};
        // The join holds the hook until cancel has returned. A cancel that waited for the child's
        // lock would deadlock here: the hook waits for the thread, and the thread for the lock.
        worker.after_child_started = [&worker] {
            std::thread other([&worker] { worker.cancel(); });
            other.join();
        };
        QSignalSpy spy(&worker, &TunConnectivityWorker::result_ready);
        QSignalSpy finished(&worker, &QThread::finished);
        worker.start();
        QVERIFY(finished.wait(4000));
        QCOMPARE(spy.count(), 0);
    }

    // The periodic check compares with sockets pinned to each adapter.
    void periodicFailureRunsThePinnedComparison()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        const std::string closed = std::to_string(closed_port());
        const std::string failing_curl = script(QStringLiteral("fail"), "printf 000; exit 7");

        // One adapter reaches the second endpoint.
        TunConnectivityWorker worker({loopback_nic("lo")}, 0, false);
        worker.curl_program = failing_curl;
        worker.probe_urls = {"u"};
        // The closed port is tried first, so success needs the worker to move on to the next
        // endpoint.
        worker.physical_endpoints = {{"127.0.0.1", std::stoi(closed)}, {"127.0.0.1", listener.serverPort()}};
        Result r = run_worker(worker);
        QVERIFY(r.ran);
        QVERIFY(!r.tun_ok);
        QVERIFY(r.physical_ok);
        // The two blanks after 000 are the one before curl's error text, which is empty here, and
        // the one that opens the separator.
        QCOMPARE(r.detail, QStringLiteral("u: rc=7 http=000  || comparison: physical lo -> 127.0.0.1:%1")
                               .arg(listener.serverPort()));

        // Three adapters failing every endpoint: the last six entries remain.
        TunConnectivityWorker all_fail({loopback_nic("a"), loopback_nic("b"), loopback_nic("c")}, 0, false);
        all_fail.curl_program = failing_curl;
        all_fail.probe_urls = {"u"};
        // Three adapters times three endpoints make nine failures. Keeping the last six drops
        // those of "a", so the list runs from "b" to "c".
        all_fail.physical_endpoints = {{"127.0.0.1", std::stoi(closed)}, {"127.0.0.1", std::stoi(closed)},
                                       {"127.0.0.1", std::stoi(closed)}};
        r = run_worker(all_fail);
        QVERIFY(!r.physical_ok);
        const QString comparison = r.detail.section(QStringLiteral(" || comparison: "), 1);
        const QStringList entries = comparison.split(QStringLiteral("; "));
        QCOMPARE(entries.size(), 6);
        QCOMPARE(entries.first(), QStringLiteral("b/127.0.0.1: connection_refused"));
        QCOMPARE(entries.last(), QStringLiteral("c/127.0.0.1: connection_refused"));

        // No adapter at all.
        TunConnectivityWorker none({}, 0, false);
        none.curl_program = failing_curl;
        none.probe_urls = {"u"};
        r = run_worker(none);
        QVERIFY(r.detail.endsWith(QStringLiteral(" || comparison: no physical adapter")));
    }
};

// Runs the slots with a QCoreApplication and no GUI. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TunConnectivityWorkerTest)
#include "tun_connectivity_worker_qtest.moc"
