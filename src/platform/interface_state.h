#pragma once

#include <optional>

namespace brinova::platform {

// Whether the interface with index `if_index` can carry traffic right now:
// switched on and operationally up (carrier present). The question is asked
// through `socket_fd`, any open socket of the caller's network namespace.
// Nothing when the index is unknown or the system does not answer.
std::optional<bool> interface_running(int socket_fd, unsigned if_index);

}  // namespace brinova::platform
