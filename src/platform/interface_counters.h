#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <system_error>

namespace brinova::platform {

// Cumulative bytes that one network adapter has received and sent, as the
// operating system counts them (traffic of every program, not only ours).
struct InterfaceCounters {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
};

// Adapter name -> counters, for every adapter of the system.
using InterfaceCounterTable = std::map<std::string, InterfaceCounters>;

// Reads the counters of all adapters with one query. On failure `out` is left
// empty and the error says why.
std::error_code read_interface_counters(InterfaceCounterTable& out);

// The same query, made again and again through what the first one opened, so
// that it still works while the process is out of descriptors. It shows the
// adapters of the network namespace of the thread that made the first query
// (threads may live in different ones); a query that fails opens it anew
// there and tries once more. One thread at a time.
class InterfaceCounterSource {
public:
    InterfaceCounterSource() = default;
    ~InterfaceCounterSource();
    InterfaceCounterSource(const InterfaceCounterSource&) = delete;
    InterfaceCounterSource& operator=(const InterfaceCounterSource&) = delete;

    std::error_code read(InterfaceCounterTable& out);

private:
    std::error_code read_open(InterfaceCounterTable& out);
    void close_source();

    int _fd = -1;
};

}  // namespace brinova::platform
