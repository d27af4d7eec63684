/*
 * Ignores SIGPIPE for the whole process, so writing to a closed pipe or socket fails with EPIPE
 * instead of ending it.
 */
#include "platform/sigpipe.h"

#include <csignal>

namespace brinova::platform {

void ignore_sigpipe()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace brinova::platform
