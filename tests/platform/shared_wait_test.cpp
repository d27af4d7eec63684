// Several loops waiting on one listening socket: a client wakes one waiting
// loop, not all of them, and loops that step back after each client take
// clients in turn. Wake-ups are counted as the loops' threads going back to
// sleep: a loop woken for a client that another loop took sees nothing, but
// it was woken.
#include "platform/descriptors.h"
#include "platform/shared_wait.h"
#include "support/leak_probe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brinova {
namespace {

using namespace std::chrono_literals;

int listen_on_loopback(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    port = ntohs(addr.sin_port);
    return fd;
}

int connect_to(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The way an event loop registers a socket: edge-triggered, with its own tag.
void register_like_a_loop(int set, int fd, std::uint64_t tag)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
    event.data.u64 = tag;
    ASSERT_EQ(::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event), 0);
}

// True once thread `tid` sleeps in a readiness wait (or after a while, where
// the system does not say where a thread sleeps).
void wait_until_sleeping_in_wait(pid_t tid)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
        std::string where;
        if (!(wchan >> where) || where == "0") {
            std::this_thread::sleep_for(100ms);
            return;
        }
        if (where.find("epoll") != std::string::npos || where == "ep_poll")
            return;
        std::this_thread::sleep_for(1ms);
    }
}

// One loop: its own readiness set and its own duplicate of the listener. Its
// thread waits, and accepts what is there when woken.
struct Loop {
    int set = -1;
    int fd = -1;
    std::uint64_t tag = 0;
    std::optional<platform::SharedWait> wait;
    std::atomic<pid_t> tid{0};
    std::thread thread;
};

constexpr std::uint64_t STOP_TAG = 0xF000;

TEST(SharedWait, AClientWakesOneWaitingLoopAndLoopsThatStepBackTakeTurns)
{
    struct Case {
        const char* name;
        bool exclusive;
        bool step_back;
        std::vector<int> wakes_per_client;  // loops each client wakes
        std::vector<int> taken_by;          // expected loop that accepts each client; -1: any
    };
    const Case cases[] = {
        // The fault being avoided: every waiting loop wakes for every client.
        {"ordinary", false, false, {3, 3, 3}, {-1, -1, -1}},
        {"exclusive", true, false, {1, 1, 1, 1}, {0, 0, 0, 0}},
        {"exclusive, stepping back", true, true, {1, 1, 1, 1, 1, 1}, {0, 1, 2, 0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        const int listener = listen_on_loopback(port);
        ASSERT_GE(listener, 0);
        const int stop = ::eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(stop, 0);
        std::vector<std::unique_ptr<Loop>> loops;
        std::mutex order_lock;
        std::vector<int> order;
        for (int i = 0; i < 3; ++i) {
            auto loop = std::make_unique<Loop>();
            loop->set = ::epoll_create1(EPOLL_CLOEXEC);
            loop->fd = platform::duplicate_descriptor(listener);
            loop->tag = 0x1000 + static_cast<std::uint64_t>(i);
            ASSERT_GE(loop->set, 0);
            ASSERT_GE(loop->fd, 0);
            register_like_a_loop(loop->set, loop->fd, loop->tag);
            register_like_a_loop(loop->set, stop, STOP_TAG);
            if (c.exclusive) {
                loop->wait = platform::make_wait_exclusive(loop->fd);
                ASSERT_TRUE(loop->wait.has_value());
                EXPECT_EQ(loop->wait->readiness_set, loop->set);
                EXPECT_EQ(loop->wait->tag, loop->tag);
            }
            loops.push_back(std::move(loop));
        }
        for (int i = 0; i < 3; ++i) {
            Loop& loop = *loops[static_cast<std::size_t>(i)];
            loop.thread = std::thread([&, i, step_back = c.step_back] {
                loop.tid = ::gettid();
                for (;;) {
                    epoll_event event{};
                    if (::epoll_wait(loop.set, &event, 1, -1) != 1)
                        continue;
                    if (event.data.u64 == STOP_TAG)
                        return;
                    EXPECT_EQ(event.data.u64, loop.tag);
                    for (int client; (client = ::accept4(loop.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                        ::close(client);
                        std::lock_guard lock(order_lock);
                        order.push_back(i);
                    }
                    if (step_back) {
                        EXPECT_TRUE(platform::requeue_wait(*loop.wait));
                    }
                }
            });
        }

        std::vector<int> wakes;
        for (std::size_t k = 0; k < c.wakes_per_client.size(); ++k) {
            for (auto& loop : loops) {
                while (loop->tid == 0)
                    std::this_thread::sleep_for(1ms);
                wait_until_sleeping_in_wait(loop->tid);
            }
            std::vector<long> before;
            for (auto& loop : loops)
                before.push_back(test::thread_sleep_count(loop->tid));
            const int client = connect_to(port);
            EXPECT_GE(client, 0);
            if (client < 0)
                break;
            // Every loop the client wakes is back asleep well within this.
            for (auto& loop : loops)
                wait_until_sleeping_in_wait(loop->tid);
            std::this_thread::sleep_for(100ms);
            int woken = 0;
            for (std::size_t i = 0; i < loops.size(); ++i)
                woken += test::thread_sleep_count(loops[i]->tid) > before[i];
            wakes.push_back(woken);
            ::close(client);
        }
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        for (auto& loop : loops) {
            loop->thread.join();
            platform::close_descriptor(loop->fd);
            platform::close_descriptor(loop->set);
        }
        platform::close_descriptor(listener);
        platform::close_descriptor(stop);

        EXPECT_EQ(wakes, c.wakes_per_client);
        ASSERT_EQ(order.size(), c.taken_by.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (c.taken_by[k] >= 0) {
                EXPECT_EQ(order[k], c.taken_by[k]) << "client " << k;
            }
        }
    }
}

TEST(SharedWait, ARegistrationThatIsNotExactlyOneLoopsIsLeftAlone)
{
    int port = 0;
    const int listener = listen_on_loopback(port);
    ASSERT_GE(listener, 0);
    const int first = ::epoll_create1(EPOLL_CLOEXEC);
    const int second = ::epoll_create1(EPOLL_CLOEXEC);

    // Registered nowhere.
    EXPECT_FALSE(platform::make_wait_exclusive(listener).has_value());
    EXPECT_FALSE(platform::make_wait_exclusive(-1).has_value());

    // Registered in two sets: which loop is meant cannot be told; both stay ordinary.
    register_like_a_loop(first, listener, 7);
    register_like_a_loop(second, listener, 8);
    EXPECT_FALSE(platform::make_wait_exclusive(listener).has_value());
    epoll_event none{};
    ASSERT_EQ(::epoll_ctl(second, EPOLL_CTL_DEL, listener, &none), 0);
    // An ordinary registration can still be changed; an exclusive one cannot.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 7;
    EXPECT_EQ(::epoll_ctl(first, EPOLL_CTL_MOD, listener, &event), 0);

    const auto wait = platform::make_wait_exclusive(listener);
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(wait->readiness_set, first);
    EXPECT_EQ(wait->tag, 7U);
    EXPECT_NE(::epoll_ctl(first, EPOLL_CTL_MOD, listener, &event), 0);

    platform::close_descriptor(first);
    platform::close_descriptor(second);
    platform::close_descriptor(listener);
}

}  // namespace
}  // namespace brinova
