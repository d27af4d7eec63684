// Home page shots: three adapters (wired, wireless, dial-up) with live traffic
// and health, the engine running; and the page before the first adapter scan.
#include "page_gallery.h"

#include "proxy_worker/traffic_monitor.h"
#include "support/ipv4_list.h"
#include "ui/i18n.h"
#include "ui/kit/style.h"
#include "ui/kit/switch_button.h"
#include "ui/pages/home_page.h"

#include <QPainter>
#include <QVBoxLayout>

namespace {

using brinova::AdapterInfo;

// The page is transparent: in the program it lies on the window's background.
// The shots give it that background so both themes read as they will there.
class WindowBackdrop : public QWidget {
public:
    explicit WindowBackdrop(QWidget* page)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(page);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), brinova::kit::kit_colors().window);
    }
};

AdapterInfo sample_adapter(const char* alias, const char* ip, int iftype, bool ppp)
{
    AdapterInfo a;
    a.alias = alias;
    a.ipv4 = brinova::test::ipv4s(ip);
    a.iftype = iftype;
    a.is_ppp = ppp;
    return a;
}

std::vector<AdapterInfo> three_adapters()
{
    return {sample_adapter("Ethernet", "192.168.1.20", 6, false),
            sample_adapter("Wi-Fi", "192.168.31.7", 71, false),
            sample_adapter("Dial-up PPPoE", "100.64.12.9", 23, true)};
}

}  // namespace

BRINOVA_GALLERY_SHOT(home_three_adapters, QSize(1120, 800), [] {
    auto* page = new brinova::HomePage();
    page->set_mode(QStringLiteral("tun"));
    page->set_weighted_scheduler(true);
    page->rebuild_cards(three_adapters(), {QStringLiteral("Ethernet"), QStringLiteral("Wi-Fi")},
                        {{"Ethernet", 60}, {"Wi-Fi", 30}, {"Dial-up PPPoE", 10}});
    page->set_engine_state(true, 10800, 10801);
    page->set_controls_enabled(false);  // as the window locks the page while acceleration runs
    brinova::TrafficPayload payload;
    payload.adapters = {{"Ethernet", 1, 7.42, 0.61, 37}, {"Wi-Fi", 2, 3.18, 0.27, 21}};
    payload.total_down_mbps = 10.60;
    payload.total_up_mbps = 0.88;
    payload.total_connections = 58;
    for (int tick = 0; tick < 90; ++tick)
        page->update_total(payload.total_down_mbps, payload.total_up_mbps, payload.total_connections);
    page->update_telemetry(payload);
    page->update_health(QStringLiteral("Ethernet"), QStringLiteral("available"));
    page->update_health(QStringLiteral("Wi-Fi"), QStringLiteral("unstable"));
    page->update_health(QStringLiteral("Dial-up PPPoE"), QStringLiteral("unavailable"));
    return new WindowBackdrop(page);
});

BRINOVA_GALLERY_SHOT(home_starting, QSize(1120, 800), [] {
    auto* page = new brinova::HomePage();
    page->rebuild_cards(three_adapters(), {QStringLiteral("Ethernet")});
    page->set_engine_state(false, 10800, 10801);
    page->engine_switch->click();  // the user's flip that starts it
    page->set_adapter_controls_enabled(false);
    page->set_engine_busy(true);
    page->set_engine_startup_status(brinova::tr(QStringLiteral("tun_validating")));
    return new WindowBackdrop(page);
});

BRINOVA_GALLERY_SHOT(home_no_adapters, QSize(1120, 800), [] {
    auto* page = new brinova::HomePage();
    page->rebuild_cards({});
    return new WindowBackdrop(page);
});

// The width the page has inside the main window at its standard size.
BRINOVA_GALLERY_SHOT(home_idle_checked, QSize(875, 800), [] {
    auto* page = new brinova::HomePage();
    page->set_mode(QStringLiteral("proxy"));
    page->rebuild_cards(three_adapters(), {QStringLiteral("Wi-Fi"), QStringLiteral("Dial-up PPPoE")},
                        {{"Wi-Fi", 3}, {"Dial-up PPPoE", 1}});
    page->set_engine_state(false, 10800, 10801);
    page->update_health(QStringLiteral("Ethernet"), QStringLiteral("available"));
    page->update_health(QStringLiteral("Wi-Fi"), QStringLiteral("available"));
    return new WindowBackdrop(page);
});
