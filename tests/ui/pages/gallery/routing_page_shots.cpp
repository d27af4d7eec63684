// Routing page shots: a rule table with a kept outbound of a missing adapter,
// a duplicate and a refused name; the empty page; a table at the rule limit;
// the process picker open.
#include "page_gallery.h"

#include "ui/pages/process_select_dialog.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/style.h"
#include "ui/pages/routing_page.h"
#include "ui/kit/table_widget.h"
#include "utils/json_writer.h"
#include "utils/routing_backup.h"

#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

using brinova::ordered_json;

ordered_json sample_rules()
{
    return ordered_json::parse(R"([
        {"process_name": ["cs2"], "outbound": "nic_Ethernet"},
        {"process_name": ["steam"], "outbound": "aggregation"},
        {"process_name": ["Steam"], "outbound": "direct"},
        {"process_name": ["firefox"], "outbound": "nic_Wi-Fi"},
        {"process_name": ["/opt/games/game"], "outbound": "direct"},
        {"process_name": ["obs"], "outbound": "nic_USB Tether"}
    ])");
}

// The page is transparent; in the program the window's background shows through.
QWidget* in_window(brinova::RoutingPage* page)
{
    auto* host = new QWidget();
    host->setAutoFillBackground(true);
    QPalette palette = host->palette();
    palette.setColor(QPalette::Window, brinova::kit::kit_colors().window);
    host->setPalette(palette);
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    return host;
}

QWidget* page_with_rules()
{
    auto* page = new brinova::RoutingPage();
    page->set_available_adapters(ordered_json::array({{{"alias", "Ethernet"}}, {{"alias", "Wi-Fi"}}}));
    page->load_rules(sample_rules());
    return in_window(page);
}

QWidget* page_at_the_limit()
{
    auto* page = new brinova::RoutingPage();
    page->set_available_adapters(ordered_json::array({{{"alias", "Ethernet"}}, {{"alias", "Wi-Fi"}}}));
    ordered_json rules = ordered_json::array();
    static const char* const outbounds[] = {"aggregation", "direct", "nic_Ethernet", "nic_Wi-Fi"};
    for (size_t i = 0; i < brinova::MAX_ROUTING_RULES; ++i)
        rules.push_back({{"process_name", {"game-" + std::to_string(100000 + i) + ".exe"}}, {"outbound", outbounds[i % 4]}});
    page->load_rules(rules);
    return in_window(page);
}

}  // namespace

BRINOVA_GALLERY_SHOT(routing_rules, QSize(1120, 800), [] { return page_with_rules(); });

BRINOVA_GALLERY_SHOT(routing_empty, QSize(960, 680), [] { return in_window(new brinova::RoutingPage()); });

// As many rules as the program keeps, scrolled half way: no more can be added.
BRINOVA_GALLERY_SHOT_THEN(routing_rules_at_the_limit, QSize(1120, 800), [] { return page_at_the_limit(); },
                          [](QWidget* host) {
                              auto* bar = host->findChild<brinova::RoutingPage*>()->tableWidget->verticalScrollBar();
                              bar->setValue(bar->maximum() / 2);
                          });

// The picker runs modally; it is opened from a timer so the grab happens while it shows.
BRINOVA_GALLERY_SHOT_THEN(
    routing_picker, QSize(1120, 800), [] { return page_with_rules(); },
    [](QWidget* page) {
        QTimer::singleShot(0, page, [page] {
            auto* dialog = new brinova::ProcessSelectDialog(
                {"code", "cs2", "Discord", "firefox", "obs", "steam", "steamwebhelper", "thunderbird"},
                page);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->show();
        });
    });

// The picker with a keyword typed: the clear button beside the search glyph.
BRINOVA_GALLERY_SHOT_THEN(
    routing_picker_search, QSize(1120, 800), [] { return page_with_rules(); },
    [](QWidget* page) {
        QTimer::singleShot(0, page, [page] {
            auto* dialog = new brinova::ProcessSelectDialog(
                {"code", "cs2", "Discord", "firefox", "obs", "steam", "steamwebhelper", "thunderbird"}, page);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->show();
            QTimer::singleShot(50, dialog, [dialog] {
                auto* search = dialog->findChild<brinova::kit::SearchLineEdit*>();
                search->setFocus();
                search->insert(QStringLiteral("ste"));
            });
        });
    });
