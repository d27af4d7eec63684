#pragma once

#include "utils/engine_notice.h"

#include <QString>

#include <exception>

namespace brinova {

// A failure as the user reads it: in the interface language, saying what went
// wrong and what to do about it. Technical details (an operating-system error,
// a parser's words, an exit code) are left out; the caller logs them.

// An engine's error: a listen failure names the ports, a missing sing-box its path.
QString engine_error_text(const EngineNotice& notice);

// Why a routing-rules backup could not be imported: a file that cannot be
// read, is not text or not JSON, or content the backup check refuses.
QString routing_import_error_text(const std::exception& error);

// The reason shown when an update check or download fails: the update steps'
// own texts in the interface language; a system failure of the connection, or
// anything unknown, as a plain advice.
QString update_error_text(const QString& raw);

}  // namespace brinova
