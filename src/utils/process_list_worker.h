#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

namespace brinova {

// The distinct names that a routing rule may carry (process_name_allowed),
// trimmed of blanks and quotes, sorted without regard to case (names that
// differ only in case are both kept, in code order).
QStringList _filter_process_names(const QStringList& names);

// Lists the running programs' executable names for the routing page's picker,
// on a short-lived thread. Emits exactly one of the two signals per run.
class ProcessListWorker : public QThread {
    Q_OBJECT
public:
    using QThread::QThread;

signals:
    void result_ready(const QStringList& names);
    void failed(const QString& text);

protected:
    void run() override;
};

}  // namespace brinova
