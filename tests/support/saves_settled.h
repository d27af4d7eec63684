#pragma once

#include "app/settings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace brinova::test {

// Runs the event loop until what `settings` was given is in config.json (the
// store writes on a thread of its own); false when that takes over `ms`.
inline bool saves_settled(const Settings& settings, int ms = 5000)
{
    const QDeadlineTimer deadline(ms);
    while (settings.saves_pending()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace brinova::test
