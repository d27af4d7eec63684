// Acceleration as a user walks it, on the namespace rig's two-adapter machine:
// the real window (offscreen) picks both adapters, the engine switch starts the
// real proxy engine, the desktop proxy setting (a private KDE Plasma settings
// file) points at it, and curl's requests through SOCKS5 and HTTP reach the
// rig's server from both adapters. Then the faults: an adapter that goes down
// while running, and a quit in the middle of a transfer.
#include "support/netns_rig.h"
#include "support/read_file.h"
#include "support/rig_process.h"
#include "support/temp_home.h"

#include "platform/process.h"
#include "proxy_worker/proxy_worker.h"
#include "ui/i18n.h"
#include "ui/kit/check_box.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/switch_button.h"
#include "ui/main_window.h"
#include "ui/pages/adapter_row.h"
#include "ui/pages/home_page.h"
#include "utils/acceleration_log.h"
#include "utils/config_manager.h"
#include "utils/system_proxy.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QMouseEvent>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using brinova::MainWindow;
using brinova::test::NetnsRig;
namespace fs = std::filesystem;

namespace {

using brinova::test::read_file;
using brinova::test::NamespaceVisit;

QApplication& application()
{
    static int argc = 1;
    static char name[] = "acceleration_rig_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: it outlives every thread Qt keeps until the process ends.
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// Sets environment variables for its lifetime.
class ScopedEnv {
public:
    void set(const char* name, const std::optional<std::string>& value)
    {
        const char* old = std::getenv(name);
        _saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

// A small HTTP server in the rig's internet namespace: every response names
// the address the request came from on its first line, padded to `body_bytes`.
class WhoAmIHttpServer {
public:
    WhoAmIHttpServer(NetnsRig& rig, std::size_t body_bytes) : _body_bytes(body_bytes)
    {
        _fd = NetnsRig::run_in(rig.internet(), [] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            ::inet_pton(AF_INET, NetnsRig::server_address().c_str(), &addr.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
                throw std::runtime_error("server cannot listen");
            return fd;
        });
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&bound), &len);
        _port = ntohs(bound.sin_port);
        _thread = rig.start_in_internet([this](std::stop_token stop) { serve(stop); });
    }
    ~WhoAmIHttpServer()
    {
        _thread.request_stop();
        if (_thread.joinable())
            _thread.join();
        ::close(_fd);
    }

    unsigned short port() const { return _port; }
    std::map<std::string, int> peers()
    {
        std::lock_guard lock(_mutex);
        return _peers;
    }
    void clear()
    {
        std::lock_guard lock(_mutex);
        _peers.clear();
    }

private:
    void serve(std::stop_token stop)
    {
        std::vector<std::jthread> clients;
        while (!stop.stop_requested()) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int c = ::accept4(_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            {
                std::lock_guard lock(_mutex);
                ++_peers[text];
            }
            clients.emplace_back([this, c, ip = std::string(text)](std::stop_token) { answer(c, ip); });
        }
    }

    void answer(int c, const std::string& ip)
    {
        std::string head;
        char buf[2048];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(c);
                return;
            }
            head.append(buf, std::size_t(n));
        }
        std::string body = ip + "\n";
        body.resize(std::max(_body_bytes, body.size()), '.');
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += std::size_t(n);
        }
        ::shutdown(c, SHUT_WR);
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
    }

    std::size_t _body_bytes;
    int _fd = -1;
    unsigned short _port = 0;
    std::mutex _mutex;
    std::map<std::string, int> _peers;
    std::jthread _thread;
};

// One curl request from the rig's machine through a proxy; the first line of
// the answer (the address the server saw), or "" when it failed.
std::string curl_through(const NetnsRig& rig, const std::string& proxy_option, const std::string& proxy,
                         unsigned short port, const std::string& rate = "", int max_time = 15)
{
    std::vector<std::string> args = {"-s", "--max-time", std::to_string(max_time), proxy_option, proxy};
    if (!rate.empty())
        args.insert(args.end(), {"--limit-rate", rate});
    args.push_back("http://" + NetnsRig::server_address() + ":" + std::to_string(port) + "/");
    brinova::platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(max_time + 5);
    options.env_overrides = {{"http_proxy", ""}, {"https_proxy", ""}, {"ALL_PROXY", ""}, {"no_proxy", ""}};
    const auto r = rig.exec_in_pc(brinova::platform::find_system_tool("curl"), args, options);
    if (!r.ok())
        return {};
    return r.out.substr(0, r.out.find('\n'));
}

