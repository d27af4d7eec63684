// Files the user stored, damaged or unreadable, through a whole run of the
// program: start, the window on screen, and either way out (closing the window,
// or a termination request, which takes the tray's Exit). What stood there
// before is still there afterwards, byte for byte: moved aside or left alone.
#include "support/temp_home.h"
#include "support/unprivileged_start.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const QString kBrinova = QStringLiteral(BRINOVA_BINARY_DIR "/bin/Brinova");
// The same program with a hand that closes its window once it shows.
const QString kClosingBrinova = QStringLiteral(BRINOVA_TEST_BIN_DIR "/closing_brinova");

// close_window runs the helper program that closes its own window, so run_session just waits for
// it to end; terminate runs the real program and sends it SIGTERM.
enum class Exit { close_window, terminate };

std::string bytes_of(const fs::path& file)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const fs::path& file, const std::string& bytes)
{
    // The parent folders are made first because ofstream does not create them. Bytes already in
    // the file are replaced.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// What stands at a path, as a comparable text: the kind, a link's target and
// a regular file's bytes (a FIFO is never opened).
std::string state_of(const fs::path& path)
{
    // symlink_status looks at the link itself, so a dangling link is reported as a link and not as
    // "nothing".
    const auto st = fs::symlink_status(path);
    if (!fs::exists(st))
        return "nothing";
    if (fs::is_symlink(st))
        return "link to " + fs::read_symlink(path).string();
    if (fs::is_fifo(st))
        return "fifo";
    if (fs::is_directory(st))
        return "folder";
    // The "file " prefix keeps a regular file apart from the other kinds whatever its bytes are,
    // and lets a caller test the first byte, as in "file {".
    return "file " + bytes_of(path);
}

// The copies kept beside `file`.
std::vector<fs::path> asides_of(const fs::path& file)
{
    std::vector<fs::path> found;
    // Iterating a missing folder would throw; no folder simply means no copies.
    if (!fs::is_directory(file.parent_path()))
        return found;
    // rfind with position 0 is a starts-with test: for config.json it accepts config.json.damaged-
    // followed by anything. The iteration order is unspecified, so callers check the count before
    // they use the first entry.
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().rfind(file.filename().string() + ".damaged-", 0) == 0)
            found.push_back(entry.path());
    return found;
}

// A private home, configuration and runtime folder for one run.
struct ProgramHome {
    // The paths below are initialised from this member and from one another in declaration order,
    // so home has to stay first, and data has to stay ahead of config and blocked.
    brinova::test::TempHome home;
    fs::path runtime = home.path() / "run";
    fs::path data = home.path() / ".brinova";
    fs::path config = data / "config.json";
    fs::path blocked = data / "blocked_domains.json";
    fs::path ui_settings = home.path() / ".config" / "Tevrandel" / "Brinova.conf";

