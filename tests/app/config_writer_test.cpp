// The configuration writer: the order of what it writes, and its end.
#include "app/config_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace brinova;

namespace {

AppConfig record(const char* name)
{
    AppConfig r = ordered_json::object();
    r["dns_server"] = name;
    return r;
}

// A write that waits until the test lets it go, and remembers what it wrote.
struct HeldWrites {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> written;
    int started = 0;
    bool released = false;

    void wait_started(int n)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started >= n; });
    }
    void release()
    {
        const std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// The writer's thread keeps its own hold on them: it may outlive the test's.
ConfigWriter::Write held_write(const std::shared_ptr<HeldWrites>& held)
{
    return [held](const AppConfig& r) {
        std::unique_lock lock(held->mutex);
        ++held->started;
        held->changed.notify_all();
        held->changed.wait(lock, [&] { return held->released; });
        held->written.push_back(r.at("dns_server").get<std::string>());
        held->changed.notify_all();
        return true;
    };
}

}  // namespace

// Records given while one is being written: only the newest is written after
// it; a write asked for at once is handed over too, never run beside it.
TEST(ConfigWriter, WritesTheNewestAfterTheOneUnderWayAndNeverTwoAtOnce)
{
    auto held = std::make_shared<HeldWrites>();
    {
        ConfigWriter writer(held_write(held));
        writer.post(record("a"));
        held->wait_started(1);
        writer.post(record("b"));
        writer.post(record("c"));
        EXPECT_EQ(writer.write_now_if_idle(record("d")), std::nullopt);
        EXPECT_FALSE(writer.idle());
        held->release();
    }
    EXPECT_EQ(held->written, (std::vector<std::string>{"a", "d"}));
}

// The writer's end waits for the last write only so long: one that hangs is
// left to finish on its own thread, and still finishes.
TEST(ConfigWriter, ItsEndDoesNotWaitForAWriteThatHangs)
{
    auto held = std::make_shared<HeldWrites>();
    {
        ConfigWriter writer(held_write(held), std::chrono::milliseconds(50));
        writer.post(record("last"));
        held->wait_started(1);
    }
    held->release();
    std::unique_lock lock(held->mutex);
    held->changed.wait(lock, [&] { return !held->written.empty(); });
    EXPECT_EQ(held->written, std::vector<std::string>{"last"});
}
