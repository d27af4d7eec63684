/*
 * Tests that one running instance owns a local socket and that a later start wakes it instead of
 * taking over. The same binary plays three parts, chosen by its first argument: the first
 * instance, the second instance, or the test runner that starts the other two. The remaining tests
 * create the server inside the runner itself. The socket name depends on XDG_RUNTIME_DIR, so each
 * test sets up its RuntimeFolder before it asks for a name or a server.
 */
#include "ui/single_instance.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTimer>

#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brinova;

namespace {

// Filled in by main before the tests run; they use it to start this binary again in another part.
std::string self_path;

// A private runtime folder for the test, in place of the desktop's.
struct RuntimeFolder {
    RuntimeFolder()
    {
        // The process id keeps parallel runs apart. Tests of one run reuse the path, so leftovers
        // are removed first.
        path = fs::temp_directory_path() / ("brinova-rt-" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        // Replaces whatever the umask left: a folder that others can enter would not be used for
        // the socket.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~RuntimeFolder() { fs::remove_all(path); }
    fs::path path;
};

// The first instance: listens, prints LISTENING, and on a wake prints WOKE and exits.
int run_first_instance(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ServerStart how{};
    QLocalServer* server = create_single_instance_server(&app, &how);
    // Each outcome has its own exit code: 2 for no server, 0 for a wake, 5 when 20 seconds pass
    // without one.
    if (!server)
        return 2;
    QObject::connect(server, &QLocalServer::newConnection, &app, [server] {
        on_single_instance_message(server, [] {
            std::printf("WOKE\n");
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
    });
    // Printed only once the server exists, as the parent's signal to go on. Output to a pipe is
    // buffered, hence the flush.
    std::printf("LISTENING\n");
    std::fflush(stdout);
    QTimer::singleShot(20000, &app, [] { QCoreApplication::exit(5); });
    return app.exec();
}

}  // namespace

TEST(SingleInstance, SecondStartWakesTheFirstAndExitsZero)
{
    RuntimeFolder rt;
    QProcess first;
    // The child inherits XDG_RUNTIME_DIR from this process, so both instances work out the same
    // socket name.
    first.start(QString::fromStdString(self_path), {"--first-instance"});
    ASSERT_TRUE(first.waitForStarted(5000));
    ASSERT_TRUE(first.waitForReadyRead(5000));
    // Without this wait the second instance could run before there is a socket and exit with 3.
    ASSERT_EQ(first.readLine().trimmed(), "LISTENING");

    const auto second = platform::run_process(self_path, {"--second-instance"});
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;

    ASSERT_TRUE(first.waitForFinished(5000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(first.readAll().contains("WOKE"));
}

TEST(SingleInstance, StaleSocketIsRecoveredButALiveOneIsNeverTaken)
{
    // Declared first, so it is destroyed last, after the application and the server that is its
    // child.
    RuntimeFolder rt;
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    const QString name = single_instance_server_name();
    ASSERT_TRUE(name.startsWith(QString::fromStdString(rt.path.string())));

    // A socket file whose owner is gone, as a crash leaves it.
    {
        // Binding creates the socket file and closing the descriptor does not remove it. Nobody
        // listens there, so a connection is refused.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name.toStdString().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    EXPECT_FALSE(try_wake_existing_instance());
    ServerStart how{};
    QLocalServer* live = create_single_instance_server(&app, &how);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(how, ServerStart::listening);

    // A second server while the first is alive: refused, the first keeps its name.
    EXPECT_EQ(create_single_instance_server(&app, &how), nullptr);
    // Null alone does not tell why; this value separates a live owner from other failures.
    EXPECT_EQ(how, ServerStart::other_instance_alive);
    // The refused attempt must not have removed the live socket, or this wake would find nothing.
    EXPECT_TRUE(try_wake_existing_instance());
}

TEST(SingleInstance, OnlyExactWakeMessagesWake)
{
    RuntimeFolder rt;
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    QLocalServer* server = create_single_instance_server(&app);
    ASSERT_NE(server, nullptr);

    // Returns the socket still open; the caller deletes it after the checks.
    const auto send = [](const QByteArray& data) {
        auto* s = new QLocalSocket;
        s->connectToServer(single_instance_server_name());
        EXPECT_TRUE(s->waitForConnected(1000));
        s->write(data);
        s->flush();
        return s;
    };
    // Only the two exact "WAKE_UP" messages count, giving 2; a trailing line break or a shorter
    // word does not.
    std::vector<QLocalSocket*> clients{send("WAKE_UP"), send("WAKE_UP\n"), send("WAKE"), send("WAKE_UP")};
    ASSERT_TRUE(server->waitForNewConnection(1000));
    // Lets the server accept the remaining clients and their data arrive before the messages are
    // read.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    int wakes = 0;
    on_single_instance_message(server, [&] { ++wakes; });
    EXPECT_EQ(wakes, 2);
    // One call has to take every waiting connection, including those whose message was wrong.
    EXPECT_FALSE(server->hasPendingConnections());
    for (auto* c : clients)
        delete c;
}

TEST(SingleInstance, AnotherUsersSocketIsNotUsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a socket to another user";
    RuntimeFolder rt;
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    QLocalServer* server = create_single_instance_server(&app);
    ASSERT_NE(server, nullptr);
    // The server is still listening, so only the changed owner of the file can make the wake fail.
    ASSERT_EQ(::chown(single_instance_server_name().toStdString().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(try_wake_existing_instance());

    // A runtime folder that others can enter is refused.
    fs::permissions(rt.path, fs::perms::others_exec, fs::perm_options::add);
    // The execute bit for others is enough: the name then lies outside this folder.
    EXPECT_FALSE(single_instance_server_name().startsWith(QString::fromStdString(rt.path.string())));
}

int main(int argc, char** argv)
{
    // An absolute path works whatever the working directory or the way this binary was called.
    self_path = fs::canonical("/proc/self/exe").string();
    // The parts are chosen before GoogleTest starts; otherwise a child would run the whole suite
    // and start children itself.
    if (argc > 1 && std::string(argv[1]) == "--first-instance")
        return run_first_instance(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--second-instance")
        return try_wake_existing_instance() ? 0 : 3;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
