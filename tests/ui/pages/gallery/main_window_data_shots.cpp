// The main window after its adapter scan: the scanned adapters on the home and
// network check pages with a shared selection. Every main window of the gallery
// scans these sample adapters instead of the machine's own.
#include "page_gallery.h"

#include "support/ipv4_list.h"
#include "ui/kit/navigation_interface.h"
#include "ui/kit/theme.h"
#include "ui/main_window.h"
#include "ui/pages/tools_page.h"
#include "ui/scan_worker.h"

#include "utils/config_manager.h"

#include <QSettings>

#include <filesystem>

namespace {

using brinova::AdapterInfo;
using brinova::MainWindow;

AdapterInfo sample(const char* alias, const char* ipv4, int index, int iftype, bool ppp)
{
    AdapterInfo a;
    a.index = index;
    a.alias = alias;
    a.ipv4 = brinova::test::ipv4s(ipv4);
    a.dns_servers = brinova::test::ipv4s("223.5.5.5");
    a.gateways = brinova::test::ipv4s("192.168.1.1");
    a.metric = 25;
    a.iftype = iftype;
    a.is_ppp = ppp;
    a.connection_state = "Up";
    return a;
}

std::vector<AdapterInfo> sample_adapters()
{
    return {sample("Ethernet", "192.168.1.20", 4, 6, false), sample("Wi-Fi", "192.168.31.7, 192.168.31.8", 7, 71, false),
            sample("Dial-up PPPoE", "100.64.12.9", 12, 23, true), sample("USB tether", "", 15, 6, false)};
}

const int installed = [] {
    brinova::ScanWorker::override_scanner([] { return brinova::AdapterScanResult{true, sample_adapters(), ""}; });
    return 0;
}();

QWidget* scanned_window(bool on_tools_page)
{
    const bool dark = brinova::kit::qconfig().themeMode.value == brinova::kit::Theme::DARK;
    QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"))
        .setValue(QStringLiteral("theme"), dark ? QStringLiteral("dark") : QStringLiteral("light"));
    MainWindow* window = brinova::create_main_window();
    // The selection as a stored configuration would bring it; the scan shows it.
    window->_checked_aliases = {QStringLiteral("Ethernet"), QStringLiteral("Wi-Fi"), QStringLiteral("Gone adapter")};
    window->on_scan_finished(true, sample_adapters(), QString());
    if (on_tools_page)
        window->switchTo(window->tools_page);
    // Closing saves the selection; the next shots start from no configuration.
    QObject::connect(window, &QObject::destroyed, [] {
        std::error_code ignored;
        std::filesystem::remove(brinova::get_config_path(), ignored);
    });
    return window;
}

}  // namespace

BRINOVA_GALLERY_SHOT(main_window_scanned_home, QSize(1120, 800), [] { return scanned_window(false); });
BRINOVA_GALLERY_SHOT(main_window_scanned_tools, QSize(1120, 800), [] { return scanned_window(true); });