// The user's desktop: a private KDE Plasma settings folder, and no session bus
// of the machine's to reach.
struct PrivateDesktop {
    explicit PrivateDesktop(const fs::path& home)
        : kioslaverc(home / "desktop-config" / "kioslaverc")
    {
        fs::create_directories(kioslaverc.parent_path());
        env.set("XDG_CURRENT_DESKTOP", "KDE");
        env.set("XDG_CONFIG_HOME", kioslaverc.parent_path().string());
        env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
        env.set("SUDO_UID", std::nullopt);
        env.set("PKEXEC_UID", std::nullopt);
    }
    std::string text() const { return read_file(kioslaverc); }
    // Entries of the proxy group.
    std::map<std::string, std::string> proxy_group() const
    {
        std::map<std::string, std::string> out;
        std::istringstream in(text());
        bool in_group = false;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] == '[') {
                in_group = line == "[Proxy Settings]";
                continue;
            }
            const auto eq = line.find('=');
            if (in_group && eq != std::string::npos)
                out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }

    fs::path kioslaverc;
    ScopedEnv env;
};

// Spins the event loop until `done` holds or the time is up.
template <typename Done>
bool spin_until(Done done, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done())
            return true;
        QThread::msleep(5);
    }
    return done();
}

// The window of the test: fresh settings, the rig's adapters listed and both
// picked, system-proxy mode chosen, as the user would.
std::unique_ptr<MainWindow> open_window(const NetnsRig& rig)
{
    QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova")).clear();
    std::unique_ptr<MainWindow> window(brinova::create_main_window());
    window->show();
    const QStringList both = {QString::fromStdString(rig.adapter(0).name), QString::fromStdString(rig.adapter(1).name)};
    EXPECT_TRUE(spin_until([&] { return window->home_page->row(both[0]) && window->home_page->row(both[1]); }, 20000));
    for (const QString& alias : both) {
        if (auto* row = window->home_page->row(alias); row && !row->is_checked())
            row->checkbox->click();
    }
    window->home_page->mode_segment->setCurrentItem(QStringLiteral("proxy"));
    EXPECT_EQ(window->controller().run_mode(), QStringLiteral("proxy"));
    EXPECT_EQ(window->get_selected_adapters().size(), 2u);
    return window;
}

// A left click in the middle of the engine switch, as the mouse gives it.
void click_switch(MainWindow& window)
{
    QWidget* target = window.home_page->engine_switch;
    const QPointF local(target->width() / 2.0, target->height() / 2.0);
    const QPointF global = target->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
}

bool running(MainWindow& w)
{
    const brinova::AccelerationController& c = w.controller();
    return c.state() == brinova::AccelerationController::State::proxy_running && c.proxy_worker() &&
           !c.transition_open();
}

bool idle(MainWindow& w)
{
    const brinova::AccelerationController& c = w.controller();
    return c.state() == brinova::AccelerationController::State::idle && !c.proxy_worker() && !c.transition_open();
}

struct RigFixture {
    RigFixture() : rig(2), in_pc(rig.pc()), desktop(home.path()) {}
    brinova::test::TempHome home;
    NetnsRig rig;
    NamespaceVisit in_pc;
    PrivateDesktop desktop;
};

}  // namespace

