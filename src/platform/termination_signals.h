#pragma once

namespace brinova::platform {

// Turns the termination requests of the desktop session (SIGTERM at logout,
// SIGINT, SIGHUP) into a readable descriptor, so the GUI loop can run its
// ordered shutdown instead of dying with the system proxy still set. Each
// request writes one byte. Returns the descriptor to watch, or -1 when it
// cannot be set up. Installed once; later calls return the same descriptor.
int termination_signal_fd();

// Reads the pending bytes of termination_signal_fd(); returns how many requests
// arrived.
int drain_termination_signals();

}  // namespace brinova::platform
