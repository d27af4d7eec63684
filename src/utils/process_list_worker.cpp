#include "utils/process_list_worker.h"

#include "platform/process_table.h"
#include "utils/routing_backup.h"

#include <QSet>

#include <algorithm>

namespace brinova {

namespace {

// Trims white space, then double quotes, at both ends.
QString trimmed_field(const QString& field)
{
    QString s = field.trimmed();
    qsizetype b = 0, e = s.size();
    while (b < e && s[b] == u'"')
        ++b;
    while (e > b && s[e - 1] == u'"')
        --e;
    return s.mid(b, e - b);
}

}  // namespace

QStringList _filter_process_names(const QStringList& names)
{
    QSet<QString> set;
    for (const QString& raw : names) {
        const QString name = trimmed_field(raw);
        if (name.isEmpty())
            continue;
        // A name no rule could carry is never offered.
        if (!process_name_allowed(name))
            continue;
        set.insert(name);
    }
    QStringList out(set.begin(), set.end());
    std::sort(out.begin(), out.end(), [](const QString& a, const QString& b) {
        const int c = a.toLower().compare(b.toLower());
        return c != 0 ? c < 0 : a < b;
    });
    return out;
}

void ProcessListWorker::run()
{
    // The process table is read directly: no tool to start, nothing to time out.
    std::string error;
    const auto entries = platform::list_processes(&error);
    if (!entries) {
        emit failed(QString::fromStdString(error.empty() ? std::string("process list failed") : error));
        return;
    }
    QStringList names;
    for (const auto& e : *entries)
        names << QString::fromStdString(e.image_name);
    emit result_ready(_filter_process_names(names));
}

}  // namespace brinova
