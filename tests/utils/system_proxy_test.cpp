#include "utils/system_proxy.h"

#include "platform/atomic_file.h"
#include "platform/process.h"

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
        gnome_env = {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", dir.string()}, {"DCONF_PROFILE", "/nonexistent"}};
    }

    // Sets GNOME keys the way the user's own settings panel would.
    void gsettings_set(const std::string& schema, const std::string& key, const std::string& value)
    {
        platform::ProcessOptions options;
        options.env_overrides = gnome_env;
        const auto r = platform::run_process(platform::find_system_tool("gsettings"), {"set", schema, key, value}, options);
        ASSERT_TRUE(r.ok()) << r.err << r.error;
    }

    // The keys the GNOME store holds a value for, as its keyfile lists them
    // ("[group]" lines without a key are left out).
    std::string keys_set() const
    {
        const auto text = platform::read_whole_file(dir / "glib-2.0" / "settings" / "keyfile").value_or("");
        std::string group, out;
        size_t pos = 0;
        while (pos < text.size()) {
            const size_t end = std::min(text.find('\n', pos), text.size());
            const std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            if (line.starts_with("["))
                group = line;
            else if (line.find('=') != std::string::npos)
                out += group + line + "\n";
        }
        return out;
    }

    platform::SystemProxySnapshot whole_setting()
    {
        std::string error;
        const auto snap = store->snapshot(&error);
        EXPECT_TRUE(snap.has_value()) << error;
        return snap.value_or(platform::SystemProxySnapshot{});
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
    std::vector<std::pair<std::string, std::string>> gnome_env;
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

// An automatic proxy (GNOME's mode "auto" with a PAC address, Plasma's script,
// detection or environment types) and every server and exception list come
// back exactly when ours goes, also when a crash came between.
TEST_P(SystemProxy, TheUsersWholeSettingComesBackExactlyAlsoAfterACrash)
{
    const std::string ours = proxy_server_text("127.0.0.1:10800", "127.0.0.1:10801");
    if (GetParam() == Desktop::Gnome) {
        gsettings_set("org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp/proxy.pac'");
        gsettings_set("org.gnome.system.proxy", "ignore-hosts", "['corp.lan', '10.0.0.0/8']");
        gsettings_set("org.gnome.system.proxy.socks", "host", "'socks.corp'");
        gsettings_set("org.gnome.system.proxy.socks", "port", "1080");
        gsettings_set("org.gnome.system.proxy", "mode", "'auto'");
        const auto before = whole_setting();
        const std::string set_before = keys_set();
        ASSERT_FALSE(current().enabled);

        set_system_proxy_in(store.get(), marker, true, "127.0.0.1:10800", "127.0.0.1:10801");
        EXPECT_EQ(current(), (platform::SystemProxyValues{true, ours}));
        set_system_proxy_in(store.get(), marker, false, "", "");
        EXPECT_EQ(whole_setting(), before);
        // Keys the user never set (the https server, the ports) are unset again, not given their defaults.
        EXPECT_EQ(keys_set(), set_before);

        // Crash while on, then the next start's switch-off.
        set_system_proxy_in(store.get(), marker, true, "127.0.0.1:10800", "127.0.0.1:10801");
        std::string error;
        auto next_start = platform::gsettings_proxy_store(*platform::desktop_user(), gnome_env, &error);
        ASSERT_NE(next_start, nullptr) << error;
        set_system_proxy_in(next_start.get(), marker, false, "", "");
        EXPECT_EQ(whole_setting(), before);
        EXPECT_EQ(keys_set(), set_before);
        const auto& entries = before.entries;
        const auto mode = std::find_if(entries.begin(), entries.end(),
                                       [](const auto& e) { return e.first == "org.gnome.system.proxy mode"; });
        ASSERT_NE(mode, entries.end());
        EXPECT_EQ(mode->second, std::optional<std::string>("'auto'"));
        return;
    }

    const fs::path file = dir / "kioslaverc";
    const std::string types[] = {
        "ProxyType=2\nProxy Config Script=http://wpad.corp/proxy.pac\nNoProxyFor=corp.lan\n",
        "ProxyType=3\nReversedException=true\nNoProxyFor=localhost\n",
        "ProxyType=4\nhttpProxy[$e]=HTTP_PROXY\nhttpsProxy=HTTPS_PROXY\nsocksProxy=SOCKS_PROXY\nNoProxyFor=NO_PROXY\n",
        "ProxyType=1\nhttpProxy=http://proxy.corp 3128\nftpProxy=ftp://ftp.corp 21\n",
    };
    for (const auto& group : types) {
        const std::string before = "[Cache]\nCacheSize=5120\n\n[Proxy Settings]\n" + group + "\n[Other]\nkey=value\n";
        ASSERT_TRUE(platform::write_file_atomically(file, before));
        set_system_proxy_in(store.get(), marker, true, "127.0.0.1:10800", "127.0.0.1:10801");
        EXPECT_EQ(current(), (platform::SystemProxyValues{true, ours})) << group;
        set_system_proxy_in(store.get(), marker, false, "", "");
        EXPECT_EQ(platform::read_whole_file(file).value_or(""), before) << group;

        set_system_proxy_in(store.get(), marker, true, "127.0.0.1:10800", "127.0.0.1:10801");
        auto next_start = platform::kde_proxy_store(file, *platform::desktop_user(), {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
        set_system_proxy_in(next_start.get(), marker, false, "", "");
        EXPECT_EQ(platform::read_whole_file(file).value_or(""), before) << group << " after a crash";
    }
    // A file that held no proxy group is left without one.
    const std::string bare = "[Cache]\nCacheSize=5120\n";
    ASSERT_TRUE(platform::write_file_atomically(file, bare));
    set_system_proxy_in(store.get(), marker, true, "127.0.0.1:10800", "127.0.0.1:10801");
    set_system_proxy_in(store.get(), marker, false, "", "");
    EXPECT_EQ(platform::read_whole_file(file).value_or(""), bare);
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

    // Plasma's file written for that user belongs to them (their home is theirs).
    const fs::path dir = fs::temp_directory_path() / ("brinova-kio-sudo-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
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

// Run as root for a user, the program touches that user's files only as them:
// links and folders they plant in their home never reach a file of root's.
class ProxyStoreAsRootForUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act for another user";
        base = fs::temp_directory_path() / ("brinova-asuser-" + std::to_string(::getpid()));
        fs::remove_all(base);
        home = base / "home";
        root_only = base / "root-only";
        fs::create_directories(home);
        fs::create_directories(root_only);
        fs::permissions(base, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                        fs::perm_options::replace);
        fs::permissions(root_only, fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
        secret = root_only / "secret";
        ASSERT_TRUE(platform::write_file_atomically(secret, "[Proxy Settings]\nProxyType=1\nhttpProxy=ROOT-ONLY-TEXT\n"));
        user.uid = 65534;
        user.gid = 65534;
        user.name = "nobody";
        user.home = home;
        user.is_other_user = true;
    }
    void TearDown() override { fs::remove_all(base); }

    // Plants `link` -> `target` as the user would (the link is theirs).
    void plant(const fs::path& link, const fs::path& target)
    {
        fs::create_directories(link.parent_path());
        ASSERT_EQ(::chown(link.parent_path().c_str(), 65534, 65534), 0);
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    }

    std::unique_ptr<platform::SystemProxyStore> store()
    {
        return platform::kde_proxy_store(home / ".config" / "kioslaverc", user, {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    }

    fs::path base, home, root_only, secret;
    platform::DesktopUser user;
};

TEST_F(ProxyStoreAsRootForUser, ALinkToARootOnlyFileIsNeitherReadNorCopiedIntoTheUsersFile)
{
    plant(home / ".config" / "kioslaverc", secret);
    const std::string secret_before = platform::read_whole_file(secret).value();
    auto kde = store();
    std::string error;
    EXPECT_FALSE(kde->read(&error).has_value()) << "read through the link as root";
    EXPECT_FALSE(kde->write({true, "socks=127.0.0.1:10800"}, &error));
    // The start-up's switch-off takes the same way, with no click.
    const fs::path marker = base / "system_proxy_set.txt";
    ASSERT_TRUE(platform::write_file_atomically(marker, "{\"ours\": \"\", \"previous\": {\"store\": \"kde\", \"entries\": []}}"));
    EXPECT_THROW(set_system_proxy_in(kde.get(), marker, false, "", ""), std::runtime_error);

    EXPECT_EQ(platform::read_whole_file(secret).value(), secret_before);
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (!entry.is_symlink() && entry.is_regular_file()) {
            EXPECT_EQ(platform::read_whole_file(entry.path()).value_or("").find("ROOT-ONLY-TEXT"), std::string::npos)
                << entry.path();
        }
    }
}

TEST_F(ProxyStoreAsRootForUser, AConfigFolderLinkedIntoARootOnlyFolderGetsNoFileThere)
{
    plant(home / ".config", root_only);
    std::string error;
    EXPECT_FALSE(store()->write({true, "socks=127.0.0.1:10800"}, &error));
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root_only))
        found.push_back(entry.path().filename().string());
    EXPECT_EQ(found, std::vector<std::string>{"secret"});
}

TEST_F(ProxyStoreAsRootForUser, TheUsersOwnFileIsWrittenAsThemAndStaysTheirs)
{
    fs::create_directories(home / ".config");
    ASSERT_EQ(::chown((home / ".config").c_str(), 65534, 65534), 0);
    std::string error;
    ASSERT_TRUE(store()->write({true, "socks=127.0.0.1:10800"}, &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat((home / ".config" / "kioslaverc").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534U);
    EXPECT_EQ(st.st_gid, 65534U);
    EXPECT_EQ(store()->read(&error), (platform::SystemProxyValues{true, "socks=127.0.0.1:10800"})) << error;
}

// Which store the desktop has is decided as the user sees their files: a link
// they planted to a root-only file does not make their session look like Plasma.
TEST_F(ProxyStoreAsRootForUser, TheStoreIsChosenWithoutFollowingTheUsersLinksAsRoot)
{
    const char* old_sudo = std::getenv("SUDO_UID");
    const std::string saved_sudo = old_sudo ? old_sudo : "";
    const char* old_desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const std::string saved_desktop = old_desktop ? old_desktop : "";
    ::setenv("SUDO_UID", "65534", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("XDG_SESSION_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
    // No session bus for the user: GNOME's store is out, Plasma's file decides.
    const std::vector<std::pair<std::string, std::string>> env = {{"XDG_CONFIG_HOME", (home / ".config").string()}};
    plant(home / ".config" / "kioslaverc", secret);
    std::string why;
    const auto linked = platform::desktop_proxy_store(env, &why);
    fs::remove(home / ".config" / "kioslaverc");
    ASSERT_TRUE(platform::write_file_atomically(home / ".config" / "kioslaverc", "[Proxy Settings]\nProxyType=0\n"));
    ASSERT_EQ(::chown((home / ".config" / "kioslaverc").c_str(), 65534, 65534), 0);
    const auto own = platform::desktop_proxy_store(env, &why);

    if (old_sudo)
        ::setenv("SUDO_UID", saved_sudo.c_str(), 1);
    else
        ::unsetenv("SUDO_UID");
    if (old_desktop)
        ::setenv("XDG_CURRENT_DESKTOP", saved_desktop.c_str(), 1);
    if (fs::exists("/run/user/65534/bus"))
        GTEST_SKIP() << "the user nobody has a desktop session here";
    EXPECT_EQ(linked, nullptr) << "a link to a root-only file chose Plasma's store";
    ASSERT_NE(own, nullptr) << why;
    EXPECT_EQ(own->kind(), "kde");
}
