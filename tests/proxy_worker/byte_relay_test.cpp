#include "proxy_worker/byte_relay.h"

#include "utils/engine_runtime.h"

#include "support/leak_probe.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>

// Qt's `emit` keyword would swallow asio::cancellation_signal::emit.
#undef emit

using namespace std::chrono_literals;

namespace brinova {
namespace {

using asio::ip::tcp;

// client <-> [accepted | relay | upstream] <-> server, the relay on its own
// "engine" thread, client and server as plain blocking sockets of the test.
class RelayRig {
public:
    // `early` is sent by the client, and its arrival noticed by the loop,
    // before the relay starts (as when a front end was still busy).
    explicit RelayRig(RelayHooks hooks = {}, const std::string& early = {},
                      std::chrono::milliseconds half_closed_idle = CLIENT_IDLE_TIMEOUT)
        : _hooks(std::move(hooks))
    {
        tcp::acceptor front(_test_io, {asio::ip::address_v4::loopback(), 0});
        tcp::acceptor back(_test_io, {asio::ip::address_v4::loopback(), 0});
        client.connect(front.local_endpoint());
        front.accept(_accepted);
        _upstream.connect(back.local_endpoint());
        back.accept(server);

        // Hand the two middle sockets to the engine's loop.
        _accepted_engine = tcp::socket(_engine_io, tcp::v4(), _accepted.release());
        _upstream_engine = tcp::socket(_engine_io, tcp::v4(), _upstream.release());
        if (!early.empty()) {
            asio::write(client, asio::buffer(early));
            _accepted_engine.async_wait(tcp::socket::wait_read, [](std::error_code) {});
            _engine_io.run();
            _engine_io.restart();
        }
        asio::co_spawn(
            _engine_io, relay_both(_accepted_engine, _upstream_engine, _hooks, half_closed_idle),
            asio::bind_cancellation_slot(_cancel.slot(), [this](std::exception_ptr e) { _outcome.set_value(e); }));
        _engine = std::thread([this] { _engine_io.run(); });
        _finished = _outcome.get_future();
    }
    ~RelayRig()
    {
        cancel();
        _engine.join();
    }

