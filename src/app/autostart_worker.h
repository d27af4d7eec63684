#pragma once

#include <QObject>

#include <functional>
#include <utility>

namespace brinova {

// Where start at logon is read and changed. Both calls may throw; a throw counts
// as a refusal. Empty members mean the program's own service.
struct AutostartService {
    std::function<bool()> is_enabled;
    std::function<bool(bool)> set_enabled;
};

// Runs the service's calls on the thread it lives on (they may start a child
// process and wait for it), one at a time in the order asked; each answer is a
// signal, which the asker receives queued.
class AutostartWorker : public QObject {
    Q_OBJECT
public:
    explicit AutostartWorker(AutostartService service)
        : _service(std::move(service))
    {
    }

    void query();
    void change(bool enabled);

signals:
    // Whether the program starts at logon (false when the system cannot tell).
    void known(bool enabled);
    // `done`: the system made the change.
    void changed(bool enabled, bool done);

private:
    AutostartService _service;
};

}  // namespace brinova
