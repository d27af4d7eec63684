#include "utils/system_proxy.h"

#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brinova;

// A private GNOME settings store (keyfile backend in a scratch folder): the
// machine's own setting is never read or changed.
class SystemProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("brinova-proxy-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        store = platform::desktop_proxy_store({{"GSETTINGS_BACKEND", "keyfile"},
                                               {"XDG_CONFIG_HOME", dir.string()},
                                               {"DCONF_PROFILE", "/nonexistent"}});
        if (!store)
            GTEST_SKIP() << "gsettings with the org.gnome.system.proxy schema is not installed";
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

TEST_F(SystemProxy, OnWritesOurServersAndOffUndoesThem)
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

TEST_F(SystemProxy, TheUsersOwnProxySurvivesStartStopAndExit)
{
    const platform::SystemProxyValues company{true, "http=proxy.corp:8080;https=proxy.corp:8080"};
    std::string error;
    ASSERT_TRUE(store->write(company, &error)) << error;

    // Start-up switches off whatever a crashed run left: nothing of ours.
    set_system_proxy_in(store.get(), marker, false, "", "");
    EXPECT_EQ(current(), company);

    // A run in system-proxy mode: on, then off at stop.
    set_system_proxy_in(store.get(), marker, true, "127.0.0.1:10800", "127.0.0.1:10801");
    set_system_proxy_in(store.get(), marker, false, "", "");
    EXPECT_EQ(current(), (platform::SystemProxyValues{false, ""}));

    // The user sets their proxy again while ours is on; exit leaves it alone.
    set_system_proxy_in(store.get(), marker, true, "127.0.0.1:10800", "127.0.0.1:10801");
    ASSERT_TRUE(store->write(company, &error));
    set_system_proxy_in(store.get(), marker, false, "", "");
    EXPECT_EQ(current(), company);
}

TEST_F(SystemProxy, OnWithoutADesktopSettingFailsClearly)
{
    EXPECT_THROW(set_system_proxy_in(nullptr, marker, true, "127.0.0.1:1", "127.0.0.1:2"), std::runtime_error);
    EXPECT_NO_THROW(set_system_proxy_in(nullptr, marker, false, "", ""));
}
