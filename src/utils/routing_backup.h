#pragma once

#include "utils/json_writer.h"

#include <QString>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace brinova {

inline constexpr const char* ROUTING_BACKUP_FORMAT = "brinova-routing-rules";
inline constexpr int ROUTING_BACKUP_VERSION = 1;

// The most routing rules the program keeps: the configuration, an import and
// the routing page all stop here, so whatever is saved loads again.
inline constexpr std::size_t MAX_ROUTING_RULES = 10'000;

// Thrown with one of the fixed English messages when a backup is refused; the
// kind and the rule's 1-based position (0: none) let the interface word it.
class RoutingBackupError : public std::invalid_argument {
public:
    enum class Kind { format, version, not_a_list, invalid_rule, missing_name, invalid_outbound, invalid_name, too_many };
    RoutingBackupError(Kind kind, const std::string& message, size_t index = 0)
        : std::invalid_argument(message), kind(kind), index(index)
    {
    }
    Kind kind;
    size_t index;
};

// Thrown when a backup holds more than MAX_ROUTING_RULES rules.
class RoutingRulesLimitError : public RoutingBackupError {
public:
    RoutingRulesLimitError();
};

// Checks a parsed routing-rules backup (the export's object, a bare list of
// rules, or a configuration file with `routing_rules`) and returns the rules
// as [{"process_name": [name], "outbound": tag}, ...], one name each, first rule
// per program (case-folded) winning. All or nothing: the first fault throws,
// and so does a rule past MAX_ROUTING_RULES (RoutingRulesLimitError). A name
// must be JSON text: a number or any other value is refused.
ordered_json parse_routing_rules_backup(const ordered_json& payload);

// Whether a JSON value reads as false (null, false, 0, "", [] or {}).
bool is_falsy(const ordered_json& v);

// A rule's process name as it is kept: white space removed at both ends.
QString trimmed_process_name(const QString& name);

// Whether a rule may carry `name` once trimmed: not empty, at most 260
// characters, none of "/", "\\", ":" or NUL. The routing page and the backup
// import both ask this, so every rule the page keeps can be imported again.
bool process_name_allowed(const QString& name);

// The text with which a name at 1-based position `n` is refused.
std::string invalid_process_name_message(size_t n);

// The key that identifies a rule: the trimmed name, case-folded ("Game.EXE"
// and " game.exe" are one program); empty for an empty or blank name.
QString process_name_key(const QString& name);

}  // namespace brinova
