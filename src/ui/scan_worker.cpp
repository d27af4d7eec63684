/*
 * Runs one adapter scan per thread start and hands the outcome to scan_finished. The run takes its
 * scanner from a mutex-guarded slot shared by the process, falls back to the system scan when that
 * is empty, and turns a std::exception into a failed result with no adapters.
 */
#include "ui/scan_worker.h"

#include "app/window_text.h"

#include <cstdio>
#include <exception>
#include <mutex>

namespace brinova {

namespace {

// Function-local, so an override made while static objects are built is safe.
struct ScannerSlot {
    std::mutex lock;
    ScanWorker::Scanner scanner;
};

ScannerSlot& scanner_slot()
{
    static ScannerSlot slot;
    return slot;
}

ScanWorker::Scanner current_scanner()
{
    ScannerSlot& slot = scanner_slot();
    // Only the copy is made under the lock, so a long scan never blocks override_scanner; a new
    // override counts from the next run.
    std::lock_guard lock(slot.lock);
    return slot.scanner;
}

}  // namespace

ScanWorker::ScanWorker(QObject* parent) : QThread(parent)
{
    qRegisterMetaType<std::vector<AdapterInfo>>();
}

void ScanWorker::override_scanner(Scanner scanner)
{
    ScannerSlot& slot = scanner_slot();
    std::lock_guard lock(slot.lock);
    slot.scanner = std::move(scanner);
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
