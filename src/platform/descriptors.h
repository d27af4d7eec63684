#pragma once

namespace brinova::platform {

// Marks a descriptor close-on-exec, so no program we start inherits it. For
// descriptors that a library opens without the flag (Asio's sockets).
void set_close_on_exec(int fd);

// A close-on-exec duplicate of `fd` (the same open socket or file); -1 on failure.
int duplicate_descriptor(int fd);

// Closes a descriptor this program owns outside any library object.
void close_descriptor(int fd);

}  // namespace brinova::platform
