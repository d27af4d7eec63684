#pragma once

#include "platform/socket_owner.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace brinova::platform::linux_impl {

struct ProcTcpRow {
    TcpEndpoint local;
    TcpEndpoint remote;
    std::uint64_t inode = 0;
    unsigned uid = 0;  // the socket's owner
};

// One row of the kernel's IPv4 TCP table (/proc/net/tcp; the UDP table has the
// same columns); nullopt for the title line or anything else that is not a row.
std::optional<ProcTcpRow> parse_proc_net_tcp_row(std::string_view line);

}  // namespace brinova::platform::linux_impl
