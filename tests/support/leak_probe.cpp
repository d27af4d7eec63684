/*
 * Takes readings of the calling process from /proc/self and from the socket calls, so a test can
 * compare the numbers before and after the code it checks. No reading is remembered between calls,
 * so the caller keeps its own baseline. The descriptor functions walk /proc/self/fd, the thread
 * functions scan status files for one labelled line. Two helpers steady such readings: one gets
 * Qt's first-thread setup over with, the other polls until a condition holds.
 */
#include "support/leak_probe.h"

#include <QThread>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace brinova::test {

// The walk holds a descriptor on the directory while it counts, and that one is counted too; it
// cancels out when two readings are compared.
int open_fd_count()
{
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

std::vector<int> open_fds()
{
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return fds;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and ".." and the descriptor of this very walk, which is closed before the list
        // is returned.
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
            fds.push_back(std::atoi(entry->d_name));
    }
    ::closedir(dir);
    return fds;
}

int socket_port(int fd, bool peer)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // An unconnected socket asked for its peer fails in the call, and an IPv6 one is turned away
    // by its family.
    return rc == 0 && addr.sin_family == AF_INET ? ntohs(addr.sin_port) : -1;
}

std::string open_fd_list()
{
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // With an error code, a descriptor that has closed since it was listed gives an empty
        // target instead of an exception.
        std::error_code ec;
        out += entry.path().filename().string() + "->" + std::filesystem::read_symlink(entry.path(), ec).string() + " ";
    }
    return out;
}

// ThreadSanitizer runs a background thread of its own for the whole process.
#if defined(__SANITIZE_THREAD__)
constexpr int SANITIZER_THREADS = 1;
#else
constexpr int SANITIZER_THREADS = 0;
#endif

int thread_count()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // For "Threads:\t12", substr(8) leaves the tab and 12, and stoi skips the tab.
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8)) - SANITIZER_THREADS;
    return -1;
}

std::size_t open_udp_socket_count()
{
    std::set<std::string> udp_inodes;
    std::ifstream table("/proc/self/net/udp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        // Each read overwrites `field`, so after ten it holds the tenth column.
        for (int i = 0; i < 10 && fields >> field; ++i) {
        }
        udp_inodes.insert(field);  // the tenth column is the inode
    }
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // "socket:[12345]" is 14 characters long, so substr(8, 5) cuts out 12345.
        if (!ec && target.rfind("socket:[", 0) == 0 && udp_inodes.count(target.substr(8, target.size() - 9)) != 0)
            ++n;
    }
    return n;
}

void settle_qt_threads()
{
    QThread* thread = QThread::create([] {});
    thread->start();
    // A QThread must have finished before it is deleted.
    thread->wait();
    delete thread;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so even a zero limit tries it once.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

long thread_sleep_count(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    // Matching at the line's start keeps the "nonvoluntary_ctxt_switches:" line out.
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

}  // namespace brinova::test
