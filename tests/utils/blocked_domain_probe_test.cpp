// The verification probe: the DNS message it sends and reads, the lookup through
// an adapter, and the pinned test connection, over loopback.
#include "utils/blocked_domain_tracker.h"

#include "support/blocking_runner.h"
#include "support/leak_probe.h"
#include "support/scripted_dns_responder.h"
#include "utils/engine_runtime.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <QNetworkInterface>
#undef emit  // Qt's keyword; asio's cancellation_signal::emit is used below

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <QDeadlineTimer>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace fs = std::filesystem;
using brinova::BlockedDomainTracker;
using brinova::EngineNotice;
using brinova::notice_text;
using brinova::ProbeError;
using brinova::SelectedNic;
using brinova::test::ScriptedDnsResponder;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Gives 0 when there is no interface of that name, which SetUp treats as a fatal failure.
unsigned loopback_index()
{
    return static_cast<unsigned>(QNetworkInterface::interfaceIndexFromName("lo"));
}

// An empty if_index and one of 0 are different inputs: the first lets index take over, the second
// is a given but invalid value.
SelectedNic lo_nic(std::optional<unsigned> if_index, int index = 0, const std::string& ip = "127.0.0.1")
{
    SelectedNic n;
    n.name = "lo";
    n.if_index = if_index;
    n.index = index;
    n.ip = ip;
    return n;
}

// The stand-in for the operating system's resolver. It runs on worker threads,
// as the real one does, and owns its state, so a lookup left hanging may outlive
// the test's loop.
struct SystemScript {
    // Guards the fields below, which the test's thread and the worker threads share.
    std::mutex mutex;
    std::condition_variable released_cv;
    // Stays set once release() has run, so a later "hang" lookup fails at once instead of
    // blocking.
    bool released = false;
    std::string answer;  // an address; "" fails; "hang" blocks until release(), then fails
    std::vector<std::string> asked;

    void set_answer(std::string a)
    {
        std::lock_guard lock(mutex);
        answer = std::move(a);
    }
    std::vector<std::string> asked_so_far()
    {
        std::lock_guard lock(mutex);
        return asked;
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        released_cv.notify_all();
    }
    std::vector<std::string> lookup(const std::string& host)
    {
        std::unique_lock lock(mutex);
        // Recorded before any blocking, so a test that sees the name here knows that the lookup
        // has begun.
        asked.push_back(host);
        // The wait below gives up the mutex, and set_answer may change the answer meanwhile; this
        // call keeps the one it started with.
        const std::string given = answer;
        if (given == "hang")
            released_cv.wait(lock, [this] { return released; });
        if (given.empty() || given == "hang")
            throw std::runtime_error("Name or service not known");
        return {given};
    }
};

// The test's loop as the probe sees an engine: tasks on the io_context, blocking
// calls on a pool of its own.
class ProbeLoop : public brinova::TaskSpawner {
public:
    // Keeps references only, so the context and the pool must outlive it.
    ProbeLoop(asio::io_context& context, asio::thread_pool& pool) : _context(context), _pool(pool) {}
    asio::any_io_executor executor() override { return _context.get_executor(); }
    // Nobody waits for a spawned task, and an exception that escapes it is dropped here.
    void spawn(asio::awaitable<void> task) override { asio::co_spawn(_context, std::move(task), [](std::exception_ptr) {}); }
    asio::awaitable<void> run_blocking_call(std::function<void()> call) override
    {
        return brinova::test::run_blocking_on(_pool.get_executor(), std::move(call));
    }

private:
    asio::io_context& _context;
    asio::thread_pool& _pool;
};