    // Cancels the relay from the test thread (through the loop).
    void cancel()
    {
        asio::post(_engine_io, [this] { _cancel.emit(asio::cancellation_type::terminal); });
    }
    bool finished_within(std::chrono::milliseconds limit) { return _finished.wait_for(limit) == std::future_status::ready; }
    std::exception_ptr outcome() { return _finished.get(); }

private:
    asio::io_context _test_io;
    asio::io_context _engine_io;

public:
    tcp::socket client{_test_io};
    tcp::socket server{_test_io};

private:
    tcp::socket _accepted{_test_io};
    tcp::socket _upstream{_test_io};
    tcp::socket _accepted_engine{_engine_io};
    tcp::socket _upstream_engine{_engine_io};
    RelayHooks _hooks;
    asio::cancellation_signal _cancel;
    std::promise<std::exception_ptr> _outcome;
    std::future<std::exception_ptr> _finished;
    std::thread _engine;
};

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string read_to_end(tcp::socket& s)
{
    std::string out;
    char buf[65536];
    for (;;) {
        std::error_code ec;
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec)
            return out;
    }
}

// Both directions at once, sizes around the chunk boundary; every byte arrives
// in order and is counted once.
TEST(ByteRelay, CarriesBothDirectionsIntactAndCountsEveryByte)
{
    const std::size_t sizes[] = {1, RELAY_CHUNK_SIZE - 1, RELAY_CHUNK_SIZE, RELAY_CHUNK_SIZE + 1, 5 * 1024 * 1024 + 7};
    for (std::size_t size : sizes) {
        std::atomic<std::size_t> up{0}, down{0};
        RelayRig rig({[&](std::size_t n) { up += n; }, [&](std::size_t n) { down += n; }});
        const std::string request = random_bytes(size, 1);
        const std::string answer = random_bytes(size + 3, 2);
        auto client_side = std::async(std::launch::async, [&] {
            asio::write(rig.client, asio::buffer(request));
            rig.client.shutdown(tcp::socket::shutdown_send);
            return read_to_end(rig.client);
        });
        auto server_side = std::async(std::launch::async, [&] {
            asio::write(rig.server, asio::buffer(answer));
            rig.server.shutdown(tcp::socket::shutdown_send);
            return read_to_end(rig.server);
        });
        EXPECT_TRUE(client_side.get() == answer) << "size " << size;
        EXPECT_TRUE(server_side.get() == request) << "size " << size;
        ASSERT_TRUE(rig.finished_within(10s));
        EXPECT_EQ(rig.outcome(), nullptr);
        EXPECT_EQ(up.load(), request.size());
        EXPECT_EQ(down.load(), answer.size());
    }
}

// A peer that ends its sending side still gets the other side's answer: the
// end is passed on, and the session ends only when both sides have ended.
TEST(ByteRelay, HalfCloseIsPassedOnAndTheOtherDirectionKeepsFlowing)
{
    struct Case {
        const char* what;
        bool client_closes_first;
    };
    for (const Case& c : {Case{"client sends its request and half-closes", true},
                          Case{"server half-closes, client keeps sending", false}}) {
        RelayRig rig;
        tcp::socket& first = c.client_closes_first ? rig.client : rig.server;
        tcp::socket& second = c.client_closes_first ? rig.server : rig.client;
        const std::string message = "GET / HTTP/1.0\r\n\r\n";
        asio::write(first, asio::buffer(message));
        first.shutdown(tcp::socket::shutdown_send);

        // The other side sees the message and then the end of the stream.
        EXPECT_EQ(read_to_end(second), message) << c.what;
        EXPECT_FALSE(rig.finished_within(100ms)) << c.what << ": session ended with one direction still open";

        // It answers late and at length; all of it must reach the half-closed side.
        const std::string answer = random_bytes(3 * RELAY_CHUNK_SIZE + 11, 3);
        asio::write(second, asio::buffer(answer));
        second.shutdown(tcp::socket::shutdown_send);
        EXPECT_TRUE(read_to_end(first) == answer) << c.what;
        EXPECT_TRUE(rig.finished_within(5s)) << c.what << ": session outlived both directions";
    }
}

// A half-closed session whose open direction moves nothing (its peer is behind
// a dead link) ends after the idle limit; one that still moves goes on.
TEST(ByteRelay, AHalfClosedSessionThatMovesNothingEndsAfterTheIdleLimit)
{
    for (const bool client_closes_first : {true, false}) {
        RelayRig rig({}, {}, 400ms);
        tcp::socket& first = client_closes_first ? rig.client : rig.server;
        tcp::socket& second = client_closes_first ? rig.server : rig.client;
        first.shutdown(tcp::socket::shutdown_send);
        char byte = 0;
        std::error_code ec;
        second.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof) << client_closes_first;
        // Bytes every 150 ms keep it open past the limit.
        for (int i = 0; i < 6; ++i) {
            asio::write(second, asio::buffer("x", 1));
            EXPECT_EQ(asio::read(first, asio::buffer(&byte, 1)), 1U);
            EXPECT_FALSE(rig.finished_within(150ms)) << client_closes_first << ": ended while bytes moved";
        }
        // Then silence: it ends, quietly.
        ASSERT_TRUE(rig.finished_within(2s)) << client_closes_first;
        EXPECT_EQ(rig.outcome(), nullptr);
    }
}

TEST(ByteRelay, BytesThatArrivedBeforeTheRelayStartedAreForwarded)
{
    RelayRig rig({}, "early request");
    char buf[13];
    std::error_code ec;
    auto reader = std::async(std::launch::async, [&] { return asio::read(rig.server, asio::buffer(buf), ec); });
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the relay waits for data that is already there";
    EXPECT_EQ(std::string(buf, reader.get()), "early request");
    rig.client.shutdown(tcp::socket::shutdown_both);
    rig.server.shutdown(tcp::socket::shutdown_both);
}

TEST(ByteRelay, AResetEndsTheWholeSessionQuietly)
{
    RelayRig rig;
    asio::write(rig.client, asio::buffer(std::string("hello")));
    char buf[5];
    asio::read(rig.server, asio::buffer(buf));
    // Abort the server's side: the relay sees a reset, not an orderly end.
    rig.server.set_option(asio::socket_base::linger(true, 0));
    rig.server.close();
    ASSERT_TRUE(rig.finished_within(5s));
    EXPECT_EQ(rig.outcome(), nullptr) << "a relay error must not escape as an error";
}

