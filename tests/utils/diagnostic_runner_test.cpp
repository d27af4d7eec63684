/*
 * Checks how the text a probe process prints becomes a DiagnosticResult, and how that result and a
 * SelectedNic become configuration checks. The plain tests feed literal JSON and text to the
 * parsing helpers. The fixture tests write a shell script into a scratch folder, run it through
 * run_diagnostic_blocking or the awaitable run_diagnostic, and inspect both the result and the log
 * lines. The fixture replaces the process-wide working folder and log sink, so each setup has to
 * be undone before another test depends on either.
 */
#include "utils/diagnostic_runner.h"

#include "utils/log.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brinova;

TEST(DiagnosticNormalize, StatusAndNumbersTable)
{
    struct Case { const char* json; const char* status; int64_t loss; int64_t jitter; };
    // Status matching ignores case but not surrounding blanks, so " unstable" falls back to
    // unavailable, while numeric strings are trimmed first. JSON fractions are cut toward zero
    // (12.7 gives 12, -0.5 gives 0), but the string "12.5" is not a whole number and yields the
    // default loss of 100. The default jitter is 0, and negative values are not clamped.
    const std::array cases{
        Case{R"({"status":"AVAILABLE","loss_rate":0,"jitter_ms":3})", "available", 0, 3},
        Case{R"({"status":"ok","loss_rate":"30"})", "unavailable", 30, 0},
        Case{R"({"status":" unstable","loss_rate":" 30 "})", "unavailable", 30, 0},
        Case{R"({"status":7,"loss_rate":"12.5"})", "unavailable", 100, 0},
        Case{R"({"loss_rate":12.7,"jitter_ms":-0.5})", "unavailable", 12, 0},
        Case{R"({"status":"Unstable","loss_rate":true,"jitter_ms":-4})", "unstable", 1, -4},
        Case{R"({"loss_rate":null,"jitter_ms":[1]})", "unavailable", 100, 0},
        Case{R"({"loss_rate":"-20","jitter_ms":"+5"})", "unavailable", -20, 5},
    };
    for (const auto& c : cases) {
        const auto r = _normalize(ordered_json::parse(c.json), "10.0.0.2", "1.1.1.1");
        EXPECT_EQ(r.status, c.status) << c.json;
        EXPECT_EQ(r.loss_rate, c.loss) << c.json;
        EXPECT_EQ(r.jitter_ms, c.jitter) << c.json;
    }
}

TEST(DiagnosticNormalize, TextFieldsNonObjectsAndKeyOrder)
{
    const auto kept = _normalize(ordered_json::parse(R"({"extra":1,"note":"n"})"), "10.0.0.2", "1.1.1.1");
    EXPECT_EQ(kept.src_ip, "10.0.0.2");
    EXPECT_EQ(kept.target_ip, "1.1.1.1");
    EXPECT_EQ(kept.note, "n");
    // Addresses echoed by the probe win over the ones passed in, and a value that is not a string
    // is turned into text.
    const auto echoed = _normalize(ordered_json::parse(R"({"src_ip":"9.9.9.9","target_ip":5})"), "a", "b");
    EXPECT_EQ(echoed.src_ip, "9.9.9.9");
    EXPECT_EQ(echoed.target_ip, "5");
    // These inputs are all valid JSON but not objects, so they take the malformed path instead of
    // failing to parse.
    for (const char* bad : {"[1]", "3", "\"x\"", "null"}) {
        const auto r = _normalize(ordered_json::parse(bad), "a", "b");
        EXPECT_EQ(r.note, "malformed kernel output") << bad;
        EXPECT_EQ(r.loss_rate, 100);
    }
    const std::string keys = to_json(kept).dump();
    // Position 1 is right after the opening brace, which makes status the first key; the two
    // checks below pin the relative order of later keys.
    EXPECT_EQ(keys.find("\"status\""), 1U);
    EXPECT_LT(keys.find("\"received\""), keys.find("\"src_ip\""));
    EXPECT_LT(keys.find("\"target_ip\""), keys.find("\"note\""));
}

