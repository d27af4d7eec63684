/*
 * Finds the process or user that owns a socket, and the executable name of a process, from /proc.
 * The search for a TCP owner has two steps: the connection's table row gives an inode, then the
 * descriptors of the running processes are searched for the socket with that inode. The uid
 * lookups need the table alone. TCP and UDP rows go through the same parser, and a failed lookup
 * gives an empty result.
 */
#include "platform/socket_owner.h"

#include "platform/linux/socket_owner_linux.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brinova::platform {
namespace linux_impl {
namespace {

bool parse_hex(std::string_view s, std::uint64_t& out)
{
    // Sixteen hex digits fill 64 bits, so the cap rules out overflow. On a bad digit out is left
    // partly filled and counts only when the result is true.
    if (s.empty() || s.size() > 16)
        return false;
    out = 0;
    for (char c : s) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        if (d < 0)
            return false;
        out = out * 16 + static_cast<std::uint64_t>(d);
    }
    return true;
}

// "0100007F:2A30": the address is the 32-bit word as it lies in memory (network
// order bytes read as a native integer), the port a plain number.
bool parse_endpoint(std::string_view s, TcpEndpoint& out)
{
    const auto colon = s.find(':');
    // Eight address digits, a colon and four port digits are required, so the longer IPv6 form is
    // refused and the port cannot exceed 65535.
    if (colon != 8 || s.size() != 13)
        return false;
    std::uint64_t addr = 0;
    std::uint64_t port = 0;
    if (!parse_hex(s.substr(0, 8), addr) || !parse_hex(s.substr(9), port))
        return false;
    const auto word = static_cast<std::uint32_t>(addr);
    unsigned char bytes[4];
    std::memcpy(bytes, &word, 4);
    out.ip = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "."
        + std::to_string(bytes[3]);
    out.port = static_cast<int>(port);
    return true;
}

}  // namespace

std::optional<ProcTcpRow> parse_proc_net_tcp_row(std::string_view line)
{
    std::istringstream in{std::string(line)};
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        return std::nullopt;
    // The table's heading line has enough words to get this far, but its first word lacks the
    // colon that ends a slot number.
    if (slot.empty() || slot.back() != ':')
        return std::nullopt;
    ProcTcpRow row;
    if (!parse_endpoint(local, row.local) || !parse_endpoint(remote, row.remote))
        return std::nullopt;
    try {
        std::size_t used = 0;
        // stoull throws on text without a number and on overflow, which the catch turns into
        // nullopt. It accepts trailing text, so the used count is compared: "12x" uses 2 of 3
        // characters and is refused.
        row.inode = std::stoull(inode, &used, 10);
        if (used != inode.size())
            return std::nullopt;
        const unsigned long long owner = std::stoull(uid, &used, 10);
        if (used != uid.size() || owner > 0xFFFFFFFFULL)
            return std::nullopt;
        row.uid = static_cast<unsigned>(owner);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return row;
}

}  // namespace linux_impl

std::optional<int> find_tcp_socket_owner(const TcpEndpoint& own, const TcpEndpoint& remote)
{
    // thread-self shows the table of the calling thread's network namespace, which can differ from
    // that of the main thread.
    std::ifstream table("/proc/thread-self/net/tcp");
    if (!table)
        return std::nullopt;
    std::uint64_t inode = 0;
    std::string line;
    while (std::getline(table, line)) {
        const auto row = linux_impl::parse_proc_net_tcp_row(line);
        // A row with inode 0 has no open socket to search for, so it is passed over.
        if (row && row->local.ip == own.ip && row->local.port == own.port && row->remote.ip == remote.ip
            && row->remote.port == remote.port && row->inode != 0) {
            inode = row->inode;
            break;
        }
    }
    if (inode == 0)
        return std::nullopt;

    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (std::filesystem::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const auto pid_text = proc->path().filename().string();
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code fd_ec;
        // Another user's fd folder may be unreadable. Its error stays in fd_ec, so the search goes
        // on with the next process, and a final nullopt can mean that the owner was not visible.
        // If several processes share the socket, the first one found is returned.
        for (std::filesystem::directory_iterator fds(proc->path() / "fd", fd_ec), fd_end; !fd_ec && fds != fd_end;
             fds.increment(fd_ec)) {
            std::error_code link_ec;
            const auto target = std::filesystem::read_symlink(fds->path(), link_ec);
            if (!link_ec && target.native() == wanted)
                return std::stoi(pid_text);
        }
    }
    return std::nullopt;
}

std::optional<unsigned> find_tcp_socket_owner_uid(const TcpEndpoint& own, const TcpEndpoint& remote)
{
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    while (table && std::getline(table, line)) {
        const auto row = linux_impl::parse_proc_net_tcp_row(line);
        // Inode 0 is accepted here, unlike in find_tcp_socket_owner, because the row itself holds
        // the uid.
        if (row && row->local.ip == own.ip && row->local.port == own.port && row->remote.ip == remote.ip
            && row->remote.port == remote.port)
            return row->uid;
    }
    return std::nullopt;
}

std::optional<unsigned> find_udp_socket_owner_uid(const TcpEndpoint& own)
{
    std::ifstream table("/proc/thread-self/net/udp");
    std::optional<unsigned> owner;
    std::string line;
    while (table && std::getline(table, line)) {
        const auto row = linux_impl::parse_proc_net_tcp_row(line);
        if (!row || row->local.port != own.port || (row->local.ip != own.ip && row->local.ip != "0.0.0.0"))
            continue;
        // Several sockets may match, so the whole table is read. Rows of uid 1000 and 1000 give
        // 1000, while 1000 and 1001 leave the owner undecided and give nullopt.
        if (owner && *owner != row->uid)
            return std::nullopt;
        owner = row->uid;
    }
    return owner;
}

std::string process_image_name(int pid)
{
    if (pid <= 0)
        return {};
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec)
        return {};
    std::string name = exe.filename().string();
    constexpr std::string_view deleted = " (deleted)";
    // The kernel adds this suffix once the file is removed or replaced, so "app (deleted)" is
    // returned as "app".
    if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
        name.resize(name.size() - deleted.size());
    return name;
}

}  // namespace brinova::platform
