// The network check page fed with the real probe's results from the namespace
// rig, the way the main window's worker feeds it: the probes run one after the
// other on a worker thread and each result reaches the page queued.
#include "support/ipv4_list.h"
#include "support/netns_rig.h"
#include "support/settings_home.h"

#include "platform/process.h"
#include "ui/i18n.h"
#include "ui/kit/info_badge.h"
#include "ui/kit/push_button.h"
#include "ui/pages/diag_result_card.h"
#include "ui/pages/tools_page.h"
#include "utils/diagnostic_runner.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using brinova::test::LinkShaping;
using brinova::test::NetnsRig;

namespace {

// A scratch working folder holding a `diagnostic` that starts the real probe
// inside the rig's machine namespace, where the runner finds it.
class ProbeInRig {
public:
    explicit ProbeInRig(const NetnsRig& rig)
    {
        _old = fs::current_path();
        _dir = fs::temp_directory_path() / ("brinova-tools-rig-" + std::to_string(::getpid()));
        fs::remove_all(_dir);
        fs::create_directories(_dir);
        const auto wrapper = _dir / brinova::DIAGNOSTIC_EXE_NAME;
        std::ofstream(wrapper) << "#!/bin/sh\nexec '" << brinova::platform::find_system_tool("ip") << "' netns exec '"
                               << rig.pc() << "' '" << BRINOVA_BINARY_DIR << "/bin/diagnostic' \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        fs::current_path(_dir);
    }
    ~ProbeInRig()
    {
        fs::current_path(_old);
        fs::remove_all(_dir);
    }

private:
    fs::path _old, _dir;
};

const brinova::kit::InfoBadge* badge_of(const QWidget* card)
{
    return card->findChild<brinova::kit::InfoBadge*>();
}

QString label_of(const QWidget* card, const char* name)
{
    const auto* label = card->findChild<QLabel*>(QLatin1String(name));
    return label ? label->text() : QString();
}

}  // namespace

TEST(ToolsPageRig, LossyAdapterShowsAWorseStatusAndTheCleanOneAvailable)
{
    BRINOVA_REQUIRE_NETNS_RIG();
    // Half of what adapter 1 sends or receives is dropped: a quarter of the
    // echoes come back, so ten rounds losing none is out of reach.
    LinkShaping lossy;
    lossy.loss_percent = 50.0;
    if (!NetnsRig::can_shape(lossy))
        GTEST_SKIP() << "this kernel drops packets on a link neither with netem nor with nftables";
    NetnsRig rig(2);
    rig.set_shaping(1, lossy);
    ProbeInRig probe(rig);
    ASSERT_TRUE(fs::is_regular_file(fs::path(BRINOVA_BINARY_DIR) / "bin" / "diagnostic"));

    std::vector<brinova::AdapterInfo> adapters;
    std::vector<brinova::SelectedNic> picked;
    QStringList aliases;
    for (const auto& a : rig.adapters()) {
        brinova::AdapterInfo info;
        info.index = static_cast<int>(a.if_index);
        info.alias = a.name;
        info.ipv4 = brinova::test::ipv4s(a.address);
        info.gateways = brinova::test::ipv4s(a.gateway);
        for (const auto& server : a.dns_servers)
            info.dns_servers.push_back(asio::ip::make_address_v4(server));
        info.metric = a.route_metric;
        adapters.push_back(info);
        picked.push_back(*brinova::selected_nic(info));
        aliases << QString::fromStdString(a.name);
    }

    brinova::set_language(QStringLiteral("en"));
    brinova::ToolsPage page;
    page.resize(1000, 900);
    page.show();
    page.rebuild_cards(adapters, aliases);
    page.begin_running();

    std::mutex seen_lock;
    std::vector<brinova::DiagnosticResult> seen;
    std::thread worker([&] {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (const auto& nic : picked) {
                    brinova::DiagnosticResult r = co_await brinova::run_diagnostic(nic.ip, NetnsRig::server_address());
                    r.name = nic.name;
                    r.ip = nic.ip;
                    r.checks = brinova::build_configuration_checks(nic, r);
                    {
                        const std::lock_guard hold(seen_lock);
                        seen.push_back(r);
                    }
                    QMetaObject::invokeMethod(&page, [&page, r] { page.add_result(r); }, Qt::QueuedConnection);
                }
                QMetaObject::invokeMethod(&page, [&page] { page.end_running(); }, Qt::QueuedConnection);
            },
            asio::detached);
        io.run();
    });

    // The GUI thread keeps serving its events all through the run.
    QElapsedTimer clock;
    clock.start();
    while (!page.start_btn->isEnabled() && clock.elapsed() < 90'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    worker.join();
    QCoreApplication::processEvents();

    ASSERT_TRUE(page.start_btn->isEnabled()) << "the run never ended";
    ASSERT_EQ(seen.size(), 2U);
    ASSERT_EQ(page.result_cards().size(), 2);
    for (const auto& r : seen)
        EXPECT_EQ(r.note, "") << r.name;

    // The clean adapter: every echo answered.
    const auto* clean = page.result_cards()[0];
    EXPECT_EQ(seen[0].status, "available");
    EXPECT_EQ(seen[0].loss_rate, 0);
    EXPECT_EQ(label_of(clean, "diagName").toStdString(), rig.adapter(0).name);
    EXPECT_EQ(badge_of(clean)->level(), brinova::kit::InfoLevel::SUCCESS);
    EXPECT_EQ(badge_of(clean)->text(), QStringLiteral("Available"));
    EXPECT_TRUE(label_of(clean, "diagMetrics").startsWith(QStringLiteral("Packet Loss 0%  \u00B7  ")));
    const auto& a0 = rig.adapter(0);
    EXPECT_EQ(label_of(clean, "diagChecks").toStdString(),
              "\u2713 Source Binding: " + a0.address + "\n\u2713 Default Gateway: " + a0.gateway +
                  "\n\u2713 DNS Configuration: " + a0.dns_servers.at(0) +
                  "\n\u2713 Route Priority: Automatic metric " + std::to_string(a0.route_metric));

    // The lossy adapter: echoes lost, shown with the worse status it measured.
    const auto* lossy_card = page.result_cards()[1];
    EXPECT_EQ(label_of(lossy_card, "diagName").toStdString(), rig.adapter(1).name);
    EXPECT_GT(seen[1].loss_rate, 0);
    EXPECT_NE(seen[1].status, "available");
    EXPECT_EQ(seen[1].status, seen[1].received == 0 ? "unavailable" : "unstable");
    EXPECT_EQ(badge_of(lossy_card)->level(), brinova::health_badge_level(QString::fromStdString(seen[1].status)));
    EXPECT_NE(badge_of(lossy_card)->level(), brinova::kit::InfoLevel::SUCCESS);
    EXPECT_TRUE(label_of(lossy_card, "diagMetrics")
                    .startsWith(QStringLiteral("Packet Loss %1%  \u00B7  ").arg(seen[1].loss_rate)));
    EXPECT_EQ(label_of(lossy_card, "diagVerdict"),
              brinova::tr_in(QStringLiteral("en"), QStringLiteral("diag_desc_") + QString::fromStdString(seen[1].status)));
}

int main(int argc, char** argv)
{
    // The language is a stored setting: keep it out of the user's own files.
    const QTemporaryDir home;
    if (!brinova::test::use_settings_home(home))
        return 1;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
