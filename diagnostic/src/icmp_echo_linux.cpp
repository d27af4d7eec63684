/*
 * Sends one ICMP echo at a time and waits on the same socket for what comes back. open() must
 * succeed first and settles the socket type; the first send_echo() binds the socket, and later
 * calls reuse it. Each call builds the packet, sends it, then reads until a matching reply, an
 * error or the deadline decides the outcome. The socket type stays in _raw, since a raw socket
 * also delivers the IP header and ICMP traffic meant for other programs, which the read loop has
 * to skip.
 */
#include "icmp_echo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace diagnostic {

namespace {

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kDestUnreachable = 3;
constexpr uint8_t kTimeExceeded = 11;

// Ones' complement sum over big-endian 16-bit words, an odd last byte being padded with zero. The
// packet's own checksum field must still be zero here. Example: 08 00 FF FF sums to 0x107FF, folds
// to 0x0800 and returns 0xF7FF.
uint16_t checksum(const uint8_t* data, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (len & 1)
        sum += static_cast<uint32_t>(data[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The name of the interface that owns `addr`, or empty.
std::string interface_of(uint32_t addr)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::string name;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before the family.
        // Both addresses are compared in network byte order.
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == addr) {
            name = i->ifa_name;
            break;
        }
    }
    ::freeifaddrs(list);
    return name;
}

}  // namespace

IcmpEchoSender::IcmpEchoSender()
{
    // Random starting values make it unlikely that two probes running at once accept each other's
    // replies.
    std::random_device rd;
    _id = static_cast<uint16_t>(rd());
    _seq_base = static_cast<uint16_t>(rd());
}

IcmpEchoSender::~IcmpEchoSender()
{
    if (_fd >= 0)
        ::close(_fd);
}

bool IcmpEchoSender::open()
{
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (_fd < 0) {
        // The kernel may refuse ICMP datagram sockets to this user's group; a raw socket needs
        // CAP_NET_RAW instead.
        _fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        _raw = _fd >= 0;
    }
    return _fd >= 0;
}

bool IcmpEchoSender::bind_source(uint32_t src)
{
    const std::string ifname = interface_of(src);
    if (ifname.empty())
        return false;
    // Needs CAP_NET_RAW; without it the source bind alone still picks the address.
    ::setsockopt(_fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size()));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = src;
    return ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

EchoOutcome IcmpEchoSender::send_echo(uint32_t src, uint32_t dst, int round, std::string_view payload,
                                      uint32_t timeout_ms)
{
    using Clock = std::chrono::steady_clock;
    // A failed bind leaves _bound false, so the next round tries again. Once bound, the socket
    // keeps its source and src is no longer looked at.
    if (!_bound) {
        if (!bind_source(src))
            return {EchoOutcome::Kind::BindFailed, 0};
        _bound = true;
    }
    // Wraps modulo 65536: base 65534 with round 3 gives 1.
    const auto seq = static_cast<uint16_t>(_seq_base + round);

    uint8_t packet[8 + 64] = {};
    // A payload beyond 64 bytes is cut to fit the packet buffer.
    const size_t len = 8 + std::min<size_t>(payload.size(), 64);
    packet[0] = kEchoRequest;
    packet[4] = static_cast<uint8_t>(_id >> 8);
    packet[5] = static_cast<uint8_t>(_id & 0xFF);
    packet[6] = static_cast<uint8_t>(seq >> 8);
    packet[7] = static_cast<uint8_t>(seq & 0xFF);
    std::memcpy(packet + 8, payload.data(), len - 8);
    const uint16_t sum = checksum(packet, len);
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum & 0xFF);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dst;
    const auto sent_at = Clock::now();
    if (::sendto(_fd, packet, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        // No route or no such source address counts as a bind failure, which run_probe reports
        // apart from plain loss.
        if (errno == ENETUNREACH || errno == EADDRNOTAVAIL)
            return {EchoOutcome::Kind::BindFailed, 0};
        return {EchoOutcome::Kind::Lost, 0};
    }

    const auto deadline = sent_at + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[1500];
    for (;;) {
        // Recomputed on each pass, so unrelated packets and interrupted calls cannot stretch the
        // wait. Less than a full millisecond left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return {EchoOutcome::Kind::Lost, 0};
        pollfd pfd{_fd, POLLIN, 0};
        const int pr = ::poll(&pfd, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0)
            return {EchoOutcome::Kind::Lost, 0};
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        const auto got_at = Clock::now();
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            // An ICMP error for our datagram socket (unreachable and the like).
            return {EchoOutcome::Kind::Lost, 0};
        }
        const uint8_t* icmp = buf;
        size_t icmp_len = static_cast<size_t>(n);
        if (_raw) {
            if (icmp_len < 20)
                continue;
            // The header length is given in 32-bit words: a first byte of 0x45 means 5 * 4 = 20
            // bytes.
            const size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
            if (ihl < 20 || icmp_len < ihl + 8)
                continue;
            icmp += ihl;
            icmp_len -= ihl;
        }
        if (icmp_len < 8)
            continue;
        const uint8_t type = icmp[0];
        if (type == kEchoReply) {
            if (from.sin_addr.s_addr != dst || get16(icmp + 6) != seq)
                continue;
            // Only checked on a raw socket: for a datagram socket Linux puts its own identifier in
            // the packet and delivers only replies that match it.
            if (_raw && get16(icmp + 4) != _id)
                continue;
            // Truncated to whole milliseconds, so a reply within 0.9 ms reports 0.
            const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(got_at - sent_at).count();
            return {EchoOutcome::Kind::Reply, static_cast<uint32_t>(rtt)};
        }
        // A router or host reported our echo as undeliverable, so the round can end before the
        // deadline. The quoted identifier and sequence number must match, because a raw socket
        // also sees errors about other programs' packets.
        if (_raw && (type == kDestUnreachable || type == kTimeExceeded) && icmp_len >= 8 + 20 + 8) {
            // The error quotes our request: its IP header, then its first 8 bytes.
            const uint8_t* inner = icmp + 8;
            const size_t inner_ihl = static_cast<size_t>(inner[0] & 0x0F) * 4;
            if (inner_ihl >= 20 && icmp_len >= 8 + inner_ihl + 8) {
                const uint8_t* orig = inner + inner_ihl;
                if (orig[0] == kEchoRequest && get16(orig + 4) == _id && get16(orig + 6) == seq)
                    return {EchoOutcome::Kind::Lost, 0};
            }
        }
    }
}

}  // namespace diagnostic
