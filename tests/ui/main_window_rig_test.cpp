// The main window on the namespace rig's machine: its own scan lists the rig's
// adapters, the user's choices survive a restart byte for byte, and an adapter
// whose cable is pulled leaves the lists and comes back unchecked.
#include "support/netns_rig.h"
#include "support/read_file.h"
#include "support/rig_process.h"
#include "support/saves_settled.h"
#include "support/temp_home.h"

#include "ui/kit/check_box.h"
#include "ui/kit/push_button.h"
#include "ui/kit/spin_box.h"
#include "ui/kit/switch_button.h"
#include "ui/main_window.h"
#include "ui/pages/adapter_row.h"
#include "ui/pages/home_page.h"
#include "ui/pages/selectable_nic_card.h"
#include "ui/pages/tools_page.h"
#include "utils/config_manager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QThread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

using brinova::MainWindow;
using brinova::test::NetnsRig;

namespace {

using brinova::test::read_file;
using brinova::test::NamespaceVisit;

QApplication& application()
{
    static int argc = 1;
    static char name[] = "main_window_rig_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: it outlives every thread Qt keeps until the process ends.
    static auto* app = new QApplication(argc, argv);
    return *app;
}

std::string with_crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

QStringList row_aliases(const brinova::HomePage& page)
{
    QStringList out;
    for (const brinova::AdapterRow* row : page.rows())
        out << row->alias();
    return out;
}

// Runs the window's ordered shutdown to its end (its steps run on the event loop).
void shut_down(MainWindow& window)
{
    window.shutdown_backend_workers();
    QElapsedTimer clock;
    clock.start();
    while (!window.controller().shutdown_done() && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(window.controller().shutdown_done());
}

// Asks for automatic rescans, as the 5 s watch does, until `done` holds.
template <typename Done>
bool rescan_until(MainWindow& window, Done done, int timeout_ms = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (done())
            return true;
        window._poll_adapters();
        QThread::msleep(20);
    }
    return done();
}

}  // namespace

TEST(MainWindowRig, ListsTheRigAdaptersKeepsChoicesAcrossARestartAndFollowsAPulledCable)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    NetnsRig rig(2);
    brinova::test::TempHome home;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    application();
    QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova")).clear();
    MainWindow::override_tray_availability(true);
    NamespaceVisit in_pc(rig.pc());

    const std::string wan0 = rig.adapter(0).name;
    const std::string wan1 = rig.adapter(1).name;
    const QStringList both{QString::fromStdString(wan0), QString::fromStdString(wan1)};

    {
        std::unique_ptr<MainWindow> window(brinova::create_main_window());
        ASSERT_TRUE(rescan_until(*window, [&] { return row_aliases(*window->home_page) == both; }))
            << row_aliases(*window->home_page).join(", ").toStdString();
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(window->_adapters[i].alias, rig.adapter(i).name);
            EXPECT_EQ(window->_adapters[i].ip(), rig.adapter(i).address);
        }
        EXPECT_EQ(window->tools_page->nic_cards().size(), 2u);
        EXPECT_TRUE(window->get_selected_adapters().empty());

        // The user's choices: both adapters (one on each page), weights, the
        // weighted scheduler.
        window->tools_page->nic_cards()[1]->checkbox->click();
        window->home_page->row(both[0])->checkbox->click();
        window->home_page->row(both[0])->weight_spin()->setValue(5);
        window->home_page->row(both[1])->weight_spin()->setValue(7);
        auto* weighted = window->home_page->findChild<brinova::kit::SwitchButton*>(QStringLiteral("weightedSwitch"));
        ASSERT_TRUE(weighted);
        weighted->setChecked(true);

        const auto nics = window->get_selected_adapters();
        ASSERT_EQ(nics.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(nics[i].name, rig.adapter(i).name);
            EXPECT_EQ(nics[i].ip, rig.adapter(i).address);
            EXPECT_EQ(nics[i].index, int(rig.adapter(i).if_index));
            EXPECT_EQ(nics[i].gateway, rig.adapter(i).gateway);
        }
        shut_down(*window);
    }

    const std::string expected = with_crlf(
        "{\n"
        "  \"version\": 1,\n"
        "  \"selected_adapters\": [\n"
        "    \"" + wan0 + "\",\n"
        "    \"" + wan1 + "\"\n"
        "  ],\n"
        "  \"socks_port\": 10800,\n"
        "  \"http_port\": 10801,\n"
        "  \"run_mode\": \"tun\",\n"
        "  \"routing_rules\": [],\n"
        "  \"dns_server\": \"223.5.5.5\",\n"
        "  \"doh_provider\": \"auto\",\n"
        "  \"blocked_domain_bypass\": false,\n"
        "  \"blocked_domain_expiry\": true,\n"
        "  \"weighted_scheduler\": true,\n"
        "  \"nic_bandwidth_limits\": {\n"
        "    \"" + wan0 + "\": 5,\n"
        "    \"" + wan1 + "\": 7\n"
        "  }\n"
        "}");
    const auto config_path = brinova::get_config_path();
    EXPECT_EQ(read_file(config_path), expected);

    // The restart brings everything back and writes nothing.
    std::unique_ptr<MainWindow> window(brinova::create_main_window());
    ASSERT_TRUE(rescan_until(*window, [&] { return row_aliases(*window->home_page) == both; }));
    for (const QString& alias : both)
        EXPECT_TRUE(window->home_page->row(alias)->is_checked()) << alias.toStdString();
    EXPECT_EQ(window->home_page->row(both[0])->schedule_weight(), 5);
    EXPECT_EQ(window->home_page->row(both[1])->schedule_weight(), 7);
    EXPECT_TRUE(window->home_page->is_weighted_scheduler());
    EXPECT_EQ(window->get_selected_adapters().size(), 2u);
    EXPECT_EQ(read_file(config_path), expected);

    // The cable of the second adapter is pulled: it leaves both pages and the selection.
    rig.set_link_up(1, false);
    ASSERT_TRUE(rescan_until(*window, [&] { return row_aliases(*window->home_page) == QStringList{both[0]}; }))
        << row_aliases(*window->home_page).join(", ").toStdString();
    EXPECT_EQ(window->tools_page->nic_cards().size(), 1u);
    EXPECT_FALSE(window->_checked_aliases.contains(both[1]));
    ASSERT_EQ(window->get_selected_adapters().size(), 1u);
    EXPECT_EQ(window->get_selected_adapters()[0].name, wan0);

    // Back in: listed again, unchecked, with the weight that was stored for it.
    rig.set_link_up(1, true);
    ASSERT_TRUE(rescan_until(*window, [&] { return row_aliases(*window->home_page) == both; }));
    EXPECT_TRUE(window->home_page->row(both[0])->is_checked());
    EXPECT_FALSE(window->home_page->row(both[1])->is_checked());
    EXPECT_FALSE(window->tools_page->nic_cards()[1]->checkbox->isChecked());
    EXPECT_EQ(window->home_page->row(both[1])->schedule_weight(), 7);
    // Scans never save; the next change does, without the adapter it dropped.
    EXPECT_EQ(read_file(config_path), expected);
    window->home_page->row(both[0])->weight_spin()->setValue(6);
    ASSERT_TRUE(brinova::test::saves_settled(window->settings()));
    EXPECT_EQ(brinova::load_config()["selected_adapters"], brinova::ordered_json::array({wan0}));
    shut_down(*window);
    window.reset();
    MainWindow::override_tray_availability(std::nullopt);
}
