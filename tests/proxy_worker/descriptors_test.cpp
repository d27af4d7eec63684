// The engine's sockets are close-on-exec: a program started while the proxy
// serves (sing-box, a tool) never holds its listeners or its connections.
#include "proxy_worker_fixture.h"

#include "platform/process.h"
#include "support/leak_probe.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <set>

using namespace proxy_test;

using brinova::test::open_fds;
using brinova::test::socket_port;

TEST(EngineDescriptors, ListenersClientsAndUpstreamsAreCloseOnExecAndNoChildSeesThem)
{
    int server_port = 0;
    auto server = start_http_server("alpha", server_port);
    ASSERT_GT(server_port, 0);
    RunningProxy proxy({loopback_nic("lo", "127.0.0.1")});
    ASSERT_TRUE(proxy.start());

    // One relayed connection held open: the proxy's client side and its upstream exist.
    std::string reply;
    const int client = socks5_open(proxy.socks_port(), socks5_connect_request("127.0.0.1", server_port, false), reply);
    ASSERT_GE(client, 0);
    ASSERT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));

    // Each session loop waits on the listeners through a descriptor of its own.
    std::set<int> listening_ports;
    int accepted = 0, upstreams = 0;
    for (const int fd : open_fds()) {
        if (fd == client)
            continue;
        const int local = socket_port(fd, false);
        const int peer = socket_port(fd, true);
        const bool engine_side = local == proxy.socks_port() || local == proxy.http_port() || peer == server_port;
        if (!engine_side)
            continue;
        if (peer < 0)
            listening_ports.insert(local);
        accepted += peer >= 0 && local == proxy.socks_port();
        upstreams += peer == server_port;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " (local port " << local
                                                         << ", peer port " << peer << ")";
    }
    EXPECT_EQ(listening_ports, (std::set<int>{proxy.socks_port(), proxy.http_port()}));
    EXPECT_GE(accepted, 1);
    EXPECT_GE(upstreams, 1);

    const auto child = brinova::platform::run_process(BRINOVA_TEST_BIN_DIR "/list_fds", {});
    EXPECT_EQ(child.out, "0 1 2\n");
    ::close(client);
}