TEST(AccelerationRig, SwitchOnSpreadsSocksAndHttpOverBothAdaptersAndSwitchOffRestoresTheDesktop)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    application();
    QStandardPaths::setTestModeEnabled(true);
    MainWindow::override_tray_availability(true);
    RigFixture f;
    // The user's own Plasma settings, which must survive everything we do.
    {
        std::ofstream(f.desktop.kioslaverc) << "[Proxy Settings]\nNoProxyFor=intranet.example\nProxyType=0\n\n"
                                               "[Cache]\nMaxCacheSize=5120\n";
    }
    WhoAmIHttpServer server(f.rig, 64 * 1024);
    auto window = open_window(f.rig);
    const std::string a0 = f.rig.adapter(0).address, a1 = f.rig.adapter(1).address;

    click_switch(*window);
    ASSERT_TRUE(spin_until([&] { return running(*window); }, 15000));
    EXPECT_TRUE(window->home_page->engine_running());

    // The desktop now sends HTTP, HTTPS and SOCKS to the engine's two ports.
    const auto group = f.desktop.proxy_group();
    EXPECT_EQ(group.at("ProxyType"), "1");
    EXPECT_EQ(group.at("httpProxy"), "http://127.0.0.1 10801");
    EXPECT_EQ(group.at("httpsProxy"), "http://127.0.0.1 10801");
    EXPECT_EQ(group.at("socksProxy"), "socks://127.0.0.1 10800");
    EXPECT_EQ(group.at("NoProxyFor"), "intranet.example");

    // 20 requests each way, taken from the setting's own addresses, while the
    // window keeps its loop running and the home page is watched.
    std::map<std::string, int> socks_seen, http_seen;
    int failed = 0;
    std::atomic<bool> done{false}, speeds_shown{false};
    std::jthread client([&] {
        for (int i = 0; i < 20; ++i) {
            const auto ip = curl_through(f.rig, "--socks5", "127.0.0.1:10800", server.port(), "2M");
            ip.empty() ? ++failed : ++socks_seen[ip];
        }
        for (int i = 0; i < 20; ++i) {
            const auto ip = curl_through(f.rig, "-x", "http://127.0.0.1:10801", server.port(), "2M");
            ip.empty() ? ++failed : ++http_seen[ip];
        }
        // A busy machine may run all 40 before the page's first report: more
        // traffic, not counted above, until each adapter has shown a speed.
        for (int i = 0; !speeds_shown && i < 400; ++i)
            curl_through(f.rig, "--socks5", "127.0.0.1:10800", server.port(), "2M");
        done = true;
    });
    std::map<QString, double> best_speed;
    spin_until(
        [&] {
            bool all = true;
            for (const auto* row : window->home_page->rows()) {
                best_speed[row->alias()] = std::max(best_speed[row->alias()], row->last_speed_mbps());
                all = all && best_speed[row->alias()] > 0.0;
            }
            speeds_shown = all;
            return done.load();
        },
        120000);
    client.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(socks_seen[a0], 0);
    EXPECT_GT(socks_seen[a1], 0);
    EXPECT_GT(http_seen[a0], 0);
    EXPECT_GT(http_seen[a1], 0);
    EXPECT_EQ(socks_seen[a0] + socks_seen[a1], 20);
    EXPECT_EQ(http_seen[a0] + http_seen[a1], 20);
    for (const auto& nic : f.rig.adapters())
        EXPECT_GT(best_speed[QString::fromStdString(nic.name)], 0.0) << nic.name << " showed no traffic";

    // The second click stops it: our setting is gone, the user's lines stay.
    click_switch(*window);
    ASSERT_TRUE(spin_until([&] { return idle(*window) && !window->controller().log_store().active(); }, 15000));
    EXPECT_FALSE(window->home_page->engine_running());
    const auto after = f.desktop.proxy_group();
    EXPECT_EQ(after.at("ProxyType"), "0");
    EXPECT_EQ(after.at("NoProxyFor"), "intranet.example");
    EXPECT_NE(f.desktop.text().find("[Cache]\nMaxCacheSize=5120"), std::string::npos);
    EXPECT_EQ(curl_through(f.rig, "--socks5", "127.0.0.1:10800", server.port(), "", 3), "");

    // A proxy the user sets while we run is theirs: the stop leaves it alone.
    click_switch(*window);
    ASSERT_TRUE(spin_until([&] { return running(*window); }, 15000));
    {
        std::string text = f.desktop.text();
        const auto at = text.find("httpProxy=");
        text.replace(at, text.find('\n', at) - at, "httpProxy=http://10.9.9.9 3128");
        std::ofstream(f.desktop.kioslaverc, std::ios::trunc) << text;
    }
    click_switch(*window);
    ASSERT_TRUE(spin_until([&] { return idle(*window) && !window->controller().log_store().active(); }, 15000));
    const auto users = f.desktop.proxy_group();
    EXPECT_EQ(users.at("ProxyType"), "1");
    EXPECT_EQ(users.at("httpProxy"), "http://10.9.9.9 3128");

    // The session log holds both runs with their start and stop events.
    const std::string log = read_file(window->controller().log_store().path());
    const std::string nics = "selected_adapters=" + f.rig.adapter(0).name + ", " + f.rig.adapter(1).name;
    const auto first = log.find(nics);
    ASSERT_NE(first, std::string::npos) << log;
    const auto started = log.find(brinova::mw_tr("log_starting", {{"socks", "127.0.0.1:10800"},
                                                                  {"http", "127.0.0.1:10801"},
                                                                  {"nics", QString::fromStdString(
                                                                               f.rig.adapter(0).name + ", " +
                                                                               f.rig.adapter(1).name)}})
                                      .toStdString(),
                                  first);
    const auto stop = log.find(brinova::mw_tr("log_stop_requested").toStdString(), first);
    const auto end = log.find("reason=stopped", first);
    EXPECT_TRUE(started != std::string::npos && stop != std::string::npos && end != std::string::npos) << log;
    EXPECT_TRUE(started < stop && stop < end) << log;
    EXPECT_NE(log.find("reason=stopped", end + 1), std::string::npos) << log;

    window->shutdown_backend_workers();
    ASSERT_TRUE(spin_until([&] { return window->controller().shutdown_done(); }, 30000));
    window.reset();
}

