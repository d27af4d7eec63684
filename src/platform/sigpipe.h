#pragma once

namespace brinova::platform {

// Makes a write to a socket or pipe whose peer has gone away fail with EPIPE
// instead of ending the process. Called once at the top of every program.
void ignore_sigpipe();

}  // namespace brinova::platform
