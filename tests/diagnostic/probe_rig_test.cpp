/*
 * Runs the built diagnostic program inside a simulated network and checks the JSON line it prints.
 * A test sets up the rig, may start a responder that answers, delays or drops echo requests on the
 * internet side, then calls probe() and compares the statistics. The responder has to be running
 * before the probe and be held in a local variable until the probe returns, because destroying a
 * std::jthread stops and joins it. It is declared after the rig, so it ends before the rig is torn
 * down.
 */
#include "support/netns_rig.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>

using brinova::test::NetnsRig;
using Clock = std::chrono::steady_clock;

namespace {

// What the far end does with the n-th echo request it sees (n from 0):
// answer after `delay_ms`, or drop it when `delay_ms` < 0.
using ReplyPlan = std::function<int(int n)>;

// An ICMP echo responder on the internet side, answering from `address` as the
// plan says. The kernel's own echo replies are switched off in that namespace.
std::jthread start_responder(NetnsRig& rig, const std::string& address, ReplyPlan plan)
{
    // If the kernel went on answering, requests that the plan drops or delays would still get a
    // prompt reply.
    const auto sysctl = rig.exec_in_internet("/usr/sbin/sysctl", {"-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"});
    EXPECT_EQ(sysctl.exit_code, 0) << sysctl.err;
    // Captured by reference in the thread, which is sound because this function does not return
    // before the promise has been fulfilled.
    std::promise<void> ready;
    auto started = ready.get_future();
    auto thread = rig.start_in_internet([address, plan, &ready](std::stop_token stop) {
        // A raw IPv4 socket delivers packets with their IP header in front, hence the offset
        // arithmetic below. Binding it limits reception to the given address and makes replies
        // leave from it.
        const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        // Signalled after the bind, so a request sent once start_responder has returned is already
        // queued for this socket.
        ready.set_value();
        // Ordered by sending time, so begin() is the next reply due. A multimap keeps two replies
        // that fall on the same instant.
        std::multimap<Clock::time_point, std::pair<sockaddr_in, std::vector<uint8_t>>> due;
        int n = 0;
        while (!stop.stop_requested()) {
            const auto now = Clock::now();
            while (!due.empty() && due.begin()->first <= now) {
                auto& [to, reply] = due.begin()->second;
                ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                due.erase(due.begin());
            }
            // The 5 ms timeout bounds both how late a due reply leaves and how long a stop request
            // goes unnoticed.
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 5) <= 0)
                continue;
            uint8_t buf[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // 28 bytes are the shortest IPv4 header (20) plus the ICMP echo header (8).
            if (got < 28)
                continue;
            // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20
            // bytes.
            const size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
            uint8_t* icmp = buf + ihl;
            const size_t icmp_len = static_cast<size_t>(got) - ihl;
            if (icmp[0] != 8)
                continue;  // not an echo request
            // Counted after the type check, so other ICMP packets do not shift the plan.
            const int delay = plan(n++);
            if (delay < 0)
                continue;
            // Copying the request keeps its identifier, sequence number and payload, by which a
            // sender can recognise its reply. Only the type and the checksum change.
            std::vector<uint8_t> reply(icmp, icmp + icmp_len);
            reply[0] = 0;
            // The checksum is computed with its own field set to zero.
            reply[2] = reply[3] = 0;
            uint32_t sum = 0;
            for (size_t i = 0; i + 1 < reply.size(); i += 2)
                sum += static_cast<uint32_t>(reply[i] << 8 | reply[i + 1]);
            if (reply.size() & 1)
                sum += static_cast<uint32_t>(reply.back() << 8);
            // Adds the carries back into the low 16 bits: 0x2F00F becomes 0xF00F + 2 = 0xF011.
            while (sum >> 16)
                sum = (sum & 0xFFFF) + (sum >> 16);
            reply[2] = static_cast<uint8_t>(~sum >> 8);
            reply[3] = static_cast<uint8_t>(~sum & 0xFF);
            due.emplace(Clock::now() + std::chrono::milliseconds(delay), std::make_pair(from, std::move(reply)));
        }
        ::close(fd);
    });
    started.wait();
    return thread;
}

// Runs one complete probe in the PC's namespace. The first newline must also be the last
// character, so the output is a single line that can be parsed whole.
nlohmann::json probe(const NetnsRig& rig, const std::string& src, const std::string& target)
{
    brinova::platform::ProcessOptions opts;
    opts.timeout = std::chrono::seconds(20);  // ten rounds of up to a second each
    const auto r = rig.exec_in_pc(std::string(BRINOVA_BINARY_DIR) + "/bin/diagnostic",
                                  {"--src-ip", src, "--target-ip", target}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    return nlohmann::json::parse(r.out);
}

}  // namespace

TEST(DiagnosticRig, EchoesLeaveThroughTheSourceAddressesAdapter)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    NetnsRig rig(2);
    // Adapter 1's path drops everything; adapter 0 holds the default route.
    rig.block_path(1, NetnsRig::server_address());
    const auto good = probe(rig, rig.adapter(0).address, NetnsRig::server_address());
    EXPECT_EQ(good["status"], "available");
    EXPECT_EQ(good["received"], 10);
    const auto dead = probe(rig, rig.adapter(1).address, NetnsRig::server_address());
    EXPECT_EQ(dead["status"], "unavailable");
    EXPECT_EQ(dead["loss_rate"], 100);
    EXPECT_EQ(dead["sent"], 10);
    // Silence on the path is plain loss, not a bind failure, so the note stays empty.
    EXPECT_EQ(dead["note"], "");
}

TEST(DiagnosticRig, LostEchoesGiveTheLossRate)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    NetnsRig rig(1);
    // Three of ten requests go unanswered.
    auto responder = start_responder(rig, rig.adapter(0).gateway, [](int n) { return n % 3 == 1 ? -1 : 1; });
    const auto r = probe(rig, rig.adapter(0).address, rig.adapter(0).gateway);
    // The plan drops n = 1, 4 and 7, which leaves 7 of 10 answered and 30 percent lost.
    EXPECT_EQ(r["received"], 7);
    EXPECT_EQ(r["loss_rate"], 30);
    EXPECT_EQ(r["status"], "unstable");
}

TEST(DiagnosticRig, JitterAbove100msIsUnstable)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    NetnsRig rig(1);
    // Alternating 20 and 180 ms puts the replies about 160 ms apart, well clear of the 100 ms
    // limit despite timing noise.
    auto responder = start_responder(rig, rig.adapter(0).gateway, [](int n) { return n % 2 ? 180 : 20; });
    const auto r = probe(rig, rig.adapter(0).address, rig.adapter(0).gateway);
    EXPECT_EQ(r["received"], 10);
    EXPECT_GT(r["jitter_ms"].get<int>(), 100);
    EXPECT_EQ(r["loss_rate"], 0);
    EXPECT_EQ(r["status"], "unstable");
}

TEST(DiagnosticRig, RepliesLaterThanTheirRoundAreNeverCountedForTheNext)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    NetnsRig rig(1);
    // Every reply comes 1300 ms late, in the middle of the following round.
    auto responder = start_responder(rig, rig.adapter(0).gateway, [](int) { return 1300; });
    const auto r = probe(rig, rig.adapter(0).address, rig.adapter(0).gateway);
    EXPECT_EQ(r["sent"], 10);
    // A reply sent 1300 ms after its request arrives about 300 ms into the next one-second round.
    // Accepting it there would count replies that belong to an earlier request.
    EXPECT_EQ(r["received"], 0);
    EXPECT_EQ(r["loss_rate"], 100);
    EXPECT_EQ(r["status"], "unavailable");
}