    ProgramHome()
    {
        fs::create_directory(runtime);
        // A runtime folder under XDG rules is open to its owner alone. Replacing the mode sets
        // exactly 0700, whatever the umask left.
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    }
    QProcessEnvironment environment() const
    {
        // Starts from the test's own environment and overrides what would lead to the real user's
        // files; the offscreen platform needs no display.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.path().string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((home.path() / ".config").string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }
    // Everything laid out in the home becomes the user's, links themselves included.
    void give_to(uid_t uid, gid_t gid) const
    {
        ::lchown(home.path().c_str(), uid, gid);
        // The iterator does not descend through linked folders and lchown changes a link rather
        // than its target, so nothing outside the home changes owner.
        for (const auto& entry : fs::recursive_directory_iterator(home.path()))
            ::lchown(entry.path().c_str(), uid, gid);
    }
};

// ended stays false when the program had to be killed. exit_code is -1 unless the program exited
// normally, so a crash cannot pass for exit code 0.
struct Session {
    bool ended = false;
    int exit_code = -1;
    std::string out;
};

// One run as a user of its own (root keeps to root's home whatever HOME says):
// start, wait for the window, leave by `exit`.
Session run_session(const ProgramHome& home, Exit exit)
{
    // The result is used unchecked, so callers first skip the test when no such start is possible.
    const auto start = brinova::test::as_nobody_with_network_rights(exit == Exit::close_window ? kClosingBrinova
                                                                                                : kBrinova);
    // The files were laid out by root. They change hands before the start, or the program, running
    // as another user, could not rename or rewrite them.
    home.give_to(start->uid, start->gid);
    QProcess program;
    program.setProcessEnvironment(home.environment());
    // With both streams in one buffer, a single search finds a message wherever it was printed.
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(start->program, start->args);
    Session session;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ends at the window message, at the program's exit or after 60 seconds. The search covers the
    // whole text gathered so far, so a message split between two reads is still found.
    while (std::chrono::steady_clock::now() < deadline && program.state() != QProcess::NotRunning &&
           session.out.find("主界面已启动") == std::string::npos) {
        program.waitForReadyRead(50);
        session.out += program.readAll().toStdString();
    }
    // The state check matters: processId() is 0 once the program has ended, and kill(0, ...) would
    // signal the test's own process group. After a timeout the signal goes out too, and the
    // missing window message then fails the test.
    if (exit == Exit::terminate && program.state() != QProcess::NotRunning)
        ::kill(pid_t(program.processId()), SIGTERM);
    session.ended = program.waitForFinished(60000);
    // The kill only clears the process away before QProcess is destroyed; ended keeps its false,
    // so the run still counts as hung.
    if (!session.ended) {
        program.kill();
        program.waitForFinished(5000);
    }
    // Picks up what was printed after the loop stopped reading, including messages from the
    // shutdown.
    session.out += program.readAll().toStdString();
    session.exit_code = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    return session;
}

// One stored file to survive. make runs before the program starts and may lay out more than the
// path it returns, such as a link's target.
struct Case {
    const char* name;
    // Lays the files out; returns the path whose content must survive.
    std::function<fs::path(const ProgramHome&)> make;
    bool moved;  // true: kept aside; false: left where it is
};

// 200 nested empty lists. Inside the object and list of config_too_deep they make 202 levels of
// correctly closed JSON, so depth is the one thing wrong with it.
const std::string kDeep = std::string(200, '[') + std::string(200, ']');

// Each damaged text has a single flaw: a comma before the closing brace, a number beyond the range
// of a double (about 1.8e308), or the byte 0xff, which cannot occur in UTF-8.
const Case kCases[] = {
    {"config_trailing_comma",
     [](const ProgramHome& h) { write_bytes(h.config, "{\r\n  \"socks_port\": 20000,\r\n}"); return h.config; }, true},
    {"config_number_out_of_range",
     [](const ProgramHome& h) { write_bytes(h.config, R"({"socks_port": 20000, "weight": 1e999})"); return h.config; }, true},
    {"config_invalid_utf8",
     [](const ProgramHome& h) { write_bytes(h.config, "{\"selected_adapters\": [\"eth\xff\"]}"); return h.config; }, true},
    {"config_too_deep",
     [](const ProgramHome& h) { write_bytes(h.config, "{\"routing_rules\": [" + kDeep + "]}"); return h.config; }, true},
    {"config_wrong_types",
     [](const ProgramHome& h) {
         // The syntax is valid; the flaw is an object under routing_rules, where config_too_deep
         // has a list. The sound socks_port beside it does not save the file from being moved.
         write_bytes(h.config, R"({"socks_port": 20000, "routing_rules": {"game.exe": "direct"}})");
         return h.config;
     },
     true},
    {"config_over_the_size_limit",
     [](const ProgramHome& h) {
         // JSON allows trailing spaces, so the text stays valid and only its length counts: 21
         // bytes of object plus 16,777,217 spaces, one more than 16 MiB.
         write_bytes(h.config, "{\"socks_port\": 20000}" + std::string((16U << 20U) + 1, ' '));
         return h.config;
     },
     true},
    {"config_fifo",
     [](const ProgramHome& h) {
         // mkfifo does not create parent folders. Nobody writes to this FIFO, so a plain blocking
         // open for reading would hang the program's start.
         fs::create_directories(h.data);
         ::mkfifo(h.config.c_str(), 0600);
         return h.config;
     },
     true},
    {"config_dangling_link",
     [](const ProgramHome& h) {
         fs::create_directories(h.data);
         // The folder "unmounted" is not created, so the link leads nowhere, as with a drive that
         // is not attached. The link has to stay as it is.
         fs::create_symlink(h.data / "unmounted" / "config.json", h.config);
         return h.config;
     },
     false},
    {"config_folder",
     [](const ProgramHome& h) {
         // The entry inside means that a plain remove of the folder would fail.
         fs::create_directories(h.config / "inside");
         return h.config;
     },
     false},
    {"blocked_list_trailing_comma",
     [](const ProgramHome& h) {
         write_bytes(h.blocked, "{\n  \"eth0\": {\n    \"a.example\": 4102444800.0\n  },\n}");
         return h.blocked;
     },
     true},
    {"blocked_list_bad_entry",
     [](const ProgramHome& h) {
         // Valid JSON with one wrong element, the number 7 among the names. The whole file must
         // still be kept aside, although the wlan0 part is well formed.
         write_bytes(h.blocked, R"({"eth0": ["a.example", 7], "wlan0": {"b.example": 4102444800.0}})");
         return h.blocked;
     },
     true},
    {"blocked_list_link_to_a_fifo",
     [](const ProgramHome& h) {
         fs::create_directories(h.data);
         ::mkfifo((h.data / "list.pipe").c_str(), 0600);
         // Unlike config_fifo the path itself is a link, so it is left in place. Opening it to
         // read would follow it and block on the pipe.
         fs::create_symlink(h.data / "list.pipe", h.blocked);
         return h.blocked;
     },
     false},
};

// GoogleTest finds these overloads by argument lookup and prints a readable name for a failing
// parameter instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
void PrintTo(Exit exit, std::ostream* os) { *os << (exit == Exit::close_window ? "closing the window" : "terminated"); }

class StoredFiles : public ::testing::TestWithParam<std::tuple<Case, Exit>> {
protected:
    // A skip here keeps the test body from running, which is what lets run_session use its start
    // without a check.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the program needs root to get past its rights check";
        if (!brinova::test::as_nobody_with_network_rights(kBrinova))
            GTEST_SKIP() << "needs the user nobody and setpriv to run the program as a user";
    }
};

}  // namespace

