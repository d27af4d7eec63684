#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QThread>

namespace brinova {

// Decodes a tool's output: strict UTF-8, else the locale's code page, else GBK;
// if none fits, UTF-8 with U+FFFD for every invalid sequence. Never fails.
QString _decode_process_output(const QByteArray& raw);

// The distinct executable names of `tasklist /NH /FO CSV` output, sorted without
// regard to case: the first field of each record, trimmed of blanks and quotes,
// ending in ".exe", that a routing rule may carry (process_name_allowed).
QStringList _parse_tasklist_csv(const QString& text);

// The same filtering and sorting over plain names; `require_exe` keeps only
// names ending in ".exe" (Windows image names).
QStringList _filter_process_names(const QStringList& names, bool require_exe);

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
