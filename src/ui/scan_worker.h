#pragma once

#include "utils/network_utils.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <functional>
#include <vector>

namespace brinova {

// The adapter-scan thread: each start runs one scan and reports it through
// scan_finished, a queued signal to the window. It touches no window state.
class ScanWorker : public QThread {
    Q_OBJECT
public:
    using Scanner = std::function<AdapterScanResult()>;

    explicit ScanWorker(QObject* parent = nullptr);

    // Replaces the scan of every worker in the process (tests hand in their
    // own adapter lists); an empty function restores the system scan.
    static void override_scanner(Scanner scanner);

signals:
    void scan_finished(bool success, std::vector<brinova::AdapterInfo> adapters, const QString& error_msg);

protected:
    void run() override;
};

}  // namespace brinova

Q_DECLARE_METATYPE(std::vector<brinova::AdapterInfo>)
