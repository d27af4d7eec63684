#pragma once

#include <QList>

class QThread;

namespace brinova {

// Asks each running thread in `threads` to end and waits up to `wait_ms` for
// each. One still running is let go: unparented, it frees itself once it
// finishes, since destroying a running QThread ends the process.
void stop_threads(const QList<QThread*>& threads, int wait_ms);

}  // namespace brinova