TEST(DiagnosticOutputLines, LastNonBlankLineWins)
{
    struct Case { std::string out; std::string expected; };
    // Vertical tab, form feed and U+2028 (e2 80 a8) end a line just as newline does, and an
    // invalid UTF-8 byte comes back as U+FFFD. Literals are split after some hex escapes because a
    // following "b" would be read as another hex digit.
    const std::array cases{
        Case{"", ""},
        Case{"  \n\r\n \t ", ""},
        Case{"first\nsecond\n", "second"},
        Case{"a\r\nb\r\n\r\n  \r\n", "b"},
        Case{"a\x0b" "b\x0c", "b"},
        Case{"a\xe2\x80\xa8" "b", "b"},
        Case{"x\xff\n", "x\xef\xbf\xbd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_last_output_line(c.out), c.expected) << c.out;
}

TEST(DiagnosticChecks, ChecksTable)
{
    SelectedNic nic;
    nic.ip = "10.0.0.2";
    nic.gateway = " 10.0.0.1 ";
    nic.dns_servers = {"1.1.1.1", "  8.8.8.8 ", " "};
    nic.metric = 0;
    nic.is_auto = false;
    DiagnosticResult ok;
    const auto checks = build_configuration_checks(nic, ok);
    // Gateway and DNS entries are trimmed, blank DNS entries are dropped, and a metric of 0 counts
    // as set rather than missing.
    const std::vector<ConfigurationCheck> expected{
        {"source_binding", "pass", "10.0.0.2", std::nullopt},
        {"gateway", "pass", "10.0.0.1", std::nullopt},
        {"dns", "pass", "1.1.1.1, 8.8.8.8", std::nullopt},
        {"metric", "pass", "0", "fixed"},
    };
    EXPECT_EQ(checks, expected);

    SelectedNic bare;
    bare.gateway = "   ";
    DiagnosticResult failed;
    failed.src_ip = "10.0.0.9";
    // The bind failure text is matched without regard to case, and the whole note replaces the
    // source address as the value of the check.
    for (const char* note : {"source bind failed (ENETUNREACH)", "Bind FAILED", "err 1231"}) {
        failed.note = note;
        const auto c = build_configuration_checks(bare, failed);
        EXPECT_EQ(c[0], (ConfigurationCheck{"source_binding", "fail", note, std::nullopt}));
        EXPECT_EQ(c[1], (ConfigurationCheck{"gateway", "warn", "", std::nullopt}));
        EXPECT_EQ(c[2], (ConfigurationCheck{"dns", "warn", "", std::nullopt}));
        EXPECT_EQ(c[3], (ConfigurationCheck{"metric", "warn", "", "auto"}));
    }
}

// Runs in a scratch working folder, where a stand-in probe script can be put.
class DiagnosticRunner : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old folder must be read before the change below, or TearDown would have nowhere to
        // return to. The process id keeps test processes running at the same time apart.
        _old = fs::current_path();
        _dir = fs::temp_directory_path() / ("brinova-diag-" + std::to_string(::getpid()));
        fs::remove_all(_dir);
        fs::create_directories(_dir);
        fs::current_path(_dir);
        _old_sink = set_log_sink([this](const std::string& l) { lines.push_back(l); });
    }
    void TearDown() override
    {
        // The sink holds a pointer to this fixture, so it has to be replaced before the fixture is
        // destroyed. The working folder is restored before the scratch folder is deleted, so the
        // process is not left inside a removed directory.
        set_log_sink(_old_sink);
        fs::current_path(_old);
        fs::remove_all(_dir);
    }
    void stand_in(const std::string& body)
    {
        const auto p = _dir / DIAGNOSTIC_EXE_NAME;
        // The stream is a temporary, so the script is flushed and closed when this statement ends.
        // Running a file still open for writing can fail on Linux.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    std::vector<std::string> lines;

private:
    fs::path _old, _dir;
    LogSink _old_sink;
};

TEST_F(DiagnosticRunner, OutputTable)
{
    struct Case { const char* script; const char* status; const char* note; bool warns; };
    // Each script's last line that is not blank decides the outcome, which is why the noise line
    // is ignored and "not json" beats the valid object before it. The final case joins the four
    // arguments into the note, pinning their order and the default target.
    const std::array cases{
        Case{R"(printf 'noise\r\n{"status":"available","loss_rate":0,"sent":10,"received":10}\r\n')", "available", "", false},
        Case{R"(printf '   \n\n')", "unavailable", "empty kernel output", false},
        Case{R"(printf '{"status":"available"}\nnot json\n')", "unavailable", "bad json", true},
        Case{R"(printf '[1,2]\n')", "unavailable", "malformed kernel output", false},
        Case{R"(printf '{"status":"unstable","note":"%s"}\n' "$1$2$3$4")", "unstable", "--src-ip10.0.0.2--target-ip223.5.5.5", false},
    };
    for (const auto& c : cases) {
        stand_in(c.script);
        lines.clear();
        const auto r = run_diagnostic_blocking("10.0.0.2");
        EXPECT_EQ(r.status, c.status) << c.script;
        EXPECT_EQ(r.note, c.note) << c.script;
        EXPECT_EQ(r.src_ip, "10.0.0.2");
        bool warned = false;
        for (const auto& l : lines)
            warned = warned || l.find(" - WARNING - ") != std::string::npos;
        EXPECT_EQ(warned, c.warns) << c.script;
    }
}

TEST_F(DiagnosticRunner, BadJsonWarningCarriesAtMost200Characters)
{
    // The shell pads 0 to 300 digits and turns them into 300 "x" characters, which is longer than
    // the cap and not JSON.
    stand_in("printf '%0300d\\n' 0 | tr 0 x");
    const auto r = run_diagnostic_blocking("10.0.0.2");
    EXPECT_EQ(r.note, "bad json");
    ASSERT_FALSE(lines.empty());
    const auto& l = lines.back();
    // Finding 200 in a row but not 201 shows the cut is at exactly 200.
    EXPECT_NE(l.find(" | 原始: " + std::string(200, 'x')), std::string::npos);
    EXPECT_EQ(l.find(std::string(201, 'x')), std::string::npos);
}

TEST_F(DiagnosticRunner, ProbeThatHangsIsKilledAndReaped)
{
    stand_in("sleep 30");
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_diagnostic_blocking("10.0.0.2", DEFAULT_TARGET_IP, 0.5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.note, "timeout");
    EXPECT_EQ(r.status, "unavailable");
    // With WNOHANG, waitpid would return 0 for a child still running and its id for a zombie; -1
    // means no child remains.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
}

TEST_F(DiagnosticRunner, MissingProbeAndEmptySource)
{
    lines.clear();
    const auto empty = run_diagnostic_blocking("", "1.1.1.1");
    EXPECT_EQ(empty.note, "empty src_ip");
    EXPECT_EQ(empty.target_ip, "1.1.1.1");
    EXPECT_TRUE(lines.empty());

    // No script was written in this test, so the lookup fails. The single log line expected below
    // must come from this call, as the empty source logged nothing.
    const auto missing = run_diagnostic_blocking("10.0.0.2");
    EXPECT_EQ(missing.note, "diagnostic not found");
    EXPECT_FALSE(brinova::probe_ran(missing));
    EXPECT_FALSE(brinova::probe_ran(empty));
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("未找到 diagnostic，尝试过: ['"), std::string::npos);
    EXPECT_NE(lines[0].find((fs::current_path() / DIAGNOSTIC_EXE_NAME).string()), std::string::npos);
}

TEST_F(DiagnosticRunner, AwaitableResumesOnTheCallersLoop)
{
    stand_in(R"(printf '{"status":"available","loss_rate":0}\n')");
    asio::io_context io;
    DiagnosticResult got;
    std::thread::id resumed_on;
    // The lambda captures locals by reference, which holds because io.run() below returns only
    // once the coroutine has finished.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        got = co_await run_diagnostic("10.0.0.2");
        // Recorded after the co_await, so it names the thread that resumed the coroutine, which
        // must be the one calling io.run().
        resumed_on = std::this_thread::get_id();
    }, asio::detached);
    io.run();
    EXPECT_EQ(got.status, "available");
    EXPECT_TRUE(resumed_on == std::this_thread::get_id());
}
