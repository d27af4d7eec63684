#pragma once

#include "utils/json_writer.h"

#include <stdexcept>
#include <string>

namespace brinova {

inline constexpr const char* ROUTING_BACKUP_FORMAT = "brinova-routing-rules";
inline constexpr int ROUTING_BACKUP_VERSION = 1;

// Thrown with one of the fixed English messages when a backup is refused.
class RoutingBackupError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Checks a parsed routing-rules backup (the export's object, a bare list of
// rules, or a configuration file with `routing_rules`) and returns the rules
// as [{"process_name": [name], "outbound": tag}, ...], one name each, first rule
// per program (case-folded) winning. All or nothing: the first fault throws.
ordered_json parse_routing_rules_backup(const ordered_json& payload);

}  // namespace brinova
