// The blocked-domain window with entries of every kind of status, locked as
// during acceleration, and empty.
#include "page_gallery.h"

#include "ui/blocked_domains_window.h"
#include "ui/pages/blocked_domains_page.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/json_writer.h"

#include <QDateTime>
#include <QDir>

#include <filesystem>
#include <fstream>

namespace {

// The tracker reads its file once, on first use; the gallery's own home folder
// gets the sample file before that. (These shots sort first in the gallery.)
void lay_down_sample_entries()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    brinova::ordered_json doc;
    doc["以太网"]["cdn.video-example.com"] = now + 1750;
    doc["以太网"]["api.game-example.net"] = now + 45;
    doc["以太网"]["updates.a-very-long-subdomain-name.download-mirror.example.org"] = now + 1200;
    doc["Wi-Fi"]["cdn.video-example.com"] = now + 900;
    doc["Wi-Fi"]["login.example.cn"] = now + 600;
    doc["USB Tethering (Pixel 7)"]["static.example.com"] = now + 300;
    const std::filesystem::path folder = std::filesystem::path(QDir::homePath().toStdString()) / ".brinova";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "blocked_domains.json") << brinova::dump_json(doc);
    brinova::get_tracker().set_use_expiry(true);
}

QWidget* window_with_page(bool controls_enabled)
{
    lay_down_sample_entries();
    auto* window = new brinova::BlockedDomainsWindow({}, true);
    window->host_page(controls_enabled);
    return window;
}

}  // namespace

BRINOVA_GALLERY_SHOT(blocked_domains_window, QSize(780, 580), [] { return window_with_page(true); });

BRINOVA_GALLERY_SHOT(blocked_domains_window_locked, QSize(780, 580), [] { return window_with_page(false); });

BRINOVA_GALLERY_SHOT(blocked_domains_window_min_size, QSize(680, 480), [] { return window_with_page(true); });

// Expiry switched off: every entry is permanent. The switch goes back on once
// the window has shown (showing reloads the list).
BRINOVA_GALLERY_SHOT_THEN(
    blocked_domains_window_permanent, QSize(780, 580),
    [] {
        lay_down_sample_entries();
        brinova::get_tracker().set_use_expiry(false);
        auto* window = new brinova::BlockedDomainsWindow({}, false);
        window->host_page(true);
        return static_cast<QWidget*>(window);
    },
    [](QWidget*) { brinova::get_tracker().set_use_expiry(true); });
