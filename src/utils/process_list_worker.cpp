#include "utils/process_list_worker.h"

#include "platform/process_table.h"
#include "utils/routing_backup.h"
#include "utils/text_decode.h"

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

// The first field of every CSV record (quotes, doubled quotes, CR LF or LF);
// an empty record gives no field.
QStringList first_fields(const QString& text)
{
    QStringList out;
    QString field;
    bool in_quotes = false;
    bool first_done = false;
    bool record_empty = true;
    const auto end_record = [&] {
        if (!record_empty && !first_done)
            out << field;
        field.clear();
        first_done = false;
        record_empty = true;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (in_quotes) {
            if (c == u'"') {
                if (i + 1 < text.size() && text[i + 1] == u'"') {
                    if (!first_done)
                        field += u'"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else if (!first_done) {
                field += c;
            }
            continue;
        }
        if (c == u'"') {
            in_quotes = true;
            record_empty = false;
        } else if (c == u',') {
            record_empty = false;
            if (!first_done) {
                out << field;
                first_done = true;
            }
        } else if (c == u'\n' || c == u'\r') {
            end_record();
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        } else {
            record_empty = false;
            if (!first_done)
                field += c;
        }
    }
    end_record();
    return out;
}

}  // namespace

QString _decode_process_output(const QByteArray& raw)
{
    return QString::fromStdString(decode_process_output(std::string_view(raw.constData(), static_cast<size_t>(raw.size()))));
}

QStringList _filter_process_names(const QStringList& names, bool require_exe)
{
    QSet<QString> set;
    for (const QString& raw : names) {
        const QString name = trimmed_field(raw);
        if (name.isEmpty())
            continue;
        if (require_exe && !name.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive))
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

QStringList _parse_tasklist_csv(const QString& text)
{
    return _filter_process_names(first_fields(text), true);
}

void ProcessListWorker::run()
{
    // Here the process table is read directly (no tool to start, nothing to
    // time out); executables carry no ".exe", so that filter does not apply.
    std::string error;
    const auto entries = platform::list_processes(&error);
    if (!entries) {
        emit failed(QString::fromStdString(error.empty() ? std::string("process list failed") : error));
        return;
    }
    QStringList names;
    for (const auto& e : *entries)
        names << QString::fromStdString(e.image_name);
    emit result_ready(_filter_process_names(names, false));
}

}  // namespace brinova