TEST(ByteRelay, CancellationEndsAnIdleRelayAsACancellation)
{
    RelayRig rig;
    EXPECT_FALSE(rig.finished_within(50ms));
    rig.cancel();
    ASSERT_TRUE(rig.finished_within(5s));
    std::exception_ptr e = rig.outcome();
    ASSERT_NE(e, nullptr);
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        EXPECT_EQ(err.code(), asio::error::operation_aborted);
    }
}

// A reader that does not read holds the sender back: the sender can only push
// what fits in the sockets' buffers plus one chunk, not the whole stream.
TEST(ByteRelay, ASlowReaderHoldsTheSenderBack)
{
    RelayRig rig;
    rig.client.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    rig.server.set_option(asio::socket_base::send_buffer_size(64 * 1024));
    const std::size_t total = 256u * 1024 * 1024;
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> done_sending{false};
    auto sender = std::async(std::launch::async, [&] {
        std::string block(1 << 20, 'x');
        while (sent < total) {
            std::error_code ec;
            const std::size_t n = asio::write(rig.server, asio::buffer(block), ec);
            sent += n;
            if (ec)
                break;
        }
        rig.server.shutdown(tcp::socket::shutdown_send);
        done_sending = true;
    });
    // Wait until the sender has stalled: no progress over a quiet period.
    std::size_t last = 0;
    for (int quiet = 0; quiet < 5;) {
        std::this_thread::sleep_for(50ms);
        const std::size_t now = sent;
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    EXPECT_FALSE(done_sending);
    // Kernel buffers on the four sockets along the way hold a few MB at most.
    EXPECT_LT(sent.load(), 64u * 1024 * 1024) << "the relay buffered without bound";

    // The reader catches up: everything arrives.
    std::size_t received = 0;
    char buf[65536];
    for (;;) {
        std::error_code ec;
        received += rig.client.read_some(asio::buffer(buf), ec);
        if (ec)
            break;
    }
    sender.get();
    EXPECT_EQ(received, total);
}

// An engine that relays loopback connections to an echo server.
class EchoRelayEngine : public EngineRuntime {
public:
    explicit EchoRelayEngine(tcp::endpoint target) : _target(target) {}
    std::atomic<unsigned short> port{0};

protected:
    asio::awaitable<void> _serve() override
    {
        tcp::acceptor acceptor(co_await asio::this_coro::executor, {asio::ip::address_v4::loopback(), 0});
        port = acceptor.local_endpoint().port();
        spawn_task(_accept(acceptor), 1);
        co_await wait_for_stop();
        std::error_code ignored;
        acceptor.close(ignored);
        co_await cancel_group_with_timeout(1, 2s, QStringLiteral("连接清理"));
    }

private:
    asio::awaitable<void> _accept(tcp::acceptor& acceptor)
    {
        for (;;)
            spawn_task(_session(co_await acceptor.async_accept(asio::use_awaitable)), 1);
    }
    asio::awaitable<void> _session(tcp::socket client)
    {
        tcp::socket upstream(client.get_executor());
        co_await upstream.async_connect(_target, asio::use_awaitable);
        co_await relay_both(client, upstream);
    }
    tcp::endpoint _target;
};

TEST(ByteRelay, AStoppedEngineKeepsNoPooledPipeOrBuffer)
{
    test::settle_qt_threads();
    asio::io_context io;
    tcp::acceptor echo(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket warm(io, tcp::v4());  // the test loop's own descriptors, before counting
    warm.close();
    const int fds_before = test::open_fd_count();
    {
        EchoRelayEngine engine(echo.local_endpoint());
        engine.start();
        ASSERT_TRUE(test::wait_until([&] { return engine.port != 0; }));
        tcp::socket client(io);
        client.connect({asio::ip::address_v4::loopback(), engine.port});
        tcp::socket server(io);
        echo.accept(server);
        const std::string message = random_bytes(3 * RELAY_CHUNK_SIZE, 4);
        asio::write(client, asio::buffer(message));
        std::string echoed(message.size(), '\0');
        asio::read(server, asio::buffer(echoed));
        asio::write(server, asio::buffer(echoed));
        asio::read(client, asio::buffer(echoed));
        EXPECT_TRUE(echoed == message);
        engine.stop();
        ASSERT_TRUE(engine.wait(QDeadlineTimer(10000)));
        // Right when the thread is done, before any clean-up of ours.
        client.close();
        server.close();
        EXPECT_EQ(test::open_fd_count(), fds_before) << test::open_fd_list();
    }
}

}  // namespace
}  // namespace brinova
