#pragma once

#include "utils/shared_types.h"

#include <QThread>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brinova {

// Asks, once and off the GUI thread, whether another program's tunnel holds the
// IPv4 default route. It has no signals: the window polls `isFinished()` and then
// reads `foreign_tun()`.
class TunPreflightWorker : public QThread {
    Q_OBJECT
public:
    // `query` answers in place of the system's routes (tests); empty: the system's.
    using Query = std::function<std::string()>;
    TunPreflightWorker(int generation, std::vector<SelectedNic> selected_nics, QObject* parent = nullptr,
                       Query query = {});

    int generation() const { return _generation; }
    const std::vector<SelectedNic>& selected_nics() const { return _selected_nics; }
    // The tunnel's interface name, "" when none was found (or the check was cancelled).
    std::string foreign_tun() const;
    void cancel() { _cancelled = true; }

protected:
    void run() override;

private:
    const int _generation;
    const std::vector<SelectedNic> _selected_nics;
    const Query _query;
    std::atomic<bool> _cancelled{false};
    mutable std::mutex _mutex;
    std::string _foreign_tun;
};

}  // namespace brinova
