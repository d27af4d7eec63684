/*
 * Turns SIGTERM, SIGINT and SIGHUP into bytes on a pipe that an event loop can watch. The first
 * termination_signal_fd call makes the pipe and installs the handlers; before it,
 * drain_termination_signals returns 0.
 */
#include "platform/termination_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>

namespace brinova::platform {

namespace {

int g_pipe[2] = {-1, -1};

void on_termination(int)
{
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = 1;
    // Async-signal-safe; a full pipe already holds a pending request.
    [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

int install()
{
    // Non-blocking at both ends: the handler must not wait on a full pipe, and the drain loop ends
    // when an empty one gives EAGAIN.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    struct sigaction action {};
    action.sa_handler = on_termination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
    return g_pipe[0];
}

}  // namespace

int termination_signal_fd()
{
    static const int fd = install();
    return fd;
}

int drain_termination_signals()
{
    if (g_pipe[0] < 0)
        return 0;
    int count = 0;
    char buffer[64];
    for (;;) {
        const auto n = ::read(g_pipe[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        count += int(n);
    }
    return count;
}

}  // namespace brinova::platform
