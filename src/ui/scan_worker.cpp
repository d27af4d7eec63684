#include "ui/scan_worker.h"

#include "ui/main_window.h"

#include <cstdio>
#include <exception>
#include <mutex>

namespace brinova {

namespace {

std::mutex g_scanner_lock;
ScanWorker::Scanner g_scanner;

ScanWorker::Scanner current_scanner()
{
    std::lock_guard lock(g_scanner_lock);
    return g_scanner;
}

}  // namespace

ScanWorker::ScanWorker(QObject* parent) : QThread(parent)
{
    qRegisterMetaType<std::vector<AdapterInfo>>();
}

void ScanWorker::override_scanner(Scanner scanner)
{
    std::lock_guard lock(g_scanner_lock);
    g_scanner = std::move(scanner);
}

void ScanWorker::run()
{
    try {
        const Scanner scanner = current_scanner();
        AdapterScanResult result = scanner ? scanner() : scan_network_adapters();
        emit scan_finished(result.success, std::move(result.adapters), QString::fromStdString(result.message));
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        const QString line = mw_tr(QStringLiteral("log_scan_thread_error"), {{QStringLiteral("error"), text}});
        std::fprintf(stdout, "%s\n", line.toUtf8().constData());
        std::fflush(stdout);
        emit scan_finished(false, {}, text);
    }
}

}  // namespace brinova
