#pragma once

#include <cstdint>
#include <optional>

namespace brinova::platform {

// Several event loops waiting on one listening socket, each through a
// descriptor of its own (a duplicate) registered in its loop's readiness set.
// Left as it is, every client would wake every waiting loop; made exclusive, a
// client wakes one loop that waits (a loop that is busy finds the client when it
// next looks, and takes it if no other loop has).
struct SharedWait {
    int readiness_set = -1;  // the loop's readiness set (epoll instance) holding the registration
    int descriptor = -1;     // the loop's own duplicate of the socket
    std::uint64_t tag = 0;   // what the loop reads back with each event of the descriptor
};

// Finds the one registration of `descriptor` among this process's readiness
// sets and makes it exclusive, keeping the loop's tag. Nothing when the system
// cannot (no such sets, the descriptor registered in none or in several, or a
// refused change); the registration is then as it was.
std::optional<SharedWait> make_wait_exclusive(int descriptor);

// Puts the registration behind those of the other waiting loops, so the next
// client wakes another loop first: waiting loops take clients in turn. False
// when it could not stay exclusive: it is then an ordinary registration.
bool requeue_wait(const SharedWait& wait);

// Takes the registration out of the queue: the loop is not woken for clients
// until it rejoins. Safe from any thread (the readiness set is the system's).
bool leave_wait(const SharedWait& wait);

// Puts a registration that left back at the end of the queue. A client already
// waiting wakes the loop at once. False when it could not be made exclusive: it
// is then an ordinary registration.
bool rejoin_wait(const SharedWait& wait);

// Whether a client waits on listening socket `descriptor` to be taken. Never blocks.
bool has_waiting_client(int descriptor);

}  // namespace brinova::platform
