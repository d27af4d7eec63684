/*
 * Checks two ways of tracing a TCP connection back to a process on Linux. One test feeds fixed
 * text rows to the parser of the kernel's connection table and compares the decoded addresses,
 * ports, inode and uid. The other opens a real loopback connection inside the test process, asks
 * who owns the client end, and then compares image names with what /proc says about the running
 * test.
 */
#include "platform/linux/socket_owner_linux.h"
#include "platform/socket_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace brinova::platform;

TEST(SocketOwner, ParsesRowsOfTheKernelTable)
{
    struct Case {
        const char* line;
        bool ok;
        const char* local_ip;
        int local_port;
        const char* remote_ip;
        int remote_port;
        unsigned long long inode;
        // Defaulted so that rows owned by root, and rejected rows, can leave it out.
        unsigned uid = 0;
    };
    const Case cases[] = {
        {"   0: 0100007F:2A30 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 4242 1 "
         "0000000000000000 20 4 30 10 -1",
         true, "127.0.0.1", 10800, "127.0.0.1", 54321, 4242},
        {"  12: 0A00A8C0:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 77 1",
         true, "192.168.0.10", 80, "0.0.0.0", 0, 77, 1000},
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", false,
         "", 0, "", 0, 0},
        {"   0: 0100007F 0100007F:D431 01 00000000:00000000 00:00000000 00000000 0 0 1", false, "", 0, "", 0, 0},
        {"   0: 0100007F:2A30 0100007F:D431 01 00000000:00000000 00:00000000 00000000 0 0 x1", false, "", 0, "", 0,
         0},
        {"", false, "", 0, "", 0, 0},
    };
    for (const auto& c : cases) {
        const auto row = linux_impl::parse_proc_net_tcp_row(c.line);
        ASSERT_EQ(row.has_value(), c.ok) << c.line;
        // A rejected row has no fields to compare, and reading through an empty optional would be
        // undefined.
        if (!c.ok)
            continue;
        EXPECT_EQ(row->local.ip, c.local_ip);
        EXPECT_EQ(row->local.port, c.local_port);
        EXPECT_EQ(row->remote.ip, c.remote_ip);
        EXPECT_EQ(row->remote.port, c.remote_port);
        EXPECT_EQ(row->inode, c.inode);
        EXPECT_EQ(row->uid, c.uid) << c.line;
    }
}

TEST(SocketOwner, FindsTheProcessOfALoopbackClientEnd)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The bind left the port at zero, so the kernel's choice has to be read back before the client
    // can connect.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    sockaddr_in client_addr{};
    len = sizeof client_addr;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&client_addr), &len);

    const TcpEndpoint server_end{"127.0.0.1", ntohs(addr.sin_port)};
    const TcpEndpoint client_end{"127.0.0.1", ntohs(client_addr.sin_port)};
    // The test process opened the client socket itself, so its own pid is the expected owner.
    EXPECT_EQ(find_tcp_socket_owner(client_end, server_end), ::getpid());
    // The ends swapped name no socket of a client towards this server.
    EXPECT_FALSE(find_tcp_socket_owner(server_end, TcpEndpoint{"127.0.0.1", 1}).has_value());
    ::close(accepted);
    ::close(client);
    ::close(listener);

    char self[4096] = {};
    // readlink() adds no terminator and returns the length, which is why the path is built from n.
    const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string path(self, static_cast<std::size_t>(n));
    EXPECT_EQ(process_image_name(::getpid()), path.substr(path.rfind('/') + 1));
    EXPECT_EQ(process_image_name(0), "");
    EXPECT_EQ(process_image_name(999999999), "");
}
