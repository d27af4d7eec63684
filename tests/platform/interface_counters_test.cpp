/*
 * Feeds literal text to the parser of the kernel's interface table and checks the byte counters by
 * interface name, or that malformed text gives no result at all.
 */
#include "platform/interface_counters.h"
#include "platform/linux/interface_counters_linux.h"

#include <gtest/gtest.h>

using brinova::platform::linux_impl::parse_proc_net_dev;

TEST(InterfaceCounters, ParsesTheKernelTable)
{
    const char* text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo: 18446744073709551615 2 0 0 0 0 0 0 77 2 0 0 0 0 0 0\n"
        "veth-a.1:1234 5 0 0 0 0 0 0 5678 9 0 0 0 0 0 0\n";
    const auto t = parse_proc_net_dev(text);
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->size(), 2U);
    // The largest 64-bit value, 2^64 - 1; a signed parse could not hold it.
    EXPECT_EQ(t->at("lo").rx_bytes, 18446744073709551615ULL);
    // Sent bytes are the ninth number after the colon.
    EXPECT_EQ(t->at("lo").tx_bytes, 77U);
    // Here no space separates the colon from the first number.
    EXPECT_EQ(t->at("veth-a.1").rx_bytes, 1234U);
    EXPECT_EQ(t->at("veth-a.1").tx_bytes, 5678U);
}

TEST(InterfaceCounters, RefusesWhatIsNoSuchTable)
{
    // In order: empty, no title lines, too few numbers, no colon, a value that is not a number.
    const char* bad[] = {
        "",
        "no title\nat all\n",
        "Inter-|\n face |\n eth0: 1 2 3\n",
        "Inter-|\n face |\n eth0 1 2 3 4 5 6 7 8 9 10\n",
        "Inter-|\n face |\n eth0: x 2 3 4 5 6 7 8 9 10\n",
    };
    for (const char* text : bad)
        EXPECT_FALSE(parse_proc_net_dev(text).has_value()) << text;
}
