// A domain that one adapter cannot reach, on a two-adapter network: the failure
// reported through that adapter is verified through the other one, recorded, kept
// across a restart, and steers a real balancer away from the failing adapter.
#include "proxy_worker/round_robin_balancer.h"
#include "support/blocking_runner.h"
#include "support/netns_rig.h"
#include "support/scripted_dns_responder.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/thread_pool.hpp>

#include <filesystem>
#include <optional>
#include <unistd.h>

namespace fs = std::filesystem;
using brinova::BlockedDomainTracker;
using brinova::SelectedNic;
using brinova::test::NetnsRig;
using brinova::test::ScriptedDnsResponder;
using brinova::test::WhoAmIServer;

namespace {

class Loop : public brinova::TaskSpawner {
public:
    explicit Loop(asio::io_context& context) : _context(context) {}
    ~Loop() override { _pool.join(); }
    asio::any_io_executor executor() override { return _context.get_executor(); }
    void spawn(asio::awaitable<void> task) override
    {
        ++spawned;
        asio::co_spawn(_context, std::move(task), [this](std::exception_ptr) { ++finished; });
    }
    asio::awaitable<void> run_blocking_call(std::function<void()> call) override
    {
        return brinova::test::run_blocking_on(_pool.get_executor(), std::move(call));
    }
    int spawned = 0;
    int finished = 0;

private:
    asio::io_context& _context;
    asio::thread_pool _pool{1};
};

template <typename Done>
void run_until(asio::io_context& context, Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        context.run_one_for(std::chrono::milliseconds(100));
}

SelectedNic selected(const brinova::test::RigAdapter& a)
{
    SelectedNic n;
    n.name = a.name;
    n.ip = a.address;
    n.if_index = a.if_index;
    n.index = static_cast<int>(a.if_index);
    return n;
}

}  // namespace

TEST(BlockedDomainOnRig, FailureThroughAIsVerifiedThroughBAndRecordedForA)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    NetnsRig rig(2);
    const SelectedNic a = selected(rig.adapter(0));
    const SelectedNic b = selected(rig.adapter(1));
    const std::string server_ip = NetnsRig::server_address();
    WhoAmIServer server(rig.internet(), server_ip);
    rig.block_path(0, server_ip);  // the server (and the test resolver on it) is out of A's reach

    // The test resolver lives on the internet side; its socket is made there.
    const int dns_fd = rig.run_in_internet([&] {
        asio::io_context scratch;
        asio::ip::udp::socket s(scratch, asio::ip::udp::endpoint(asio::ip::make_address_v4(server_ip), 0));
        return s.release();
    });

    const fs::path dir = fs::temp_directory_path() / ("brinova-rig-tracker-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const auto old_sink = brinova::set_log_sink([](const std::string&) {});
    std::vector<std::string> lines;
    BlockedDomainTracker::Options options;
    options.persist_dir = dir;
    options.public_dns_address = server_ip;
    options.verify_interval = std::chrono::milliseconds(50);
    // Only the attempt through A waits this long; the margin is for busy
    // machines, where a tight limit failed a verification through B.
    options.verify_timeout = std::chrono::seconds(2);
    options.dns_timeout = std::chrono::seconds(2);
    // The machine's own resolver is never asked: the name exists only on the rig.
    options.system_lookup = [](const std::string&) -> std::vector<std::string> {
        throw std::runtime_error("not on this network");
    };

    std::size_t queries = 0;
    std::optional<bool> through_a;
    std::optional<bool> through_b;
    {
        rig.run_in_pc([&] {
            asio::io_context context;
            ScriptedDnsResponder dns(context.get_executor(), dns_fd);
            dns.add("blocked.test", server_ip);
            dns.start();
            options.public_dns_port = dns.port();
            BlockedDomainTracker tracker(options);
            tracker.set_enabled(true);
            tracker.set_log_callback([&](const std::string& l) { lines.push_back(l); });

            // The probe on its own: A cannot connect to the server, B resolves the
            // name through its own path and connects.
            Loop loop(context);
            asio::co_spawn(context, tracker._test_connect(a, server_ip, server.port(), loop),
                           [&](std::exception_ptr, bool ok) { through_a = ok; });
            asio::co_spawn(context, tracker._test_connect(b, "blocked.test", server.port(), loop),
                           [&](std::exception_ptr, bool ok) { through_b = ok; });
            run_until(context, [&] { return through_a && through_b; });

            // The engine reports the failed connect through A.
            tracker.on_connect_failure(a.name, "Blocked.Test.", server.port(), a, {a, b}, loop);
            run_until(context, [&] { return loop.finished == loop.spawned; });
            queries = dns.queries().size();

            EXPECT_TRUE(tracker.is_blocked(a.name, "blocked.test"));
            EXPECT_FALSE(tracker.is_blocked(b.name, "blocked.test"));

            // A real balancer now keeps the domain off A, and only that domain.
            brinova::RoundRobinBalancer balancer({a, b}, &tracker);
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(balancer.get_next_nic_for_domain("blocked.test")->name, b.name);
            std::set<std::string> others;
            for (int i = 0; i < 4; ++i)
                others.insert(balancer.get_next_nic_for_domain("open.test")->name);
            EXPECT_EQ(others, (std::set<std::string>{a.name, b.name}));
            tracker.save();
        });
    }
    EXPECT_EQ(through_a, std::optional<bool>(false));
    EXPECT_EQ(through_b, std::optional<bool>(true));
    // The sanity test through B and four verification tests, all through B.
    EXPECT_EQ(server.connections_reaching(5), 5);
    EXPECT_EQ(queries, 5U);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[被墙确认] 网卡 [" + a.name + "] 无法访问 blocked.test（其他网卡 4/5 次成功，30 分钟后自动恢复）");
    for (const auto& l : lines)
        EXPECT_EQ(l.find("次验证失败"), std::string::npos) << l;

    // What was recorded comes back after a restart, with and without expiry.
    for (const bool expiry : {true, false}) {
        BlockedDomainTracker restarted(options);
        restarted.set_enabled(true);
        restarted.set_use_expiry(expiry);
        EXPECT_TRUE(restarted.is_blocked(a.name, "blocked.test")) << expiry;
        EXPECT_GT(restarted.remaining_seconds(a.name, "blocked.test"), 1700);
    }
    brinova::set_log_sink(old_sink);
    fs::remove_all(dir);
}