// The loop has no thread of its own: its tasks move only while a test drives the context, mostly
// through run_until. Blocking lookups run on the pool, and their results come back to the loop.
// Tests that use test_connect must fill tracker first, usually with make_tracker, whereas lookup
// calls a static function and needs none.
class Probe : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(loopback_index(), 0U) << "no loopback interface";
        // The process ID keeps test processes that run at the same time out of each other's
        // folder.
        dir = fs::temp_directory_path() / ("brinova-probe-" + std::to_string(::getpid()));
        old_sink = brinova::set_log_sink([](const std::string&) {});
        dns.emplace(context.get_executor(), "127.0.0.1");
        dns->add("svc.test", "127.0.0.1");
        dns->start();
        // Port 0 lets the kernel pick a free one. Nothing ever accepts on this listener;
        // connections still succeed, because the kernel completes the handshake for those waiting
        // in the queue.
        listener.emplace(context, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        port = listener->local_endpoint().port();
    }
    void TearDown() override
    {
        // Lookups left hanging end now; their completions reach the loop, which still exists.
        system->release();
        // Waits for the worker threads, so it has to come after release(): a lookup still hanging
        // would block it for good.
        pool.join();
        brinova::set_log_sink(old_sink);
        fs::remove_all(dir);
    }

    BlockedDomainTracker& make_tracker()
    {
        BlockedDomainTracker::Options options;
        options.persist_dir = dir;
        options.public_dns_address = "127.0.0.1";
        options.public_dns_port = dns->port();
        // Short limits keep the time-out cases quick. The connection limit of 300 ms is the one
        // that appears as "0.3s" in the time-out line.
        options.dns_timeout = std::chrono::milliseconds(150);
        options.verify_timeout = std::chrono::milliseconds(300);
        // Takes a share in the script by value, so a lookup that is still blocked keeps its mutex
        // and state alive.
        options.system_lookup = [script = system](const std::string& host) { return script->lookup(host); };
        tracker.emplace(options);
        tracker->set_log_callback([this](const EngineNotice& n) { lines.push_back(notice_text(n)); });
        return *tracker;
    }

    // Runs one test connection to completion.
    bool test_connect(const SelectedNic& nic, const std::string& domain, int p)
    {
        // Empty until the task completes, which tells "not finished yet" from a finished test that
        // returned false.
        std::optional<bool> result;
        asio::co_spawn(context, tracker->_test_connect(nic, domain, p, probe_loop), [&](std::exception_ptr e, bool ok) {
            if (e)
                ADD_FAILURE() << "the test threw";
            // Set after an exception too, so that run_until ends at once instead of running to its
            // deadline.
            result = ok;
        });
        run_until([&] { return result.has_value(); });
        EXPECT_TRUE(result.has_value());
        return result.value_or(false);
    }

    // Turns every outcome into one string, the address or "error <kind>: <text>", so that the
    // tables can compare results directly.
    std::string lookup(const SelectedNic& nic, const std::string& domain)
    {
        std::string result;
        bool done = false;
        asio::co_spawn(context,
                       BlockedDomainTracker::_resolve_via_public_dns(domain, nic, "127.0.0.1", dns->port(),
                                                                     std::chrono::milliseconds(150)),
                       [&](std::exception_ptr e, std::string address) {
                           done = true;
                           if (!e) {
                               result = address;
                               return;
                           }
                           try {
                               std::rethrow_exception(e);
                           } catch (const ProbeError& p) {
                               // Handled ahead of the general case because only this type carries
                               // a kind.
                               result = "error " + p.kind() + ": " + p.what();
                           } catch (const std::exception& x) {
                               result = std::string("error other: ") + x.what();
                           }
                       });
        run_until([&] { return done; });
        return result;
    }

    // Runs the loop (the DNS responder keeps it busy for good) until `done`.
    template <typename F>
    void run_until(F done)
    {
        // Bounds a test whose condition never comes true. The context never runs out of work, so a
        // plain run() would not return; handling at most one event, or waiting 100 ms, lets the
        // condition be looked at in between.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            context.run_one_for(std::chrono::milliseconds(100));
    }

    // Declared before the loop: tasks that the loop drops at teardown refer to them.
    std::optional<BlockedDomainTracker> tracker;
    fs::path dir;
    brinova::LogSink old_sink;
    std::shared_ptr<SystemScript> system = std::make_shared<SystemScript>();
    std::vector<std::string> lines;
    asio::io_context context;
    // The responder and the listener are built on the context, so they are declared after it and
    // destroyed before it.
    std::optional<ScriptedDnsResponder> dns;
    std::optional<asio::ip::tcp::acceptor> listener;
    std::uint16_t port = 0;
    // Joined in TearDown, before the loop goes: its calls end on the loop.
    asio::thread_pool pool{4};
    // Comes after the context and the pool because it holds references to both.
    ProbeLoop probe_loop{context, pool};
};

}  // namespace

