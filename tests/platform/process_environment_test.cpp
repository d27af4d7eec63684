/*
 * Checks which D-Bus addresses are accepted: a single unix socket given by path or abstract name,
 * optionally with a guid.
 */
#include "platform/process_environment.h"

#include <gtest/gtest.h>

using brinova::platform::accepted_bus_address;

TEST(ProcessEnvironment, ASecureModeStartKeepsOnlyOneSocketBusAddress)
{
    struct Case {
        const char* address;
        bool kept;
    };
    // A semicolon separates alternative addresses, so it is refused even with nothing after it. An
    // unexpected key such as argv0 or an empty path spoils an otherwise good address.
    const Case cases[] = {
        {"unix:path=/run/user/1000/bus", true},
        {"unix:abstract=/tmp/dbus-Ab12Cd,guid=0123456789abcdef0123456789abcdef", true},
        {"unix:path=/run/user/1000/bus,guid=0123456789abcdef", true},
        {"unix:path=/nonexistent;unixexec:path=/home/u/evil/prog", false},
        {"unix:path=/run/user/1000/bus;", false},
        {"unixexec:path=/home/u/evil/prog", false},
        {"autolaunch:", false},
        {"tcp:host=127.0.0.1,port=5555", false},
        {"unix:tmpdir=/tmp", false},
        {"unix:path=/run/user/1000/bus,argv0=x", false},
        {"unix:path=", false},
        {"unix:path=,guid=00", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accepted_bus_address(c.address), c.kept) << c.address;
}
