// The engine's sockets are close-on-exec: a program started while the proxy
// serves (sing-box, a tool) never holds its listeners or its connections.
#include "proxy_worker_fixture.h"

#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace proxy_test;

namespace {

int port_of(int fd, bool peer)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return rc == 0 && addr.sin_family == AF_INET ? ntohs(addr.sin_port) : -1;
}

std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
            fds.push_back(std::atoi(entry->d_name));
    }
    ::closedir(dir);
    return fds;
}

}  // namespace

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

    int listeners = 0, accepted = 0, upstreams = 0;
    for (const int fd : open_descriptors()) {
        if (fd == client)
            continue;
        const int local = port_of(fd, false);
        const int peer = port_of(fd, true);
        const bool engine_side = local == proxy.socks_port() || local == proxy.http_port() || peer == server_port;
        if (!engine_side)
            continue;
        listeners += peer < 0;
        accepted += peer >= 0 && local == proxy.socks_port();
        upstreams += peer == server_port;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " (local port " << local
                                                         << ", peer port " << peer << ")";
    }
    EXPECT_EQ(listeners, 2);
    EXPECT_GE(accepted, 1);
    EXPECT_GE(upstreams, 1);

    const auto child = brinova::platform::run_process(BRINOVA_TEST_BIN_DIR "/list_fds", {});
    EXPECT_EQ(child.out, "0 1 2\n");
    ::close(client);
}
