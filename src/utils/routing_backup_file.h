#pragma once

#include "utils/json_writer.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace brinova {

// Larger files are refused unread: a real rule list is a few kilobytes, and
// the import reads on the interface thread.
inline constexpr std::uintmax_t ROUTING_BACKUP_MAX_BYTES = 4 * 1024 * 1024;

// The file an export writes for the name the save dialog returned: the final
// extension (after the last dot of the file name, leading dots aside) becomes
// ".json" unless it already is one in any case; a name without one gets ".json".
QString routing_backup_target(const QString& chosen);

// Local time as YYYY-MM-DDTHH:MM:SS+HH:MM (a minus sign west of UTC, "+00:00" at UTC).
QString iso_local_timestamp(const QDateTime& when);

// The backup document: format tag, version, export time and the rules in the
// order given, as UTF-8 with two-space indentation and CR LF line ends.
std::string routing_backup_text(const ordered_json& rules, const QDateTime& exported_at);

// Writes the backup to `path` through a temporary sibling; run as root for the
// desktop's user, as that user, so the file is theirs. False with `error` set
// when the file cannot be written; the target then stays as it was.
bool write_routing_backup(const QString& path, const ordered_json& rules, const QDateTime& exported_at,
                          QString* error = nullptr);

// A backup file that cannot be used: its kind, and the technical detail (for the log).
class RoutingBackupReadError : public std::runtime_error {
public:
    enum class Kind { unreadable, not_a_file, too_large, not_utf8, not_json };
    RoutingBackupReadError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// Reads a backup file (a leading UTF-8 byte-order mark is skipped) and returns
// the rules it holds, checked by parse_routing_rules_backup. Throws
// RoutingBackupReadError for a file that cannot be read, is not UTF-8 or not
// JSON, and the parser's RoutingBackupError for content it refuses.
ordered_json read_routing_backup(const QString& path);

}  // namespace brinova
