/*
 * Runs run_probe in-process with the real IcmpEchoSender, so sockets, binding and replies go
 * through the kernel. Both tests first check that this user may open an ICMP socket and skip
 * otherwise.
 */
#include "icmp_echo.h"
#include "probe.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace diagnostic;

namespace {

// Either type is enough: datagram ICMP sockets depend on the group range, raw ones on privileges.
bool icmp_sockets_available()
{
    for (int type : {SOCK_DGRAM, SOCK_RAW}) {
        const int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(DiagnosticSockets, LoopbackIsAvailable)
{
    if (!icmp_sockets_available())
        GTEST_SKIP() << "no ICMP socket allowed for this user (needs root or net.ipv4.ping_group_range)";
    IcmpEchoSender sender;
    const auto r = run_probe({"--src-ip", "127.0.0.1", "--target-ip", "127.0.0.1"}, sender);
    EXPECT_EQ(r.status, "available");
    EXPECT_EQ(r.received, 10U);
    EXPECT_EQ(r.loss_rate, 0U);
    EXPECT_EQ(r.note, "");
}

TEST(DiagnosticSockets, UnownedSourceAddressIsABindFailure)
{
    if (!icmp_sockets_available())
        GTEST_SKIP() << "no ICMP socket allowed for this user (needs root or net.ipv4.ping_group_range)";
    IcmpEchoSender sender;
    // 192.0.2.0/24 is reserved for documentation: no machine owns it, and the
    // bind fails before anything is sent.
    const auto r = run_probe({"--src-ip", "192.0.2.77", "--target-ip", "127.0.0.1"}, sender);
    EXPECT_EQ(r.status, "unavailable");
    // A round whose bind fails still counts as sent, so all ten appear here.
    EXPECT_EQ(r.sent, 10U);
    EXPECT_EQ(r.received, 0U);
    EXPECT_EQ(r.note, "source bind failed (ENETUNREACH)");
}
