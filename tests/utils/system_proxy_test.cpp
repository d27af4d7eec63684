#include "utils/system_proxy.h"

#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brinova;

enum class Desktop { Gnome, Plasma };

// A private settings store in a scratch folder (GNOME's keyfile backend, or a
// Plasma kioslaverc): the machine's own setting is never read or changed.
class SystemProxy : public ::testing::TestWithParam<Desktop> {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("brinova-proxy-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string error;
        const auto self = platform::desktop_user(&error);
        ASSERT_TRUE(self) << error;
        if (GetParam() == Desktop::Plasma) {
            store = platform::kde_proxy_store(dir / "kioslaverc", *self, {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
        } else {
            store = platform::gsettings_proxy_store(*self,
                                                    {{"GSETTINGS_BACKEND", "keyfile"},
                                                     {"XDG_CONFIG_HOME", dir.string()},
                                                     {"DCONF_PROFILE", "/nonexistent"}},
                                                    &error);
            if (!store)
                GTEST_SKIP() << error;
        }
        marker = dir / "system_proxy_set.txt";
    }
    void TearDown() override { fs::remove_all(dir); }

    platform::SystemProxyValues current()
    {
        std::string error;
        const auto v = store->read(&error);
        EXPECT_TRUE(v.has_value()) << error;
        return v.value_or(platform::SystemProxyValues{});
    }

    fs::path dir, marker;
    std::unique_ptr<platform::SystemProxyStore> store;
};

TEST_P(SystemProxy, OnWritesOurServersAndOffUndoesThem)
{
    EXPECT_EQ(proxy_server_text("127.0.0.1:10800", "127.0.0.1:10801"),
              "http=127.0.0.1:10801;https=127.0.0.1:10801;socks=127.0.0.1:10800");
    set_system_proxy_in(store.get(), marker, true, "127.0.0.1:10800", "127.0.0.1:10801");
    EXPECT_EQ(current(), (platform::SystemProxyValues{
                             true, "http=127.0.0.1:10801;https=127.0.0.1:10801;socks=127.0.0.1:10800"}));
    set_system_proxy_in(store.get(), marker, false, "", "");
    EXPECT_EQ(current(), (platform::SystemProxyValues{false, ""}));
    EXPECT_FALSE(fs::exists(marker));
    // Off again when already off succeeds and changes nothing.
    set_system_proxy_in(store.get(), marker, false, "", "");
    EXPECT_EQ(current(), (platform::SystemProxyValues{false, ""}));
}

TEST_P(SystemProxy, TheUsersOwnProxySurvivesStartStopAndExit)
{
    const platform::SystemProxyValues company{true, "http=proxy.corp:8080;https=proxy.corp:8080"};
    std::string error;
    ASSERT_TRUE(store->write(company, &error)) << error;

    // Start-up switches off whatever a crashed run left: nothing of ours.
    set_system_proxy_in(store.get(), marker, false, "", "");
    EXPECT_EQ(current(), company);

    // A run in system-proxy mode: ours replaces theirs while it runs, and the
    // stop gives theirs back.
    set_system_proxy_in(store.get(), marker, true, "127.0.0.1:10800", "127.0.0.1:10801");
    EXPECT_EQ(current().server, proxy_server_text("127.0.0.1:10800", "127.0.0.1:10801"));
    set_system_proxy_in(store.get(), marker, false, "", "");
    EXPECT_EQ(current(), company);

    // A crash while ours is on, then a new start and stop: still theirs at the end.
    set_system_proxy_in(store.get(), marker, true, "127.0.0.1:10800", "127.0.0.1:10801");
    set_system_proxy_in(store.get(), marker, true, "127.0.0.1:10800", "127.0.0.1:10801");
    set_system_proxy_in(store.get(), marker, false, "", "");
    EXPECT_EQ(current(), company);

    // The user sets another proxy while ours is on; the stop leaves that one alone.
    const platform::SystemProxyValues home_proxy{true, "socks=10.9.9.9:1080"};
    set_system_proxy_in(store.get(), marker, true, "127.0.0.1:10800", "127.0.0.1:10801");
    ASSERT_TRUE(store->write(home_proxy, &error));
    set_system_proxy_in(store.get(), marker, false, "", "");
    EXPECT_EQ(current(), home_proxy);
}

// A marker written by an earlier build holds our server text alone: off then
// switches the desktop's proxy off.
TEST_P(SystemProxy, MarkerOfAnEarlierBuildStillUndoesOurs)
{
    std::string error;
    const std::string ours = proxy_server_text("127.0.0.1:10800", "127.0.0.1:10801");
    ASSERT_TRUE(store->write({true, ours}, &error)) << error;
    ASSERT_TRUE(platform::write_file_atomically(marker, ours));
    set_system_proxy_in(store.get(), marker, false, "", "");
    EXPECT_EQ(current(), (platform::SystemProxyValues{false, ""}));
    EXPECT_FALSE(fs::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Desktops, SystemProxy, ::testing::Values(Desktop::Gnome, Desktop::Plasma),
                         [](const auto& info) { return info.param == Desktop::Gnome ? "Gnome" : "Plasma"; });

TEST(SystemProxyWithoutStore, OnFailsClearlyWithTheReasonAndOffDoesNothing)
{
    const fs::path marker = fs::temp_directory_path() / ("brinova-proxy-none-" + std::to_string(::getpid()));
    try {
        set_system_proxy_in(nullptr, marker, true, "127.0.0.1:1", "127.0.0.1:2", "gsettings is not installed");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no system proxy setting"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("gsettings is not installed"), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(set_system_proxy_in(nullptr, marker, false, "", ""));
}

// Plasma's file keeps everything we do not own, and Plasma's older "host:port"
// form is read too.
TEST(PlasmaProxyStore, KeepsOtherGroupsAndKeysAndReadsBothForms)
{
    const fs::path dir = fs::temp_directory_path() / ("brinova-kio-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "kioslaverc";
    const std::string before = "[Cache]\nCacheSize=5120\n\n[Proxy Settings]\nNoProxyFor=localhost,corp.lan\n"
                               "ProxyType=1\nhttpProxy=proxy.corp:3128\nftpProxy=ftp://ftp.corp 21\n\n"
                               "[Other]\nkey=value\n";
    ASSERT_TRUE(platform::write_file_atomically(file, before));
    const auto self = platform::desktop_user();
    ASSERT_TRUE(self);
    const auto store = platform::kde_proxy_store(file, *self, {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    std::string error;
    const auto read = store->read(&error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, (platform::SystemProxyValues{true, "http=proxy.corp:3128"}));

    ASSERT_TRUE(store->write({true, proxy_server_text("127.0.0.1:10800", "127.0.0.1:10801")}, &error)) << error;
    EXPECT_EQ(*platform::read_whole_file(file),
              "[Cache]\nCacheSize=5120\n\n[Proxy Settings]\nNoProxyFor=localhost,corp.lan\n"
              "ProxyType=1\nhttpProxy=http://127.0.0.1 10801\nftpProxy=ftp://ftp.corp 21\n"
              "httpsProxy=http://127.0.0.1 10801\nsocksProxy=socks://127.0.0.1 10800\n\n"
              "[Other]\nkey=value\n");
    EXPECT_EQ(*store->read(&error),
              (platform::SystemProxyValues{true, "http=127.0.0.1:10801;https=127.0.0.1:10801;socks=127.0.0.1:10800"}));
    fs::remove_all(dir);
}

// Run as root through sudo, the setting is the sudo user's: their account is
// found, tools run as them, and a missing session bus is said plainly.
TEST(DesktopUser, SudoUserIsTheDesktopsUserAndToolsRunAsThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act for another user";
    const char* old = std::getenv("SUDO_UID");
    const std::string saved = old ? old : "";
    ::setenv("SUDO_UID", "65534", 1);
    std::string error;
    const auto user = platform::desktop_user(&error);
    if (old)
        ::setenv("SUDO_UID", saved.c_str(), 1);
    else
        ::unsetenv("SUDO_UID");
    if (!user)
        GTEST_SKIP() << "no account with id 65534 here: " << error;
    EXPECT_TRUE(user->is_other_user);
    EXPECT_EQ(user->uid, 65534U);

    // Plasma's file written for that user belongs to them.
    const fs::path dir = fs::temp_directory_path() / ("brinova-kio-sudo-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto store = platform::kde_proxy_store(dir / "cfg" / "kioslaverc", *user);
    ASSERT_TRUE(store->write({true, "socks=127.0.0.1:10800"}, &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "cfg" / "kioslaverc").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534U);
    fs::remove_all(dir);

    // GNOME's store needs that user's session bus; without one it says so
    // instead of writing into a store nobody reads.
    const auto gnome = platform::gsettings_proxy_store(*user, {}, &error);
    if (!fs::exists("/run/user/65534/bus")) {
        EXPECT_EQ(gnome, nullptr);
        EXPECT_NE(error.find("cannot be reached"), std::string::npos) << error;
        EXPECT_NE(error.find(user->name), std::string::npos) << error;
    }
}

// A Plasma session gets Plasma's setting, in the user's own settings folder.
TEST(DesktopProxyStore, PlasmaSessionUsesKioslavercInTheUsersConfigFolder)
{
    const fs::path dir = fs::temp_directory_path() / ("brinova-kio-pick-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const char* old = std::getenv("XDG_CURRENT_DESKTOP");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    auto store = platform::desktop_proxy_store(
        {{"XDG_CONFIG_HOME", dir.string()}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    if (old)
        ::setenv("XDG_CURRENT_DESKTOP", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CURRENT_DESKTOP");
    ASSERT_NE(store, nullptr);
    std::string error;
    ASSERT_TRUE(store->write({true, "socks=127.0.0.1:10800"}, &error)) << error;
    const auto text = platform::read_whole_file(dir / "kioslaverc");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("socksProxy=socks://127.0.0.1 10800"), std::string::npos) << *text;
    fs::remove_all(dir);
}
