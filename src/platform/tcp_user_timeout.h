#pragma once

#include <chrono>
#include <system_error>

namespace brinova::platform {

// Ends a connected TCP socket's connection with a time-out error once data it
// sent (its end-of-stream included) has gone unacknowledged for `limit`: a
// peer behind a pulled cable would otherwise hold it for many minutes. Gives
// the system's error when the option cannot be set.
std::error_code set_unacknowledged_send_limit(int fd, std::chrono::milliseconds limit);

}  // namespace brinova::platform
