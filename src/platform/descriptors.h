#pragma once

namespace brinova::platform {

// Marks a descriptor close-on-exec, so no program we start inherits it. For
// descriptors that a library opens without the flag (Asio's sockets).
void set_close_on_exec(int fd);

}  // namespace brinova::platform
