// Network check page: selected adapters and a result of every status.
#include "page_gallery.h"

#include "support/ipv4_list.h"
#include "ui/kit/style.h"
#include "ui/pages/tools_page.h"

#include <QStringList>
#include <QVBoxLayout>

namespace {

using brinova::AdapterInfo;
using brinova::ConfigurationCheck;
using brinova::DiagnosticResult;

// The address text goes through the list parser shared with the tests. Each caller here passes a
// single address, so each sample adapter has one entry in ipv4.
AdapterInfo adapter(const char* alias, const char* ip, bool ppp = false)
{
    AdapterInfo a;
    a.alias = alias;
    a.ipv4 = brinova::test::ipv4s(ip);
    a.is_ppp = ppp;
    return a;
}

std::vector<AdapterInfo> sample_adapters()
{
    // The angle brackets in the third name could be taken for a tag by a label that reads rich
    // text, and the fourth name is far longer than the others, so both show how a card treats
    // awkward names.
    return {adapter("Ethernet", "192.168.1.23"), adapter("Wi-Fi", "192.168.31.7"),
            adapter("Broadband <PPPoE>", "100.64.12.9", true),
            adapter("USB tethering adapter with a very long driver-given name", "172.20.10.2")};
}

// The one address serves as both ip and src_ip. The checks are taken by value and moved in, so a
// caller can pass a braced list without a copy at the end.
DiagnosticResult result(const char* name, const char* ip, const char* status, int loss, int latency, int jitter,
                        std::vector<ConfigurationCheck> checks)
{
    DiagnosticResult r;
    r.name = name;
    r.ip = ip;
    r.src_ip = ip;
    r.status = status;
    r.loss_rate = loss;
    r.avg_latency_ms = latency;
    r.jitter_ms = jitter;
    r.checks = std::move(checks);
    return r;
}

// Follows the order of a real check: cards, start, results, end. Three of the four adapters are
// selected and get a result each; the USB adapter stays unselected and without one. With running
// true the final end_running is left out, so the page stays in its running look although the three
// results are in.
brinova::ToolsPage* page_with_results(bool running)
{
    auto* page = new brinova::ToolsPage();
    page->rebuild_cards(sample_adapters(), {"Ethernet", "Wi-Fi", "Broadband <PPPoE>"});
    page->begin_running();
    page->add_result(result("Ethernet", "192.168.1.23", "available", 0, 23, 4,
                            {{"source_binding", "pass", "192.168.1.23", std::nullopt},
                             {"gateway", "pass", "192.168.1.1", std::nullopt},
                             {"dns", "pass", "192.168.1.1, 223.5.5.5", std::nullopt},
                             {"metric", "pass", "25", "auto"}}));
    page->add_result(result("Wi-Fi", "192.168.31.7", "unstable", 30, 87, 142,
                            {{"source_binding", "pass", "192.168.31.7", std::nullopt},
                             {"gateway", "pass", "192.168.31.1", std::nullopt},
                             {"dns", "warn", "", std::nullopt},
                             {"metric", "pass", "50", "fixed"}}));
    // With a loss of 100 there are no replies to measure, so latency and jitter are both 0.
    page->add_result(result("Broadband <PPPoE>", "100.64.12.9", "unavailable", 100, 0, 0,
                            {{"source_binding", "fail", "source bind failed (ENETUNREACH)", std::nullopt},
                             {"gateway", "warn", "", std::nullopt},
                             {"dns", "pass", "100.64.0.1", std::nullopt},
                             {"metric", "warn", "", "auto"}}));
    if (!running)
        page->end_running();
    return page;
}

// The page on the window's own background, as the main window shows it (the
// page itself is transparent).
QWidget* on_window(brinova::ToolsPage* page)
{
    auto* host = new QWidget();
    // The name ties the style rule below to this one widget. A background rule without the
    // #galleryHost selector would also reach the widgets inside the page.
    host->setObjectName(QStringLiteral("galleryHost"));
    host->setStyleSheet(QStringLiteral("#galleryHost { background: %1; }").arg(brinova::kit::css(brinova::kit::kit_colors().window)));
    host->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    return host;
}

}  // namespace

BRINOVA_GALLERY_SHOT(tools_results, QSize(1000, 1000), [] { return on_window(page_with_results(false)); });

BRINOVA_GALLERY_SHOT(tools_running, QSize(1000, 760), [] { return on_window(page_with_results(true)); });

// No probe program beside the program: every card says the check could not run.
BRINOVA_GALLERY_SHOT(tools_probe_missing, QSize(1000, 700), [] {
    auto* page = new brinova::ToolsPage();
    page->rebuild_cards(sample_adapters(), {"Ethernet", "Wi-Fi"});
    // std::pair built from literals holds two const char pointers, so both entries have the same
    // type although their texts differ in length, as the braced list requires.
    for (const auto& [name, ip] : {std::pair{"Ethernet", "192.168.1.23"}, std::pair{"Wi-Fi", "192.168.31.7"}}) {
        DiagnosticResult r = result(name, ip, "unavailable", 100, 0, 0,
                                    {{"source_binding", "pass", ip, std::nullopt},
                                     {"gateway", "pass", "192.168.1.1", std::nullopt},
                                     {"dns", "pass", "192.168.1.1", std::nullopt},
                                     {"metric", "pass", "100", "auto"}});
        // result() has no parameter for a note, so it is set afterwards. It must be in place
        // before add_result gets the result.
        r.note = "diagnostic not found";
        page->add_result(r);
    }
    return on_window(page);
});

BRINOVA_GALLERY_SHOT(tools_empty, QSize(1000, 500), [] { return on_window(new brinova::ToolsPage()); });

BRINOVA_GALLERY_SHOT(tools_locked_narrow, QSize(700, 760), [] {
    // The results are complete before the lock, so the picture shows finished cards with disabled
    // controls at a narrow width.
    auto* page = page_with_results(false);
    page->set_controls_enabled(false);
    return on_window(page);
});
