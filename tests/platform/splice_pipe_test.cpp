#include "platform/splice_pipe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

using brinova::platform::SplicePipe;

namespace {

// A connected loopback TCP pair: {our end, the peer's end}.
std::pair<int, int> tcp_pair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(listener, 1);
    const int ours = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(ours, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int peer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {ours, peer};
}

}  // namespace

// A peer that resets: once its error has been taken by a read, the next write
// into it fails with EPIPE, which for splice() would also raise SIGPIPE.
TEST(SplicePipe, WritingIntoAResetPeerFailsWithoutASignal)
{
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    ASSERT_EQ(current.sa_handler, SIG_DFL) << "the test must run where SIGPIPE still ends a process";

    const auto [source_ours, source_peer] = tcp_pair();
    const auto [ours, peer] = tcp_pair();
    const linger hard{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char byte;
    ASSERT_LT(::recv(ours, &byte, 1, MSG_DONTWAIT), 0);  // takes the reset (ECONNRESET)

    auto pipe = SplicePipe::create(65536);
    ASSERT_NE(pipe, nullptr);
    const std::string data(1000, 'd');
    ASSERT_EQ(::send(source_peer, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::error_code ec;
    ASSERT_EQ(pipe->fill_from(source_ours, data.size(), ec), data.size());
    ASSERT_FALSE(ec);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pipe->drain_to(ours, data.size(), ec), 0U);
        EXPECT_EQ(ec, std::errc::broken_pipe);
    }
    // Nothing is left pending to end the process once the signal is unblocked.
    sigset_t pending;
    ::sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    ::close(ours);
    ::close(source_ours);
    ::close(source_peer);
}
