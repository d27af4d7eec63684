#pragma once

#include "utils/shared_types.h"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace brinova {

// Why a resolved IPv4 target must not be connected; empty when it may be.
// 0.0.0.0 reaches this machine on Linux, and a listening endpoint of this
// program (`listener`, the local end of the client's connection, and every
// other listener registered below: the other front end, the pool's other
// channels) would loop a request back into the program without end.
std::string unusable_target_reason(const std::string& dst_addr, int dst_port,
                                   const asio::ip::tcp::endpoint& listener);

// Why a target must not be connected through the adapters `nics`; empty when
// it may be. A loopback (127.0.0.0/8) or "this network" (0.0.0.0/8) address
// never lies behind an adapter: a socket pinned to one would send its SYNs out
// to the next hop. Only adapters that are themselves loopback may reach one.
std::string pinned_target_refusal(const asio::ip::address_v4& dst, const std::vector<SelectedNic>& nics);

// The program's listening endpoints, for the guard above. Engines register each
// listener once it is bound and withdraw it when it closes. Thread-safe.
class ListenerRegistration {
public:
    ListenerRegistration() = default;
    explicit ListenerRegistration(const asio::ip::tcp::endpoint& endpoint);
    ~ListenerRegistration();
    ListenerRegistration(ListenerRegistration&& other) noexcept;
    ListenerRegistration& operator=(ListenerRegistration&& other) noexcept;
    ListenerRegistration(const ListenerRegistration&) = delete;
    ListenerRegistration& operator=(const ListenerRegistration&) = delete;

    // Withdraws the endpoint now (the destructor does it otherwise).
    void reset();

private:
    std::uint64_t _id = 0;
};

}  // namespace brinova
