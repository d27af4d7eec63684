#include "platform/shared_wait.h"

#include <dirent.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace brinova::platform {
namespace {

// What an exclusive registration may ask for (EPOLLPRI may not be among it).
constexpr std::uint32_t EXCLUSIVE_EVENTS = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;

bool is_readiness_set(int fd)
{
    char path[64];
    char target[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return std::strcmp(target, "anon_inode:[eventpoll]") == 0;
}

struct Registration {
    std::uint32_t events = 0;
    std::uint64_t tag = 0;
};

std::optional<std::uint64_t> parse_hex(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// How readiness set `set` holds `descriptor`, if it does. The set's
// description in /proc lists each registration as
// "tfd: <fd> events: <hex> data: <hex> ...".
std::optional<Registration> registration_in(int set, int descriptor)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(set));
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string key, events_key, events, data_key, data;
        int fd = -1;
        if (!(fields >> key) || key != "tfd:")
            continue;
        if (!(fields >> fd >> events_key >> events >> data_key >> data) || fd != descriptor
            || events_key != "events:" || data_key != "data:")
            continue;
        const auto mask = parse_hex(events);
        const auto tag = parse_hex(data);
        if (!mask || !tag)
            return std::nullopt;
        return Registration{static_cast<std::uint32_t>(*mask), *tag};
    }
    return std::nullopt;
}

bool add_exclusive(const SharedWait& wait)
{
    epoll_event event{};
    event.events = EXCLUSIVE_EVENTS;
    event.data.u64 = wait.tag;
    return ::epoll_ctl(wait.readiness_set, EPOLL_CTL_ADD, wait.descriptor, &event) == 0;
}

}  // namespace

std::optional<SharedWait> make_wait_exclusive(int descriptor)
{
    if (descriptor < 0)
        return std::nullopt;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr)
        return std::nullopt;
    std::optional<SharedWait> found;
    std::uint32_t events = 0;
    int sets_holding_it = 0;
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds) || !is_readiness_set(static_cast<int>(fd)))
            continue;
        if (const auto held = registration_in(static_cast<int>(fd), descriptor)) {
            ++sets_holding_it;
            found = SharedWait{static_cast<int>(fd), descriptor, held->tag};
            events = held->events;
        }
    }
    ::closedir(fds);
    // A registration in several sets would make the one chosen a guess.
    if (sets_holding_it != 1)
        return std::nullopt;
    // The kernel takes the exclusive flag only when a registration is added.
    epoll_event none{};
    if (::epoll_ctl(found->readiness_set, EPOLL_CTL_DEL, descriptor, &none) != 0)
        return std::nullopt;
    if (!add_exclusive(*found)) {
        // Put the loop's own registration back as the loop made it.
        epoll_event event{};
        event.events = events;
        event.data.u64 = found->tag;
        ::epoll_ctl(found->readiness_set, EPOLL_CTL_ADD, descriptor, &event);
        return std::nullopt;
    }
    return found;
}

bool requeue_wait(const SharedWait& wait)
{
    // Waiters are woken in the order they were added: adding again moves this one last.
    return leave_wait(wait) && rejoin_wait(wait);
}

bool leave_wait(const SharedWait& wait)
{
    epoll_event none{};
    return ::epoll_ctl(wait.readiness_set, EPOLL_CTL_DEL, wait.descriptor, &none) == 0;
}

bool rejoin_wait(const SharedWait& wait)
{
    if (add_exclusive(wait))
        return true;
    // Never leave the loop deaf to its clients: an ordinary registration wakes
    // it with every other loop, but it still serves.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET;
    event.data.u64 = wait.tag;
    ::epoll_ctl(wait.readiness_set, EPOLL_CTL_ADD, wait.descriptor, &event);
    return false;
}

bool has_waiting_client(int descriptor)
{
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

}  // namespace brinova::platform
