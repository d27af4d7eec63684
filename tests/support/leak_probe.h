#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace brinova::test {

// What a test can see of the process's resources, to check that an engine
// leaves nothing behind.
int open_fd_count();
std::string open_fd_list();  // "fd->target " pairs, for failure messages
std::vector<int> open_fds();  // the descriptors themselves
// The local (or, with `peer`, the remote) port of an IPv4 socket; -1 for
// anything else.
int socket_port(int fd, bool peer);
int thread_count();
// UDP sockets this process holds: descriptors whose socket is listed in
// /proc/self/net/udp.
std::size_t open_udp_socket_count();

// Times thread `tid` of this process has gone to sleep so far (its voluntary
// context switches): each wake-up from a wait is one, also when what woke it
// was gone by the time it looked. -1 when there is no such thread.
long thread_sleep_count(pid_t tid);

// Runs one empty QThread to its end: Qt keeps a process-wide descriptor once
// its first thread has run, which is not a leak of the code under test.
void settle_qt_threads();

// Polls `cond` every 2 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace brinova::test