TEST_F(Probe, PublicLookupThroughTheAdapter)
{
    const struct {
        const char* name;
        ScriptedDnsResponder::Behaviour behaviour;
        const char* domain;
        std::string result;
    } cases[] = {
        {"answered", ScriptedDnsResponder::Behaviour::answer, "SVC.test.", "127.0.0.1"},
        {"unknown name", ScriptedDnsResponder::Behaviour::answer, "nothing.test", "error DnsLookupError: dns rcode=3"},
        {"reply from another port", ScriptedDnsResponder::Behaviour::foreign_sender, "svc.test",
         "error DnsLookupError: mismatched response"},
        {"reply with another ID", ScriptedDnsResponder::Behaviour::wrong_id, "svc.test",
         "error DnsLookupError: mismatched dns response"},
    };
    // This adapter record has an address but neither kind of index, and the public lookup still
    // works. The first case also shows that capitals and a trailing dot do not prevent a match
    // with "svc.test".
    for (const auto& c : cases) {
        dns->set_behaviour(c.behaviour);
        EXPECT_EQ(lookup(lo_nic(std::nullopt), c.domain), c.result) << c.name;
    }
    dns->set_behaviour(ScriptedDnsResponder::Behaviour::silent);
    // The silent responder lets the 150 ms limit run out. Only the kind is compared, not the text
    // after it.
    EXPECT_EQ(lookup(lo_nic(std::nullopt), "svc.test").rfind("error TimeoutError", 0), 0U);

    // Every query is one A question for the name as asked, with RD set.
    ASSERT_EQ(dns->queries().size(), std::size(cases) + 1);
    const Bytes& first = dns->queries().front();
    // A header of 12 octets, the name, then 4 for type and class. The name "SVC.test." takes 1+3
    // and 1+4 octets plus the closing zero, 10 in all; its trailing dot adds nothing.
    EXPECT_EQ(first.size(), 12U + 10U + 4U);
    EXPECT_EQ(first[2], 0x01);
    EXPECT_EQ(first[3], 0x00);
    // The explicit length of 9 covers the two labels with their length octets; the closing zero is
    // appended separately.
    EXPECT_EQ(std::string(first.begin() + 12, first.end() - 4), std::string("\x03SVC\x04test", 9) + '\0');
}

TEST_F(Probe, QuestionOnTheWireAndNamesThatAreNeverSent)
{
    // The longest label DNS allows; the table tries one octet more as well.
    const std::string label63(63, 'a');
    // The literals are split where a hex escape would otherwise swallow the next letter: in
    // "\x07Example" the E would count as a further digit. The lengths are those of the labels, so
    // "Example" and "com" give 1+7+1+3 = 12 octets before the closing zero.
    const struct {
        const char* name;
        std::string domain;
        std::string qname;  // empty: refused before anything is sent
    } cases[] = {
        {"case kept, trailing dots removed", "Example.com..", std::string("\x07" "Example\x03" "com", 12) + '\0'},
        {"non-ASCII label in its IDNA form", "b\xC3\xBC" "cher.de", std::string("\x0dxn--bcher-kva\x02" "de", 17) + '\0'},
        {"63-octet label", label63 + ".com", std::string(1, '\x3f') + label63 + "\x03" "com" + '\0'},
        {"64-octet label", std::string(64, 'a') + ".com", ""},
        {"empty label", "a..b", ""},
        {"empty name", "", ""},
        {"only a dot", ".", ""},
        {"prohibited character", "a\xE2\x80\xA8" "b.de", ""},
    };
    for (const auto& c : cases) {
        // The responder keeps its queries from case to case, so only the difference shows whether
        // this name was sent.
        const std::size_t sent_before = dns->queries().size();
        const std::string result = lookup(lo_nic(std::nullopt), c.domain);
        if (c.qname.empty()) {
            EXPECT_EQ(result.rfind("error DnsLookupError: ", 0), 0U) << c.name << ": " << result;
            EXPECT_EQ(dns->queries().size(), sent_before) << c.name;
            // Nothing was sent, so the last query belongs to an earlier case and must not be
            // compared.
            continue;
        }
        ASSERT_EQ(dns->queries().size(), sent_before + 1) << c.name;
        const Bytes& q = dns->queries().back();
        // Has to stop the test on a mismatch, because the ranges below rely on this length.
        ASSERT_EQ(q.size(), 12U + c.qname.size() + 4U) << c.name;
        // RD alone, one question, type A, class IN.
        EXPECT_EQ(Bytes(q.begin() + 2, q.begin() + 12), (Bytes{0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0})) << c.name;
        EXPECT_EQ(std::string(q.begin() + 12, q.end() - 4), c.qname) << c.name;
        EXPECT_EQ(Bytes(q.end() - 4, q.end()), (Bytes{0, 1, 0, 1})) << c.name;
    }
}

