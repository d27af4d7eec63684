/*
 * Checks the probe from its parts up to the built program: flag lookup, address parsing, the
 * statistics of a run, and the JSON line. A scripted sender replaces the network for run_probe, so
 * losses, latencies and bind failures are exact and need no privileges. The last test starts the
 * real executable, but only with arguments that fail before anything is sent.
 */
#include "probe.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>

using namespace diagnostic;

namespace {

// Plays back a scripted outcome per round.
class ScriptedSender : public EchoSender {
public:
    // Passing false for opens makes open() fail, which stands for a system that refuses the ICMP
    // socket.
    explicit ScriptedSender(std::vector<EchoOutcome> script, bool opens = true)
        : _script(script.begin(), script.end()), _opens(opens) {}
    bool open() override { return _opens; }
    // Ignores the addresses and records the payload and timeout of the latest call, so a test can
    // check what run_probe asked for.
    EchoOutcome send_echo(uint32_t, uint32_t, int, std::string_view payload, uint32_t timeout_ms) override
    {
        ++calls;
        last_payload = std::string(payload);
        last_timeout = timeout_ms;
        // A script that has run out yields losses, so extra rounds show up in calls instead of
        // reading an empty deque.
        if (_script.empty())
            return {EchoOutcome::Kind::Lost, 0};
        auto o = _script.front();
        _script.pop_front();
        return o;
    }
    int calls = 0;
    std::string last_payload;
    uint32_t last_timeout = 0;

private:
    std::deque<EchoOutcome> _script;
    bool _opens;
};

EchoOutcome reply(uint32_t ms) { return {EchoOutcome::Kind::Reply, ms}; }
EchoOutcome lost() { return {EchoOutcome::Kind::Lost, 0}; }
EchoOutcome bind_failed() { return {EchoOutcome::Kind::BindFailed, 0}; }

std::vector<EchoOutcome> repeat(EchoOutcome o, int n) { return std::vector<EchoOutcome>(static_cast<size_t>(n), o); }

// Takes the first list by value, so it can be extended and returned without touching the caller's
// copy.
std::vector<EchoOutcome> concat(std::vector<EchoOutcome> a, const std::vector<EchoOutcome>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(DiagnosticFlags, FirstMatchAndBothForms)
{
    struct Case { std::vector<std::string> args; const char* flag; std::optional<std::string> expected; };
    // A missing value gives nullopt, but "--src-ip=" gives an empty string. The separate form
    // takes the next argument whatever it looks like, so "--target-ip" itself can become the
    // value. The earliest match wins across both forms, and "--src-ipx" does not match by prefix.
    const std::array cases{
        Case{{}, "--src-ip", std::nullopt},
        Case{{"--src-ip"}, "--src-ip", std::nullopt},
        Case{{"--src-ip="}, "--src-ip", ""},
        Case{{"--src-ip", "10.0.0.5", "--src-ip", "10.0.0.6"}, "--src-ip", "10.0.0.5"},
        Case{{"--src-ip=10.0.0.7", "--src-ip", "10.0.0.6"}, "--src-ip", "10.0.0.7"},
        Case{{"--src-ip", "--target-ip", "1.1.1.1"}, "--src-ip", "--target-ip"},
        Case{{"--target-ip", "1.1.1.1", "--src-ip", "2.2.2.2"}, "--src-ip", "2.2.2.2"},
        Case{{"--src-ipx", "1.1.1.1"}, "--src-ip", std::nullopt},
        Case{{"--unknown", "--target-ip=8.8.8.8"}, "--target-ip", "8.8.8.8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flag_value(c.args, c.flag), c.expected) << ::testing::PrintToString(c.args);
}

TEST(DiagnosticAddress, ParsesDottedQuadsOnly)
{
    struct Case { const char* text; std::optional<std::array<uint8_t, 4>> bytes; };
    using B = std::array<uint8_t, 4>;
    // Leading zeros are read as decimal, so "010" is 10 and not octal 8. A plus sign and
    // surrounding white space are accepted, including the UTF-8 ideographic and no-break spaces.
    // That literal is split because a digit straight after a hex escape would be read as part of
    // it.
    const std::array cases{
        Case{"10.0.0.1", B{10, 0, 0, 1}},
        Case{"+10.0.0.1", B{10, 0, 0, 1}},
        Case{"010.000.000.001", B{10, 0, 0, 1}},
        Case{"  192.168.1.9 \t", B{192, 168, 1, 9}},
        Case{"\xe3\x80\x80" "1.2.3.4" "\xc2\xa0", B{1, 2, 3, 4}},
        Case{"255.255.255.255", B{255, 255, 255, 255}},
        Case{"256.1.1.1", std::nullopt},
        Case{"1.2.3", std::nullopt},
        Case{"1.2.3.4.", std::nullopt},
        Case{"1..2.3", std::nullopt},
        Case{"-1.2.3.4", std::nullopt},
        Case{"1.2.3.4 5", std::nullopt},
        Case{"+.1.2.3", std::nullopt},
        Case{"1.2.3.0x1", std::nullopt},
        Case{"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_ipv4(c.text);
        // Has to be fatal: the comparison below dereferences the expected bytes whenever parsing
        // succeeded.
        ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
        if (got) {
            std::array<uint8_t, 4> b{};
            // Comparing the bytes as they lie in memory pins network order, with the first octet
            // first, on any host.
            std::memcpy(b.data(), &*got, 4);
            EXPECT_EQ(b, *c.bytes) << c.text;
        }
    }
}

TEST(DiagnosticRun, StatisticsAndStatusTable)
{
    struct Case {
        const char* name;
        std::vector<EchoOutcome> script;
        const char* status;
        uint32_t loss, avg, jitter, received;
        const char* note;
    };
    // Five replies of 1 ms and five of 2 ms sum to 15; the average 1.5 is expected as 1, so it is
    // cut and not rounded.
    std::vector<EchoOutcome> alternating;
    for (int i = 0; i < 10; ++i)
        alternating.push_back(reply(i % 2 ? 2 : 1));
    // Jitter matches the longest minus the shortest reply: 110 - 10 = 100 is still available, 111
    // - 10 = 101 is unstable. The average covers answered rounds only, so nine replies of 5 ms
    // give 45 / 9 = 5. One bind failure makes the result unavailable, although the same nine
    // answers with a plain loss are just unstable.
    const std::vector<Case> cases{
        {"alternating 1 and 2", alternating, "available", 0, 1, 1, 10, ""},
        {"jitter exactly 100", concat({reply(10)}, repeat(reply(110), 9)), "available", 0, 100, 100, 10, ""},
        {"jitter 101", concat({reply(10)}, repeat(reply(111), 9)), "unstable", 0, 100, 101, 10, ""},
        {"nine answers", concat({lost()}, repeat(reply(5), 9)), "unstable", 10, 5, 0, 9, ""},
        {"one answer", concat({reply(7)}, repeat(lost(), 9)), "unstable", 90, 7, 0, 1, ""},
        {"no answer", repeat(lost(), 10), "unavailable", 100, 0, 0, 0, ""},
        {"bind failure once", concat({bind_failed()}, repeat(reply(3), 9)), "unavailable", 10, 3, 0, 9,
         "source bind failed (ENETUNREACH)"},
    };
    for (const auto& c : cases) {
        // The sender uses up its script, so each case needs a new one.
        ScriptedSender sender(c.script);
        const auto r = run_probe({"--src-ip", "10.0.0.2", "--target-ip", "10.0.0.1"}, sender);
        SCOPED_TRACE(c.name);
        // Ten rounds run whatever the outcomes are; even a bind failure in the first does not end
        // the run early.
        EXPECT_EQ(sender.calls, 10);
        EXPECT_EQ(sender.last_payload, "Brinova-Diagnostic-Probe");
        EXPECT_EQ(sender.last_timeout, 1000U);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.loss_rate, c.loss);
        EXPECT_EQ(r.avg_latency_ms, c.avg);
        EXPECT_EQ(r.jitter_ms, c.jitter);
        EXPECT_EQ(r.sent, 10U);
        EXPECT_EQ(r.received, c.received);
        EXPECT_EQ(r.note, c.note);
    }
}

TEST(DiagnosticRun, EarlyFailuresSendNothing)
{
    struct Case { std::vector<std::string> args; bool opens; const char* note; const char* src; const char* target; };
    const std::array cases{
        Case{{}, true, "missing --src-ip", "", ""},
        Case{{"--target-ip", "1.1.1.1", "--src-ip"}, true, "missing --src-ip", "", ""},
        Case{{"--src-ip="}, true, "invalid --src-ip", "", "223.5.5.5"},
        Case{{"--src-ip", "--target-ip", "1.1.1.1"}, true, "invalid --src-ip", "--target-ip", "1.1.1.1"},
        Case{{"--src-ip", "10.0.0.1", "--target-ip", "1.2.3"}, true, "invalid --target-ip", "10.0.0.1", "1.2.3"},
        Case{{"--src-ip", " 10.0.0.1 "}, false, "ICMP socket failed", " 10.0.0.1 ", "223.5.5.5"},
    };
    for (const auto& c : cases) {
        ScriptedSender sender({}, c.opens);
        const auto r = run_probe(c.args, sender);
        EXPECT_EQ(sender.calls, 0);
        EXPECT_EQ(r.note, c.note);
        EXPECT_EQ(r.src_ip, c.src);
        EXPECT_EQ(r.target_ip, c.target);
        EXPECT_EQ(r.status, "unavailable");
        // Loss is 100 although nothing was sent, so a failed start cannot look like a loss-free
        // run.
        EXPECT_EQ(r.loss_rate, 100U);
        EXPECT_EQ(r.sent, 0U);
    }
}

TEST(DiagnosticOutput, OneCompactLineWithEscapedTexts)
{
    // A default-constructed result already reads as unavailable with full loss; the expected line
    // also fixes the order of the keys.
    ProbeResult r;
    r.note = "missing --src-ip";
    EXPECT_EQ(format_result(r),
              "{\"status\":\"unavailable\",\"loss_rate\":100,\"avg_latency_ms\":0,\"jitter_ms\":0,\"sent\":0,"
              "\"received\":0,\"src_ip\":\"\",\"target_ip\":\"\",\"note\":\"missing --src-ip\"}\n");
    r.src_ip = "a\"b\\c";
    r.target_ip = "x\ny\r\x01";
    const auto line = format_result(r);
    EXPECT_NE(line.find(R"("src_ip":"a\"b\\c")"), std::string::npos);
    // Control characters cannot split the line or break the JSON.
    EXPECT_NE(line.find(R"("target_ip":"x\ny\r\u0001")"), std::string::npos);
    // The newline inside target_ip is written as an escape, so the only real one ends the line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(DiagnosticProgram, PrintsExactlyOneLineAndExitsZero)
{
    const std::string exe = std::string(BRINOVA_BINARY_DIR) + "/bin/diagnostic";
    // Each run is refused while its arguments are checked, so this test needs neither a network
    // nor ICMP rights.
    const std::vector<std::vector<std::string>> runs{
        {},
        {"--src-ip", "not-an-address"},
        {"--src-ip", "127.0.0.1", "--target-ip", "1.2.3.4.5"},
        {"--src-ip", "bad\nline\"quote"},
    };
    for (const auto& args : runs) {
        const auto r = brinova::platform::run_process(exe, args);
        ASSERT_TRUE(r.started) << r.error;
        // A failed probe is reported in the JSON, not through the exit code, and stderr stays
        // empty.
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.err.empty());
        // On empty output find() gives npos and size() - 1 wraps to the same value, so the
        // single-line check below would pass without this.
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        EXPECT_EQ(r.out.find('\r'), std::string::npos);
        // rfind with position 0 looks for a match at the very start only, which makes it a prefix
        // test.
        EXPECT_EQ(r.out.rfind("{\"status\":\"unavailable\",\"loss_rate\":100,", 0), 0U) << r.out;
    }
}
