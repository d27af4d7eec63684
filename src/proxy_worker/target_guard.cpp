/*
 * Decides whether a target may be connected, giving a reason text or an empty string. Targets are
 * compared with the client's own listener and with a process-wide table of listening endpoints,
 * which registration objects fill and empty under a mutex. A separate check keeps loopback and
 * this-network targets away from ordinary adapters.
 */
#include "proxy_worker/target_guard.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <map>
#include <mutex>
#include <utility>

namespace brinova {
namespace {

// Whether `addr` belongs to this machine: only a local address can be bound.
bool is_local_address(const asio::ip::address_v4& addr)
{
    // Binds a throwaway UDP socket to port 0, so the system picks a free port and no listener is
    // disturbed. Any failure, even to open the socket, counts as not local.
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    std::error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    if (!ec)
        probe.bind(asio::ip::udp::endpoint(addr, 0), ec);
    return !ec;
}

bool is_loopback_or_this_network(const asio::ip::address_v4& addr)
{
    const auto first = addr.to_bytes()[0];
    return first == 127 || first == 0;
}

// Ids are incremented before use and so start at 1, which leaves 0 to mean "nothing registered".
struct ListenerTable {
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, asio::ip::tcp::endpoint> endpoints;
};

ListenerTable& listeners()
{
    static ListenerTable table;
    return table;
}

// Returns a copy, so the mutex is not held while callers run the socket probes in `reaches`.
std::vector<asio::ip::tcp::endpoint> registered_listeners()
{
    ListenerTable& table = listeners();
    std::lock_guard lock(table.mutex);
    std::vector<asio::ip::tcp::endpoint> out;
    out.reserve(table.endpoints.size());
    for (const auto& [id, endpoint] : table.endpoints)
        out.push_back(endpoint);
    return out;
}

// Whether a connection to `addr`:`port` would arrive at `listener`.
bool reaches(const asio::ip::address_v4& addr, int port, const asio::ip::tcp::endpoint& listener)
{
    // Comparing ports first spares the bind probe for targets on other ports.
    if (port != listener.port())
        return false;
    // Any loopback address, the listener's own, or (for a listener on all
    // addresses) any of this machine's addresses.
    return addr.is_loopback() || (listener.address().is_v4() && listener.address().to_v4() == addr)
           || is_local_address(addr);
}

}  // namespace

std::string unusable_target_reason(const std::string& dst_addr, int dst_port,
                                   const asio::ip::tcp::endpoint& listener)
{
    std::error_code ec;
    const auto addr = asio::ip::make_address_v4(dst_addr, ec);
    if (ec)
        return {};
    if (addr.is_unspecified())
        return "target 0.0.0.0 is not a usable address";
    if (reaches(addr, dst_port, listener))
        return "target is this proxy's own listening address";
    for (const auto& other : registered_listeners()) {
        if (reaches(addr, dst_port, other))
            return "target is a listening address of this program";
    }
    return {};
}

std::string pinned_target_refusal(const asio::ip::address_v4& dst, const std::vector<SelectedNic>& nics)
{
    if (!is_loopback_or_this_network(dst))
        return {};
    for (const auto& nic : nics) {
        std::error_code ec;
        const auto own = asio::ip::make_address_v4(nic.ip, ec);
        if (ec || !own.is_loopback())
            return "a loopback or this-network target is never reached through an adapter";
    }
    return {};
}

ListenerRegistration::ListenerRegistration(const asio::ip::tcp::endpoint& endpoint)
{
    ListenerTable& table = listeners();
    std::lock_guard lock(table.mutex);
    _id = ++table.next_id;
    table.endpoints.emplace(_id, endpoint);
}

ListenerRegistration::~ListenerRegistration() { reset(); }

// Zeroing the source leaves a single owner of the entry, so it is not erased while the new object
// still holds it.
ListenerRegistration::ListenerRegistration(ListenerRegistration&& other) noexcept : _id(std::exchange(other._id, 0)) {}

ListenerRegistration& ListenerRegistration::operator=(ListenerRegistration&& other) noexcept
{
    // Without this test, assigning an object to itself would withdraw its own endpoint.
    if (this != &other) {
        reset();
        _id = std::exchange(other._id, 0);
    }
    return *this;
}

void ListenerRegistration::reset()
{
    // Makes repeated calls harmless, as when the destructor follows an explicit reset.
    if (_id == 0)
        return;
    ListenerTable& table = listeners();
    std::lock_guard lock(table.mutex);
    table.endpoints.erase(std::exchange(_id, 0));
}

}  // namespace brinova
