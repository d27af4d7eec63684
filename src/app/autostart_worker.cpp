#include "app/autostart_worker.h"

namespace brinova {

void AutostartWorker::query()
{
    bool enabled = false;
    try {
        enabled = _service.is_enabled();
    } catch (...) {
        enabled = false;
    }
    emit known(enabled);
}

void AutostartWorker::change(bool enabled)
{
    bool done = false;
    try {
        done = _service.set_enabled(enabled);
    } catch (...) {
        // A backend that throws has changed nothing we can rely on.
        done = false;
    }
    emit changed(enabled, done);
}

}  // namespace brinova
