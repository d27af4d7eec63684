/*
 * Saves routing rules to a backup file and loads them again. For an export, routing_backup_text
 * builds the document and write_routing_backup hands it to the platform writer; for an import,
 * read_routing_backup does a bounded read, checks the encoding, parses the JSON and leaves the
 * content to parse_routing_rules_backup. write_routing_backup uses its path as given, so a name
 * from the save dialog has to go through routing_backup_target first.
 */
#include "utils/routing_backup_file.h"

#include "platform/atomic_file.h"
#include "platform/desktop_user_files.h"
#include "utils/json_reader.h"
#include "utils/routing_backup.h"
#include "utils/text_decode.h"

#include <filesystem>

namespace brinova {

namespace fs = std::filesystem;

QString routing_backup_target(const QString& chosen)
{
    // lastIndexOf gives -1 when there is no slash, so the name then starts at 0.
    const int name_start = static_cast<int>(chosen.lastIndexOf(QLatin1Char('/'))) + 1;
    int first_visible = name_start;
    while (first_visible < chosen.size() && chosen.at(first_visible) == QLatin1Char('.'))
        ++first_visible;
    const int dot = static_cast<int>(chosen.lastIndexOf(QLatin1Char('.')));
    // The dot is searched for in the whole path, so one in a folder name or at the start of the
    // file name lies before first_visible and is no extension. "/a.b/rules" has its last dot at 2
    // and its name at 5, and becomes "/a.b/rules.json"; ".rules" becomes ".rules.json".
    if (dot <= first_visible)
        return chosen + QStringLiteral(".json");
    if (chosen.mid(dot).compare(QStringLiteral(".json"), Qt::CaseInsensitive) == 0)
        return chosen;
    return chosen.left(dot) + QStringLiteral(".json");
}

QString iso_local_timestamp(const QDateTime& when)
{
    const QDateTime local = when.toLocalTime();
    const int offset = local.offsetFromUtc();
    // The sign is taken off before dividing, so hours and minutes both come out positive: an
    // offset of -12600 seconds gives 3 and 30, written "-03:30".
    const int magnitude = offset < 0 ? -offset : offset;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2").arg(magnitude / 3600, 2, 10, QLatin1Char('0')).arg(magnitude % 3600 / 60, 2, 10, QLatin1Char('0'));
}

std::string routing_backup_text(const ordered_json& rules, const QDateTime& exported_at)
{
    ordered_json doc = ordered_json::object();
    doc["format"] = ROUTING_BACKUP_FORMAT;
    doc["version"] = ROUTING_BACKUP_VERSION;
    doc["exported_at"] = iso_local_timestamp(exported_at).toStdString();
    // Anything but a list is written as an empty list, because the import refuses a document whose
    // rules are not a list.
    doc["rules"] = rules.is_array() ? rules : ordered_json::array();
    JsonStyle style;
    style.indent = 2;
    style.ensure_ascii = false;
    style.crlf = true;
    style.final_newline = true;
    return dump_json(doc, style);
}

bool write_routing_backup(const QString& path, const ordered_json& rules, const QDateTime& exported_at, QString* error)
{
    std::string why;
    // The user's own file, written as them when root acts for them.
    if (platform::write_desktop_user_file(fs::path(path.toStdString()), routing_backup_text(rules, exported_at), &why))
        return true;
    if (error)
        *error = QString::fromStdString(why);
    return false;
}

ordered_json read_routing_backup(const QString& path)
{
    using ReadKind = RoutingBackupReadError::Kind;
    // Bounded while reading: a FIFO or device would block the interface thread,
    // and a file of /proc reports no size and reads without end.
    std::string why;
    platform::ReadRefusal refusal = platform::ReadRefusal::none;
    const auto data = platform::read_regular_file(fs::path(path.toStdString()), ROUTING_BACKUP_MAX_BYTES, &why, &refusal);
    // The specific refusals are tested before the missing data, otherwise they would be reported
    // as merely unreadable.
    if (refusal == platform::ReadRefusal::not_regular)
        throw RoutingBackupReadError(ReadKind::not_a_file, "not a regular file");
    if (refusal == platform::ReadRefusal::too_large)
        throw RoutingBackupReadError(ReadKind::too_large, "the file is too large for a rules backup");
    if (!data)
        throw RoutingBackupReadError(ReadKind::unreadable,
                                     "cannot read the file: " + (why.empty() ? std::string("unknown error") : why));
    std::string_view text(*data);
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    if (!is_valid_utf8(text))
        throw RoutingBackupReadError(ReadKind::not_utf8, "the file is not valid UTF-8 text");

    ordered_json payload;
    try {
        payload = parse_json_bounded(text);
    } catch (const ordered_json::exception& e) {
        throw RoutingBackupReadError(ReadKind::not_json, std::string("the file is not valid JSON: ") + e.what());
    }
    // Called outside the try block, so a RoutingBackupError about the content reaches the caller
    // unchanged.
    return parse_routing_rules_backup(payload);
}

}  // namespace brinova