TEST_F(Probe, ConnectsToAnAddressWithoutAnyLookup)
{
    make_tracker();
    EXPECT_TRUE(test_connect(lo_nic(loopback_index()), "127.0.0.1", port));
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(system->asked_so_far().empty());
    EXPECT_TRUE(dns->queries().empty());
}

TEST_F(Probe, SystemAnswerSparesThePublicResolver)
{
    make_tracker();
    system->set_answer("127.0.0.1");
    EXPECT_TRUE(test_connect(lo_nic(loopback_index()), "svc.test", port));
    EXPECT_EQ(system->asked_so_far(), std::vector<std::string>{"svc.test"});
    // The public lookup must wait for the system's outcome; started alongside it, it would have
    // left a query here.
    EXPECT_TRUE(dns->queries().empty());
}

TEST_F(Probe, PublicResolverStandsInForTheSystemOne)
{
    make_tracker();
    // The loop variable hides the member of the same name, hence this->system below. An empty
    // answer fails at once. "hang" is given up after 150 ms, but its call goes on occupying a pool
    // thread until TearDown releases it.
    for (const char* system : {"", "hang"}) {
        this->system->set_answer(system);
        EXPECT_TRUE(test_connect(lo_nic(loopback_index()), "svc.test", port)) << system;
    }
    // One query for each round: both ways of failing lead to the public resolver.
    EXPECT_EQ(dns->queries().size(), 2U);
    // A failing system resolver is not worth a line as long as the public one answers.
    EXPECT_TRUE(lines.empty());
}