TEST_P(StoredFiles, SurviveAWholeRunByteForByte)
{
    const auto& [c, exit] = GetParam();
    ProgramHome home;
    // Closing the window ends the program instead of hiding it in the tray.
    write_bytes(home.ui_settings, "[General]\nclose_behavior=exit\n");
    const fs::path file = c.make(home);
    // Taken before the program starts, since everything after the run is compared with it.
    const std::string before = state_of(file);
    // A link's target is the user's file too.
    const std::optional<fs::path> target =
        fs::is_symlink(file) ? std::optional<fs::path>(fs::read_symlink(file)) : std::nullopt;
    // For the dangling link this is "nothing", so the later comparison also proves that the
    // program did not create a file through the link.
    const std::string target_before = target ? state_of(*target) : "";

    const Session session = run_session(home, exit);
    // Stops here for a killed run, because files left by an interrupted program say nothing about
    // a normal exit.
    ASSERT_TRUE(session.ended) << session.out;
    EXPECT_EQ(session.exit_code, 0) << session.out;
    EXPECT_NE(session.out.find("主界面已启动"), std::string::npos) << session.out;

    const auto asides = asides_of(file);
    if (c.moved) {
        // Exactly one copy: none would mean the content was lost, two that it was moved again
        // during the same run. It also guards asides[0] below.
        ASSERT_EQ(asides.size(), 1U) << session.out;
        EXPECT_EQ(state_of(asides[0]), before);
        // Told once, with the place it went to.
        const std::string told = "[WARN] " + file.string() + " 无法完整读取，已原样另存为 " + asides[0].string();
        EXPECT_NE(session.out.find(told), std::string::npos) << session.out;
        // First and last occurrence are the same, so the message appears once. Two failed searches
        // would be equal too, hence the check before.
        EXPECT_EQ(session.out.find(told), session.out.rfind(told)) << session.out;
        // What the program wrote in its place, if anything, is its own and readable.
        const std::string now = state_of(file);
        // A link, folder or FIFO left at the path fails here as well, since state_of gives those
        // another prefix.
        EXPECT_TRUE(now == "nothing" || now.rfind("file {", 0) == 0) << now;
    } else {
        EXPECT_TRUE(asides.empty());
        EXPECT_EQ(state_of(file), before);
        if (target) {
            EXPECT_EQ(state_of(*target), target_before);
        }
        EXPECT_NE(session.out.find("[WARN] 无法读取 " + file.string()), std::string::npos) << session.out;
    }
    // No temporary file may stay behind; symlink_status would notice even a dangling link of that
    // name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".tmp")));
}

// Twelve cases with two ways out make 24 tests.
INSTANTIATE_TEST_SUITE_P(EveryCase, StoredFiles,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Exit::close_window, Exit::terminate)),
                         [](const auto& info) {
                             // GoogleTest needs unique names of letters and digits, so the parts
                             // are joined into names such as config_fifo_terminated.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Exit::close_window ? "_closing_the_window"
                                                                                   : "_terminated");
                         });

// Stands outside the fixture, so it repeats the two skip checks itself.
TEST(QtSettingsFile, AFifoInItsPlaceNeitherHoldsStartUpNorIsLost)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the program needs root to get past its rights check";
    if (!brinova::test::as_nobody_with_network_rights(kBrinova))
        GTEST_SKIP() << "needs the user nobody and setpriv to run the program as a user";
    ProgramHome home;
    fs::create_directories(home.ui_settings.parent_path());
    ASSERT_EQ(::mkfifo(home.ui_settings.c_str(), 0600), 0);

    // close_behavior belongs in the very file that is a FIFO here, so the run ends by termination
    // instead of by closing the window.
    const Session session = run_session(home, Exit::terminate);
    ASSERT_TRUE(session.ended) << session.out;
    EXPECT_EQ(session.exit_code, 0) << session.out;
    EXPECT_NE(session.out.find("主界面已启动"), std::string::npos) << session.out;
    const auto asides = asides_of(home.ui_settings);
    ASSERT_EQ(asides.size(), 1U);
    EXPECT_TRUE(fs::is_fifo(asides[0]));
    EXPECT_NE(session.out.find("已原样另存为 " + asides[0].string()), std::string::npos) << session.out;
}
