#include "platform/interface_state.h"
#include "proxy_worker/bound_connect.h"
#include "proxy_worker/round_robin_balancer.h"
#include "utils/os_error.h"

#include "support/leak_probe.h"
#include "support/netns_rig.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>

#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace brinova {
namespace {

struct RigOutcome {
    std::string carried_by;  // adapter name of the connection, "" on failure
    std::string server_saw;  // the peer address the server answered
    std::vector<std::string> failures;  // "nic:stage:kind"
    bool first_cools = false;
};

// Connects from inside the rig's machine namespace to the server through the
// failover connect over the rig's two adapters; adapter 0 is tried first.
RigOutcome connect_through_rig(test::NetnsRig& rig, unsigned short port, std::chrono::milliseconds timeout)
{
    return rig.run_in_pc([&] {
        std::vector<SelectedNic> nics;
        for (std::size_t i = 0; i < 2; ++i) {
            SelectedNic nic;
            nic.name = rig.adapter(i).name;
            nic.ip = rig.adapter(i).address;
            nic.if_index = rig.adapter(i).if_index;
            nics.push_back(nic);
        }
        RoundRobinBalancer balancer(nics);
        UpstreamSocketSet registry;
        RigOutcome out;
        FailoverConnectRequest r;
        r.balancer = &balancer;
        r.schedule_target = "rig.test";
        r.dst_addr = asio::ip::make_address_v4(test::NetnsRig::server_address());
        r.dst_port = port;
        r.upstream_sockets = &registry;
        r.timeout = timeout;
        r.on_failure = [&](const SelectedNic& nic, const std::error_code& ec, std::string_view stage) {
            out.failures.push_back(nic.name + ":" + std::string(stage) + ":" + error_kind_name(ec));
        };
        asio::io_context io;
        asio::co_spawn(io, connect_with_one_failover(r), [&](std::exception_ptr e, UpstreamConnection c) {
            if (e)
                return;
            out.carried_by = c.nic->name;
            std::string answer;
            std::error_code ec;
            asio::read(*c.socket, asio::dynamic_buffer(answer), ec);
            out.server_saw = answer.substr(0, answer.find('\n'));
            close_socket(*c.socket);
            balancer.on_disconnect(c.nic->name);
        });
        io.run();
        // A cooling adapter is passed over by the next pick.
        out.first_cools = balancer.get_next_nic()->name != nics[0].name;
        return out;
    });
}

TEST(FailoverRig, AConnectThroughADeadAdapterFailsOverOnceToTheOther)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    struct Case {
        const char* what;
        std::function<void(test::NetnsRig&)> break_first;
        const char* expected_failure;  // stage and kind of adapter 0's failure
        bool first_cools;
    };
    const Case cases[] = {
        {"cable out (no carrier)",
         [](test::NetnsRig& rig) {
             rig.set_link_up(0, false);
             // The kernel reports a carrier change with up to a second's delay.
             rig.run_in_pc([&] {
                 asio::io_context io;
                 asio::ip::udp::socket probe(io, asio::ip::udp::v4());
                 test::wait_until([&] {
                     return platform::interface_running(probe.native_handle(), rig.adapter(0).if_index) == false;
                 }, 5s);
             });
         },
         "bind:network_unreachable", true},
        {"adapter switched off",
         [](test::NetnsRig& rig) {
             rig.ip(rig.pc(), {"link", "set", rig.adapter(0).name, "down"});
         },
         "bind:network_unreachable", true},
        {"address gone from the adapter",
         [](test::NetnsRig& rig) {
             rig.ip(rig.pc(), {"addr", "flush", "dev", rig.adapter(0).name});
         },
         "bind:address_not_available", true},
        // The other adapter then reaches the target: the silent one is at fault and cools.
        {"path silently dropped", [](test::NetnsRig& rig) { rig.block_path(0, test::NetnsRig::server_address()); },
         "connect:timeout", true},
    };
    for (const auto& c : cases) {
        test::NetnsRig rig(2);
        test::WhoAmIServer server(rig.internet(), test::NetnsRig::server_address());

        // Healthy: the first adapter carries it and the server sees its address.
        RigOutcome healthy = connect_through_rig(rig, server.port(), 2s);
        EXPECT_EQ(healthy.carried_by, rig.adapter(0).name) << c.what;
        EXPECT_EQ(healthy.server_saw, rig.adapter(0).address) << c.what;

        c.break_first(rig);
        RigOutcome out = connect_through_rig(rig, server.port(), 1s);
        EXPECT_EQ(out.carried_by, rig.adapter(1).name) << c.what;
        EXPECT_EQ(out.server_saw, rig.adapter(1).address) << c.what;
        ASSERT_EQ(out.failures.size(), 1U) << c.what;
        EXPECT_EQ(out.failures[0], rig.adapter(0).name + ":" + c.expected_failure) << c.what;
        EXPECT_EQ(out.first_cools, c.first_cools) << c.what;
    }
}

}  // namespace
}  // namespace brinova