TEST_F(Probe, FailureLines)
{
    make_tracker();
    // Binding and closing again yields a port on which nothing listens, so that a connection to it
    // is refused.
    asio::ip::tcp::acceptor closed(context, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto closed_port = closed.local_endpoint().port();
    closed.close();
    const std::string p = std::to_string(closed_port);
    // Each case must fail with exactly the line given. A present if_index of 0 is invalid even
    // though index holds a usable value, and an adapter without a name is shown as "?". The script
    // throws a plain runtime_error, which the line reports as ResolveError, while connection
    // errors appear under their own type and system text.
    const struct {
        const char* name;
        SelectedNic nic;
        const char* domain;
        int port;
        const char* system;
        ScriptedDnsResponder::Behaviour public_dns;
        std::string line;
    } cases[] = {
        {"both resolvers fail", lo_nic(loopback_index()), "nothing.test", port, "", ScriptedDnsResponder::Behaviour::answer,
         "[被墙检测] [lo] DNS解析失败: 系统DNS: ResolveError | 公共DNS(lo): DnsLookupError"},
        {"both resolvers time out", lo_nic(loopback_index()), "svc.test", port, "hang", ScriptedDnsResponder::Behaviour::silent,
         "[被墙检测] [lo] DNS解析失败: 系统DNS: TimeoutError | 公共DNS(lo): TimeoutError"},
        {"zero if_index wins over index", lo_nic(0U, static_cast<int>(loopback_index())), "svc.test", port, "127.0.0.1",
         ScriptedDnsResponder::Behaviour::answer, "[被墙检测] [lo] 无有效 IfIndex"},
        {"no index at all", lo_nic(std::nullopt, 0), "127.0.0.1", port, "", ScriptedDnsResponder::Behaviour::answer,
         "[被墙检测] [lo] 无有效 IfIndex"},
        {"refused", lo_nic(loopback_index()), "127.0.0.1", closed_port, "", ScriptedDnsResponder::Behaviour::answer,
         "[被墙检测] [lo] 连接 127.0.0.1:" + p + " 失败: system_error: Connection refused"},
        {"unknown interface", lo_nic(987654U), "127.0.0.1", port, "", ScriptedDnsResponder::Behaviour::answer,
         "[被墙检测] [lo] 连接 127.0.0.1:" + std::to_string(port) + " 失败: system_error: No such device"},
        {"nameless adapter", [] { SelectedNic n = lo_nic(0U); n.name.clear(); return n; }(), "127.0.0.1", port, "",
         ScriptedDnsResponder::Behaviour::answer, "[被墙检测] [?] 无有效 IfIndex"},
        // The adapter no longer holds its address: the probe cannot go out as it.
        {"address gone", lo_nic(loopback_index(), 0, "192.0.2.77"), "127.0.0.1", port, "",
         ScriptedDnsResponder::Behaviour::answer,
         "[被墙检测] [lo] 连接 127.0.0.1:" + std::to_string(port) + " 失败: system_error: Cannot assign requested address"},
    };
    for (const auto& c : cases) {
        lines.clear();
        system->set_answer(c.system);
        dns->set_behaviour(c.public_dns);
        EXPECT_FALSE(test_connect(c.nic, c.domain, c.port)) << c.name;
        // Comparing the whole list also catches a second line for the same failure.
        EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.name;
    }
}

TEST_F(Probe, AdapterRecordChoosesThePin)
{
    make_tracker();
    // In the first case index names no existing interface, which the failure table shows to be an
    // error when used as the pin; success therefore means that it was ignored. With an empty
    // address, no source address is bound.
    const struct {
        const char* name;
        SelectedNic nic;
    } cases[] = {
        {"if_index wins over index", lo_nic(loopback_index(), 987654)},
        {"index when there is no if_index", lo_nic(std::nullopt, static_cast<int>(loopback_index()))},
        {"no address: pinned by the interface alone", lo_nic(loopback_index(), 0, "")},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(test_connect(c.nic, "127.0.0.1", port)) << c.name;
    EXPECT_TRUE(lines.empty());
}

TEST_F(Probe, PortZeroMeansHttps)
{
    make_tracker();
    system->set_answer("127.0.0.1");
    // The result is ignored because it depends on whether the machine serves port 443. A failure
    // has to name that port in its line; a success logs nothing and leaves the loop below without
    // work.
    test_connect(lo_nic(loopback_index()), "svc.test", 0);
    EXPECT_EQ(system->asked_so_far(), std::vector<std::string>{"svc.test"});
    for (const auto& l : lines)
        EXPECT_NE(l.find("svc.test:443"), std::string::npos) << l;
}

namespace {

// A listener whose accept queue is full: further connection attempts get no answer.
struct SilentListener {
    explicit SilentListener(asio::io_context& context)
        : acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), false)
    {
        // The constructor already listens with the default queue length; listening again shrinks
        // it, so that a few connections nobody accepts are enough to fill it.
        acceptor.listen(0);
        const auto target = acceptor.local_endpoint();
        for (int i = 0; i < 2; ++i) {
            fillers.emplace_back(context);
            // The outcome does not matter. The sockets only have to stay open to hold their places
            // in the queue.
            fillers.back().async_connect(target, [](const asio::error_code&) {});
        }
        context.run_for(std::chrono::milliseconds(100));
        // Clears the stopped state that a run can leave behind, with which later runs would return
        // at once.
        context.restart();
    }
    asio::ip::tcp::acceptor acceptor;
    // A list keeps the first socket in place while the second is added and the first connect is
    // still pending.
    std::list<asio::ip::tcp::socket> fillers;
};

}  // namespace

TEST_F(Probe, ConnectTimeOutAndCancellation)
{
    make_tracker();
    SilentListener silent(context);
    const std::string target = "127.0.0.1:" + std::to_string(silent.acceptor.local_endpoint().port());
    EXPECT_FALSE(test_connect(lo_nic(loopback_index()), "127.0.0.1", silent.acceptor.local_endpoint().port()));
    EXPECT_EQ(lines, std::vector<std::string>{"[被墙检测] [lo] TCP连接 " + target + " 超时(0.3s)"});

    // Cancelled while waiting: no line, and the cancellation reaches the caller.
    lines.clear();
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool done = false;
    // Started by hand rather than through test_connect, which has no way to attach a cancellation
    // slot.
    asio::co_spawn(context, tracker->_test_connect(lo_nic(loopback_index()), "127.0.0.1", silent.acceptor.local_endpoint().port(),
                                           probe_loop),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool) {
                       failure = e;
                       done = true;
                   }));
    // Long enough for the task to reach its connect, and well short of the 300 ms after which it
    // would time out by itself.
    context.run_for(std::chrono::milliseconds(50));
    cancel.emit(asio::cancellation_type::terminal);
    run_until([&] { return done; });
    EXPECT_TRUE(done);
    // Cancellation must arrive as an exception: a plain false would read as a failed connection
    // and could count against the domain.
    EXPECT_TRUE(failure != nullptr);
    EXPECT_TRUE(lines.empty());
}

