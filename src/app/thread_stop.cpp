/*
 * Ends worker threads one after another, with a time limit for each.
 */
#include "app/thread_stop.h"

#include <QDeadlineTimer>
#include <QThread>

namespace brinova {

void stop_threads(const QList<QThread*>& threads, int wait_ms)
{
    for (QThread* thread : threads) {
        if (!thread->isRunning())
            continue;
        thread->requestInterruption();
        thread->quit();
        // The waits add up: three stuck threads at 1000 ms hold the caller about three seconds.
        if (thread->wait(QDeadlineTimer(wait_ms)))
            continue;
        thread->setParent(nullptr);
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    }
}

}  // namespace brinova
