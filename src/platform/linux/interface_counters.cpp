/*
 * Turns the kernel's text table of network interfaces into a map from interface name to its
 * received and transmitted byte totals. A source keeps its descriptor open between reads and
 * rewinds it each time, so repeated reads need no new open. If a kept descriptor fails, it is
 * closed and one fresh open is tried. After a failed read the caller's table is empty and no
 * descriptor is held.
 */
#include "platform/interface_counters.h"

#include "platform/linux/interface_counters_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace brinova::platform {
namespace linux_impl {

std::optional<InterfaceCounterTable> parse_proc_net_dev(std::string_view text)
{
    InterfaceCounterTable table;
    std::istringstream in{std::string(text)};
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        // Both title lines must hold a '|', which tells this table from other text; data starts at
        // the third line.
        if (++line_no <= 2) {
            if (line.find('|') == std::string::npos)
                return std::nullopt;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            return std::nullopt;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(" \t"));
        // On an all-blank name the search gives npos, and npos + 1 wraps to 0, so the erase is
        // still valid and the name ends up empty.
        name.erase(name.find_last_not_of(" \t") + 1);
        std::istringstream fields(line.substr(colon + 1));
        // For "eth0: 100 2 0 0 0 0 0 0 300 ..." v[0] is 100 and v[8] is 300; columns after the
        // ninth are not read.
        std::uint64_t v[9] = {};
        for (auto& x : v) {
            if (!(fields >> x))
                return std::nullopt;
        }
        // Receive: bytes packets errs drop fifo frame compressed multicast; then transmit bytes.
        if (name.empty())
            return std::nullopt;
        table[name] = InterfaceCounters{v[0], v[8]};
    }
    // Two title lines without interfaces are a valid, empty table; fewer lines are not.
    if (line_no < 2)
        return std::nullopt;
    return table;
}

}  // namespace linux_impl

namespace {

// The calling thread's network namespace (threads may live in different ones).
constexpr const char* NET_DEV = "/proc/thread-self/net/dev";

}  // namespace

InterfaceCounterSource::~InterfaceCounterSource()
{
    close_source();
}

void InterfaceCounterSource::close_source()
{
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

std::error_code InterfaceCounterSource::read(InterfaceCounterTable& out)
{
    out.clear();
    if (_fd >= 0) {
        if (!read_open(out))
            return {};
        close_source();
    }
    _fd = ::open(NET_DEV, O_RDONLY | O_CLOEXEC);
    if (_fd < 0)
        return {errno, std::system_category()};
    const std::error_code ec = read_open(out);
    if (ec)
        close_source();
    return ec;
}

std::error_code InterfaceCounterSource::read_open(InterfaceCounterTable& out)
{
    // The kernel writes the table afresh for a read from its start.
    if (::lseek(_fd, 0, SEEK_SET) < 0)
        return {errno, std::system_category()};
    std::string text;
    char chunk[8192];
    // A short read does not mean the end; only a read of 0 bytes does.
    for (;;) {
        const ssize_t n = ::read(_fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {errno, std::system_category()};
        }
        if (n == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    auto table = linux_impl::parse_proc_net_dev(text);
    if (!table)
        return std::make_error_code(std::errc::bad_message);
    out = std::move(*table);
    return {};
}

std::error_code read_interface_counters(InterfaceCounterTable& out)
{
    // A source used once: one way to read the table.
    return InterfaceCounterSource().read(out);
}

}  // namespace brinova::platform