namespace {

// An engine that reports one failure from its loop and then serves until stopped.
class ReportingEngine : public brinova::EngineRuntime {
public:
    explicit ReportingEngine(std::function<void(ReportingEngine&)> report) : _report(std::move(report)) {}
    // Halts the thread here, while _report and the _serve override still exist; the base
    // destructor would run after both are gone.
    ~ReportingEngine() override { _halt_thread(); }

protected:
    asio::awaitable<void> _serve() override
    {
        // Runs on the engine's own loop and hands over the engine itself as the spawner for the
        // tracker's tasks.
        _report(*this);
        co_await wait_for_stop();
    }

private:
    std::function<void(ReportingEngine&)> _report;
};

}  // namespace

TEST_F(Probe, AnEngineStopsWithoutWaitingForAHangingSystemLookup)
{
    BlockedDomainTracker::Options options;
    options.persist_dir = dir;
    options.public_dns_address = "127.0.0.1";
    options.public_dns_port = dns->port();
    // Only the system lookup is in the way; its own time limit is far off.
    options.dns_timeout = std::chrono::hours(1);
    options.system_lookup = [script = system](const std::string& host) { return script->lookup(host); };
    system->set_answer("hang");
    tracker.emplace(options);
    // Needed here because this test goes through on_connect_failure; the tests using make_tracker
    // call the connection test directly.
    tracker->set_enabled(true);
    // The reports come from the engine's thread, so lines is read only after engine->wait has
    // returned.
    tracker->set_log_callback([this](const EngineNotice& n) { lines.push_back(notice_text(n)); });

    SelectedNic failed = lo_nic(loopback_index());
    failed.name = "wan-1";
    // Both records point to loopback under different names, which gives the verification a second
    // adapter besides the one that failed.
    const std::vector<SelectedNic> nics{failed, lo_nic(loopback_index())};
    // Atomic because the slot below runs on whichever thread emits the signal.
    std::atomic<bool> stopped{false};
    auto engine = std::make_unique<ReportingEngine>([&](ReportingEngine& self) {
        tracker->on_connect_failure("wan-1", "svc.test", port, failed, nics, self);
    });
    // The direct connection runs the slot at the moment of the signal. A queued one would need an
    // event loop on the test's thread, and none runs here.
    QObject::connect(engine.get(), &brinova::EngineRuntime::stopped, engine.get(), [&] { stopped = true; },
                     Qt::DirectConnection);
    engine->start();
    // The name is recorded just before the lookup blocks, so from here on the stop meets a lookup
    // in progress.
    ASSERT_TRUE(brinova::test::wait_until([&] { return system->asked_so_far().size() == 1; }));

    engine->stop();
    // Ten seconds against a lookup limit of one hour: the wait can succeed only if the stop itself
    // ends the task.
    ASSERT_TRUE(engine->wait(QDeadlineTimer(10000))) << "the stop waited for the lookup";
    EXPECT_TRUE(stopped.load());
    // The lookup is still in the resolver: its thread was left behind, not joined.
    EXPECT_EQ(engine->blocking_threads_alive(), 1U);
    EXPECT_EQ(lines.size(), 2U);  // the report and the first try; the stop adds no line
    // A verification cut short is no verdict, so the domain must not be listed as blocked.
    EXPECT_TRUE(tracker->all_blocked().empty());

    system->release();
    // The count is asked of the engine, so the engine has to live until the abandoned thread has
    // ended by itself.
    EXPECT_TRUE(brinova::test::wait_until([&] { return engine->blocking_threads_alive() == 0; }));
    engine.reset();

    // The pair was freed with the stopped task: a new report starts a new verification.
    const std::size_t before = lines.size();
    // The context is not run after this, so the spawned task never starts. The one new line is
    // therefore written by on_connect_failure itself, and its absence would mean that the pair
    // still counts as being verified.
    ProbeLoop again(context, pool);
    tracker->on_connect_failure("wan-1", "svc.test", port, failed, nics, again);
    EXPECT_EQ(lines.size(), before + 1);
}
