#include "proxy_worker/buffered_stream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace {

// A connected pair on loopback: `near` is read through a BufferedStream.
struct SocketPair {
    asio::io_context io;
    asio::ip::tcp::socket near{io};
    asio::ip::tcp::socket far{io};

    SocketPair()
    {
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        far.connect(acceptor.local_endpoint());
        acceptor.accept(near);
    }
};

}  // namespace

TEST(BufferedStream, AWaitingStreamHoldsOnlyWhatArrived)
{
    SocketPair pair;
    brinova::BufferedStream stream(pair.near);
    std::optional<std::size_t> got;
    auto fill_once = [&] {
        got.reset();
        asio::co_spawn(
            pair.io, [&]() -> asio::awaitable<void> { got = co_await stream.fill(); }, asio::detached);
    };

    // Waiting for a silent peer costs no read space.
    fill_once();
    pair.io.run_for(50ms);
    EXPECT_FALSE(got.has_value());
    EXPECT_LT(stream.buffer().capacity(), 1024U);

    asio::write(pair.far, asio::buffer(std::string("GET / HT")));
    pair.io.restart();
    pair.io.run_for(200ms);
    ASSERT_EQ(got, 8U);
    EXPECT_EQ(stream.buffer(), "GET / HT");
    EXPECT_LT(stream.buffer().capacity(), 1024U);

    // A burst is taken at most 64 KiB at a time; emptied, the space goes back.
    const std::string burst(100000, 'x');
    asio::write(pair.far, asio::buffer(burst));
    std::size_t total = 0;
    while (total < burst.size()) {
        fill_once();
        pair.io.restart();
        pair.io.run_for(200ms);
        ASSERT_TRUE(got.has_value());
        ASSERT_GT(*got, 0U);
        ASSERT_LE(*got, 65536U);
        total += *got;
    }
    EXPECT_EQ(stream.buffer(), "GET / HT" + burst);
    stream.consume(stream.buffer().size());
    stream.release_if_empty();
    EXPECT_LT(stream.buffer().capacity(), 1024U);

    // The end of the stream reads as 0.
    pair.far.close();
    fill_once();
    pair.io.restart();
    pair.io.run_for(200ms);
    EXPECT_EQ(got, 0U);
}
