#pragma once

#include "utils/engine_notice.h"

#include <QString>

#include <exception>

namespace brinova {

// A failure as the user reads it: the program's own message for it first,
// unchanged (an engine's text, a backup check's message, an update step's
// reason), then on a line of its own what to do about it, in the interface
// language.
QString with_advice(const QString& message, const QString& advice);

// What to do about an engine's error: a busy port names the ports, a missing
// sing-box its path.
QString engine_error_advice(const EngineNotice& notice);

// An engine's error as shown: its text in the interface language, then the advice.
QString engine_error_text(const EngineNotice& notice);

// What to do about a routing-rules backup that could not be imported: a file
// that cannot be read, is not text or not JSON, or content the check refuses.
QString routing_import_advice(const std::exception& error);

// "Failed to import split rules: " with the error's message, then the advice.
QString routing_import_error_text(const std::exception& error);

// What to do when an update check or download fails, from the update step's
// reason; empty for the unknown-error text, which already says it.
QString update_advice(const QString& reason);

// The update failure `key` ("about_update_check_failed", ...) with the reason
// unchanged, then the advice.
QString update_error_text(const QString& key, const QString& reason);

}  // namespace brinova