TEST(AccelerationRig, AdapterThatGoesDownLeavesNewConnectionsToTheOther)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    application();
    QStandardPaths::setTestModeEnabled(true);
    MainWindow::override_tray_availability(true);
    RigFixture f;
    WhoAmIHttpServer server(f.rig, 64 * 1024);
    auto window = open_window(f.rig);
    const std::string a0 = f.rig.adapter(0).address, a1 = f.rig.adapter(1).address;
    const QString wan0 = QString::fromStdString(f.rig.adapter(0).name);
    const QString wan1 = QString::fromStdString(f.rig.adapter(1).name);

    click_switch(*window);
    ASSERT_TRUE(spin_until([&] { return running(*window); }, 15000));
    EXPECT_FALSE(curl_through(f.rig, "--socks5", "127.0.0.1:10800", server.port()).empty());

    f.rig.set_link_up(1, false);
    std::map<std::string, int> seen;
    int failed = 0, asked = 0;
    std::atomic<bool> done{false}, speed_shown{false};
    // At least 20 requests, and on until the page has shown a speed: a busy
    // machine may run 20 before the first report comes.
    std::jthread client([&] {
        for (int i = 0; i < 20 || (!speed_shown && i < 400); ++i, ++asked) {
            const auto ip = curl_through(f.rig, i % 2 ? "-x" : "--socks5",
                                         i % 2 ? "http://127.0.0.1:10801" : "127.0.0.1:10800", server.port(), "2M");
            ip.empty() ? ++failed : ++seen[ip];
        }
        done = true;
    });
    // While it runs the home page shows the working adapter carrying the load
    // and the one that went down carrying nothing.
    double wan0_best = 0.0, wan1_last_max = 0.0;
    QElapsedTimer since_down;
    since_down.start();
    spin_until(
        [&] {
            if (auto* row = window->home_page->row(wan0))
                wan0_best = std::max(wan0_best, row->last_speed_mbps());
            speed_shown = wan0_best > 0.0;
            if (auto* row = window->home_page->row(wan1); row && since_down.elapsed() > 2500)
                wan1_last_max = std::max(wan1_last_max, row->last_speed_mbps());
            return done.load();
        },
        120000);
    client.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(seen[a0], asked);
    EXPECT_EQ(seen[a1], 0);
    EXPECT_GT(wan0_best, 0.0);
    EXPECT_EQ(wan1_last_max, 0.0);
    EXPECT_TRUE(running(*window));

    window->shutdown_backend_workers();
    ASSERT_TRUE(spin_until([&] { return window->controller().shutdown_done(); }, 30000));
    window.reset();
}

TEST(AccelerationRig, QuitDuringATransferEndsInOrderWithinItsWaits)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    application();
    QStandardPaths::setTestModeEnabled(true);
    MainWindow::override_tray_availability(true);
    RigFixture f;
    WhoAmIHttpServer server(f.rig, 8 * 1024 * 1024);
    auto window = open_window(f.rig);
    const std::string desktop_before = f.desktop.text();

    click_switch(*window);
    ASSERT_TRUE(spin_until([&] { return running(*window); }, 15000));
    ASSERT_EQ(f.desktop.proxy_group().at("ProxyType"), "1");

    // A slow download (8 MB at 1 MB/s) is under way when the user quits.
    std::string transfer_result = "pending";
    std::jthread client(
        [&] { transfer_result = curl_through(f.rig, "--socks5", "127.0.0.1:10800", server.port(), "1M", 30); });
    ASSERT_TRUE(spin_until([&] { return window->home_page->rows()[0]->last_speed_mbps() +
                                            window->home_page->rows()[1]->last_speed_mbps() > 0; },
                           10000));
    QPointer<brinova::ProxyWorker> engine = window->controller().proxy_worker();
    int quits = 0;
    QObject::connect(window.get(), &MainWindow::quit_requested, [&] { ++quits; });

    QElapsedTimer clock;
    clock.start();
    window->_exit_from_tray();
    // The window is gone at once; the shutdown then runs on the event loop.
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(spin_until([&] { return quits == 1; }, 40000));
    // Within the waits of the steps that had something to wait for: the engine
    // (6 s), the other worker threads (6 s), the proxy switch's thread (3 s),
    // and the desktop setting, which here is a file.
    EXPECT_LT(clock.elapsed(), 6000 + 6000 + 3000 + 5000);
    EXPECT_TRUE(window->controller().shutdown_done());
    EXPECT_FALSE(window->controller().proxy_worker());
    EXPECT_FALSE(window->controller().engine_shown());
    EXPECT_TRUE(spin_until([&] { return engine.isNull(); }, 5000)) << "the engine was not freed";
    for (QThread* thread : window->findChildren<QThread*>())
        EXPECT_FALSE(thread->isRunning()) << thread->objectName().toStdString();
    // The desktop's setting is what it was before the run.
    EXPECT_EQ(f.desktop.text(), desktop_before);
    const std::string log = read_file(window->controller().log_store().path());
    EXPECT_NE(log.find("reason=application_exit"), std::string::npos) << log;
    EXPECT_EQ(log.find("reason=stopped"), std::string::npos) << log;

    client.join();
    // The cut transfer ended (no answer or a partial one), it did not hang.
    EXPECT_NE(transfer_result, "pending");
    window.reset();
}

TEST(AccelerationRig, AdaptersThatCannotCarryPinnedSocketsAreNamedInTheLogAndTheStartGoesOn)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    application();
    QStandardPaths::setTestModeEnabled(true);
    MainWindow::override_tray_availability(true);
    brinova::test::TempHome home;
    // Adapter 1 has no default route of its own; adapter 0 filters strictly.
    std::vector<brinova::test::AdapterSpec> specs(2);
    specs[1].gateway = "-";
    NetnsRig rig(specs);
    // The kernel applies the stricter of "all" and the adapter's own value.
    for (const auto& [conf, value] : {std::pair{std::string("all"), "0"}, {rig.adapter(0).name, "1"},
                                      {rig.adapter(1).name, "0"}}) {
        const auto sysctl = rig.exec_in_pc(brinova::platform::find_system_tool("sysctl"),
                                           {"-w", "net.ipv4.conf." + conf + ".rp_filter=" + value});
        ASSERT_TRUE(sysctl.ok()) << sysctl.err;
    }
    NamespaceVisit in_pc(rig.pc());
    PrivateDesktop desktop(home.path());
    auto window = open_window(rig);

    click_switch(*window);
    ASSERT_TRUE(spin_until([&] { return running(*window) && window->controller().pinning_checks_done() == 1; }, 15000));
    const std::string log = read_file(window->controller().log_store().path());
    const auto line = [](const char* key, const std::string& adapter) {
        return brinova::tr(QString::fromLatin1(key), {{QStringLiteral("name"), QString::fromStdString(adapter)}})
            .toStdString();
    };
    EXPECT_NE(log.find(line("pinning_strict_rp_filter", rig.adapter(0).name)), std::string::npos) << log;
    EXPECT_NE(log.find(line("pinning_no_default_route", rig.adapter(1).name)), std::string::npos) << log;
    EXPECT_EQ(log.find(line("pinning_no_default_route", rig.adapter(0).name)), std::string::npos) << log;
    EXPECT_EQ(log.find(line("pinning_strict_rp_filter", rig.adapter(1).name)), std::string::npos) << log;

    window->shutdown_backend_workers();
    ASSERT_TRUE(spin_until([&] { return window->controller().shutdown_done(); }, 30000));
    window.reset();
}

TEST(AccelerationDesktop, SettingLeftByACrashedRunIsUndoneWhenTheWindowOpens)
{
    application();
    QStandardPaths::setTestModeEnabled(true);
    MainWindow::override_tray_availability(true);
    brinova::test::TempHome home;
    PrivateDesktop desktop(home.path());
    // The last run pointed the desktop at itself and never switched back.
    {
        std::ofstream(desktop.kioslaverc) << "[Proxy Settings]\nNoProxyFor=intranet.example\nProxyType=1\n"
                                             "httpProxy=http://127.0.0.1 10801\nhttpsProxy=http://127.0.0.1 10801\n"
                                             "socksProxy=socks://127.0.0.1 10800\n";
        fs::create_directories(brinova::get_config_path().parent_path());
        std::ofstream(brinova::get_config_path().parent_path() / "system_proxy_set.txt")
            << brinova::proxy_server_text("127.0.0.1:10800", "127.0.0.1:10801");
    }
    QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova")).clear();
    std::unique_ptr<MainWindow> window(brinova::create_main_window());
    ASSERT_TRUE(spin_until([&] { return window->controller().system_proxy_changes_pending() == 0; }, 20000));
    const auto group = desktop.proxy_group();
    EXPECT_EQ(group.at("ProxyType"), "0");
    EXPECT_EQ(group.at("NoProxyFor"), "intranet.example");
    window->shutdown_backend_workers();
    ASSERT_TRUE(spin_until([&] { return window->controller().shutdown_done(); }, 30000));
}
